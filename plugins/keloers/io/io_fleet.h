/*
 * A recorded session as events for the fleet's store (when the policy
 * sends "log_events="): its start, its streams as chunks (with
 * "log_stream=true") and its end, over one event_stream to the local
 * syslog daemon.
 *
 *   start  the fleet-wide identity (host, a UUID made here, the local
 *          identifier and log directory), the decision's UUID, the "log"
 *          file's fields as the file holds them, the terminal's size;
 *   chunk  seq 1, 2, ...: the timing records since the last chunk, each
 *          [stream, delay in ns, bytes], with their bytes in base64 (a
 *          record that does not fit goes on in the next chunk, its later
 *          pieces with the delay -1): at
 *          most chunk_data bytes, and sent at the latest when the local
 *          log is synced after a gap of io_sync_gap_ns, or at its end, so
 *          that what the local log holds is on its way too. Input withheld from the local log is
 * withheld here (the tap never sees it; its index-5 marker goes along); end    seq = chunks + 1:
 * the exit status or signal (or errno), the duration, the bytes of each stream, the number of
 * chunks, and the seal and its predecessor's, that is the new head of the local chain.
 *
 * A failure is kept (failed(), error()): the caller reports it once and
 * ends the command, as for a failure of the local log, when recording is
 * required. The local session log is not touched by any of it.
 */
#ifndef KELOERS_IO_FLEET_H
#define KELOERS_IO_FLEET_H

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "plugins/keloers/events/event_stream.h"
#include "plugins/keloers/io/io_conf.h"
#include "plugins/keloers/io/io_session.h"

/* The bytes of stream data one chunk carries at most (before base64). */
inline constexpr std::size_t io_chunk_data = 48 * 1024;

struct io_fleet_conf {
    std::string socket;   /* "log_events=": empty when no events are wanted */
    std::string decision; /* "decision_id=" */
    bool stream = false;  /* "log_stream=true" */
    int lines = 0, cols = 0;
    std::string host;
};

/* The fleet settings from open's vectors. */
io_fleet_conf io_fleet_read(char *const user_info[], char *const command_info[]);

class io_fleet final : public io_tap
{
  public:
    explicit io_fleet(io_fleet_conf conf) : conf_(std::move(conf)), out_(conf_.socket) {}

    /* The start event, for the session just opened; false with why. */
    bool start(const io_conf &conf, const io_session &session, std::string &why) noexcept;

    void record(int index, const struct timespec &delay, const char *buf,
                std::size_t len) noexcept override;
    void sync() noexcept override;

    /*
     * The last chunk and the end event (sealed: the seal of session is
     * valid), then the hand-over. exit_status and error as close got them.
     */
    bool finish(const io_session &session, bool sealed, int exit_status, int error,
                std::string &why) noexcept;

    bool failed() const noexcept { return failed_; }
    const std::string &error() const noexcept { return error_; }
    /* The session's UUID. */
    const std::string &uuid() const noexcept { return uuid_; }

  private:
    bool flush_chunk();
    bool send(const std::string &json);
    bool delivered(const std::string &json, std::string &why);
    void fail(int err);

    io_fleet_conf conf_;
    event_stream out_;
    std::string uuid_;
    std::string id_;
    struct timespec started_ {
    };
    std::int64_t elapsed_ns_ = 0; /* the sum of the delays so far */
    std::int64_t chunk_off_ns_ = 0;
    std::string timing_; /* the pending chunk's records, as JSON */
    std::string data_;   /* and their bytes */
    std::uint64_t seq_ = 0;
    std::array<std::uint64_t, 5> bytes_{};
    struct timespec last_confirm_ {
    };
    bool failed_ = false;
    std::string error_;
};

#endif
