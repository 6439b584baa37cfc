/*
 * One recorded session: its directory, its "log" file, the five streams
 * and the timing file, from the command's start to its seal.
 *
 * Invariants:
 *   - every chunk is written to its file, decodable there (compressed
 *     streams end a deflate block with a sync point), and then its timing
 *     record to the timing file, before log() returns, that is before the
 *     relay passes it on: whatever is shown was written first, and a
 *     SIGKILL at any instant leaves files that replay everything shown;
 *   - a timing record reaches the timing file only after the bytes it
 *     counts were made decodable in their stream, so the files always
 *     replay up to some moment of the session;
 *   - room for a chunk is taken before the chunk (io_sink::reserve): a
 *     chunk that would not fit under the file-size limit or on the disk is
 *     refused before the relay passes it on, and everything taken before
 *     it is still written out; the room the seal will need is taken when
 *     the session opens, and so is the descriptor of the chain file;
 *   - after the first failure nothing more is written: a refused chunk
 *     ends the files at the last chunk taken, a failed write cuts every
 *     file back to its last sync point, and the session stays unsealed;
 *   - while the command's terminal does not echo (a password prompt)
 *     keystrokes are withheld: one timing record of index 5 and no bytes
 *     marks the gap, and the "log" file says once that input was withheld.
 */
#ifndef KELOERS_IO_SESSION_H
#define KELOERS_IO_SESSION_H

#include <array>
#include <cstdint>
#include <ctime>
#include <string>

#include "common/unique_fd.h"
#include "plugins/keloers/io/io_conf.h"
#include "plugins/keloers/io/io_sink.h"
#include "plugins/keloers/io/io_tty.h"

/* The tap (io_fleet's copy) is synced at most once in this long, and at the end. */
inline constexpr long io_sync_gap_ns = 5000000L;
/* zlib's level for compressed sessions: its fastest, which is what a relay can afford. */
inline constexpr int io_gzip_level = 1;

/*
 * What a session records, as it records it, for a copy kept elsewhere
 * (io_fleet.h): every timing record with its bytes (none for index 5),
 * after they are in their stream, and every sync point. A tap never
 * fails the session: it keeps its own failure.
 */
class io_tap
{
  public:
    virtual ~io_tap() = default;
    virtual void record(int index, const struct timespec &delay, const char *buf,
                        std::size_t len) noexcept = 0;
    virtual void sync() noexcept = 0;
};

class io_session
{
  public:
    /* Before the relay's pseudo-terminal exists: see io_tty_watch. */
    void note_terminals() noexcept { tty_.note_inherited(); }

    /* Creates the session's directory and files; false with a message in why. */
    bool open(io_conf &conf, std::string &why) noexcept;

    /* One chunk of stream index (IOFD_STDIN ... IOFD_TTYOUT); false once failed. */
    bool log(int index, const char *buf, unsigned int len) noexcept;

    /* Finishes every file and seals the session; false with a message in why. */
    bool close(std::string &why) noexcept;

    /*
     * Once closed, sealed or not: the session is no longer being recorded
     * (its "recorder" file goes). Unsealed, it is then one that ended
     * without its seal.
     */
    void discharge() noexcept;

    bool failed() const noexcept { return failed_; }
    /* What went wrong, for the one report of a failure. */
    const std::string &error() const noexcept { return error_; }
    /* The session's path, for messages. */
    const std::string &path() const noexcept { return path_; }
    /* Its identifier below its log directory, and that directory (expanded). */
    const std::string &id() const noexcept { return id_; }
    const std::string &dir() const noexcept { return dir_; }
    /* The seal written by a close that returned true. */
    const iolog_seal &seal() const noexcept { return seal_; }

    /* The tap that sees what is recorded from now on (null: none); not owned. */
    void set_tap(io_tap *tap) noexcept { tap_ = tap; }
    /* Removes a session that was opened but must not run (nothing was recorded yet). */
    void discard() noexcept { remove_created(); }

  private:
    bool create(io_conf &conf, std::string &why);
    bool allocate(io_conf &conf, std::string &rel, std::string &why);
    bool take_room(std::string &why);
    bool name_recorder(std::string &why);
    bool seal(std::string &why) noexcept;
    bool admit(int index, std::size_t len);
    bool refuse(int err, const std::string &what);
    bool record(int index, const struct timespec &now, const char *buf, std::size_t len);
    bool sync_all(const struct timespec &now, bool tap_now);
    bool withhold(const struct timespec &now, io_tty_watch::state why);
    bool append_log(const std::string &line);
    bool fail(int err, const std::string &what);
    /* The session is failed, with the text of what failed. */
    void note_failure(int err, const std::string &what) noexcept;
    void remove_created() noexcept;

    io_tty_watch tty_;
    unique_fd dirfd_;                     /* the expanded log directory */
    unique_fd sessfd_;                    /* the session's own directory */
    unique_fd logfd_;                     /* its "log" file */
    unique_fd chainfd_;                   /* the log directory's "chain" file */
    std::array<io_sink, IOFD_MAX> sinks_; /* in io_fnames order, the timing file last */
    std::array<bool, IOFD_MAX> wanted_{};
    std::string dir_;                  /* the expanded log directory */
    std::string id_;                   /* the session below it, as keloreplay names it */
    std::string path_;                 /* dir_ "/" the session's relative path */
    std::string log_text_;             /* what the "log" file holds */
    std::string timing_;               /* timing records not yet in the timing file */
    std::uint64_t fsize_ = UINT64_MAX; /* the file-size limit root could not lift */
    struct timespec last_ {
    };
    struct timespec last_tap_sync_ {
    };
    bool in_gap_ = false;
    bool said_secret_ = false;
    bool said_unknown_ = false;
    bool failed_ = false;
    bool closed_ = false;
    std::string error_;
    iolog_seal seal_;
    io_tap *tap_ = nullptr;
};

#endif
