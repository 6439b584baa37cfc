/*
 * Sending a session's events. Called from the relay like the rest of the
 * plugin: the socket never blocks longer than its timeout, and a failure
 * only marks the copy as failed (the caller decides what it means).
 */
#include "plugins/keloers/io/io_fleet.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include "plugins/keloers/events/event_json.h"
#include "plugins/keloers/events/event_record.h"
#include "plugins/keloers/iolog/iolog.h"

namespace
{
/* Session events go out as auth.info. */
constexpr int fleet_pri = 4 << 3 | 6;
/* A hand-over at the latest this often, so that a long session is confirmed as it goes. */
constexpr long confirm_every_ns = 1000000000L;

const char *value(char *const vec[], const char *key)
{
    const std::size_t len = std::strlen(key);
    for (std::size_t i = 0; vec != nullptr && vec[i] != nullptr; i++)
        if (std::strncmp(vec[i], key, len) == 0) return vec[i] + len;
    return nullptr;
}

int number(char *const vec[], const char *key)
{
    const char *v = value(vec, key);
    if (v == nullptr) return 0;
    char *end;
    errno = 0;
    const long n = std::strtol(v, &end, 10);
    return errno == 0 && *end == '\0' && n > 0 && n <= 65535 ? static_cast<int>(n) : 0;
}

std::int64_t ns_of(const struct timespec &ts)
{
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

struct timespec now_mono()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}
} // namespace

io_fleet_conf io_fleet_read(char *const user_info[], char *const command_info[])
{
    io_fleet_conf c;
    const char *sock = value(command_info, IOLOG_KEY_EVENTS);
    if (sock == nullptr || *sock != '/') return c;
    c.socket = sock;
    const char *dec = value(command_info, IOLOG_KEY_DECISION);
    c.decision = dec != nullptr ? dec : "";
    const char *stream = value(command_info, IOLOG_KEY_STREAM);
    c.stream = stream != nullptr && std::strcmp(stream, "true") == 0;
    c.lines = number(user_info, "lines=");
    c.cols = number(user_info, "cols=");
    const char *host = value(user_info, "host=");
    c.host = host != nullptr ? host : "";
    return c;
}

void io_fleet::fail(int err)
{
    if (failed_) return;
    failed_ = true;
    try {
        error_ = conf_.socket + ": " +
                 (err == EPERM      ? "the socket's listener is not root's"
                  : err == EMSGSIZE ? "an event is longer than a record may be"
                                    : std::strerror(err != 0 ? err : EIO));
    } catch (...) {
        error_.clear();
    }
}

bool io_fleet::send(const std::string &json)
{
    struct timespec when;
    clock_gettime(CLOCK_REALTIME, &when);
    std::string rec;
    if (!event_frame(rec, fleet_pri, when, conf_.host, "kelo", getpid(), json) ||
        !out_.send(std::move(rec))) {
        fail(errno);
        return false;
    }
    return true;
}

/* An event the daemon must have taken before the session goes on. */
bool io_fleet::delivered(const std::string &json, std::string &why)
{
    if (send(json) && out_.confirm()) return true;
    fail(errno);
    why = error_;
    return false;
}

bool io_fleet::start(const io_conf &conf, const io_session &session, std::string &why) noexcept
{
    try {
        if (!event_uuid(uuid_)) {
            fail(errno);
            why = error_;
            return false;
        }
        id_ = session.id();
        started_ = now_mono();
        last_confirm_ = started_;
        const log_info &info = conf.info;
        event_json ev;
        ev.number("kelo", 1);
        ev.text("type", "session_start");
        ev.bytes("host", conf_.host);
        ev.text("session", uuid_);
        ev.number("seq", 0);
        ev.bytes("id", id_);
        ev.bytes("dir", session.dir());
        if (!conf_.decision.empty()) ev.text("decision", conf_.decision);
        ev.number("time", info.tstamp);
        ev.bytes("user", info.user);
        ev.bytes("runas_user", info.runas_user);
        ev.bytes("runas_group", info.runas_group);
        ev.bytes("tty", info.tty);
        ev.bytes("cwd", info.cwd);
        ev.bytes("command", info.cmd);
        ev.number("lines", conf_.lines);
        ev.number("cols", conf_.cols);
        ev.boolean("input", conf.log_input);
        ev.boolean("output", conf.log_output);
        ev.boolean("stream", conf_.stream);
        /* The start is confirmed at once: the command runs only once it is the daemon's. */
        return delivered(ev.finish(), why);
    } catch (...) {
        fail(ENOMEM);
        why = error_;
        return false;
    }
}

bool io_fleet::flush_chunk()
{
    if (timing_.empty()) return true;
    seq_++;
    event_json ev;
    ev.number("kelo", 1);
    ev.text("type", "chunk");
    ev.bytes("host", conf_.host);
    ev.text("session", uuid_);
    ev.number("seq", static_cast<std::int64_t>(seq_));
    ev.number("off", chunk_off_ns_);
    ev.raw("t", "[" + timing_ + "]");
    ev.base64("data", data_);
    timing_.clear();
    data_.clear();
    return send(ev.finish());
}

void io_fleet::record(int index, const struct timespec &delay, const char *buf,
                      std::size_t len) noexcept
{
    if (failed_) return;
    try {
        if (index >= 0 && index < 5) bytes_[static_cast<std::size_t>(index)] += len;
        std::int64_t d = ns_of(delay);
        if (!conf_.stream) {
            elapsed_ns_ += d;
            return;
        }
        /* A record longer than a chunk's room goes in pieces, the later ones marked by -1. */
        bool first = true;
        do {
            if (data_.size() >= io_chunk_data && !flush_chunk()) return;
            if (timing_.empty()) chunk_off_ns_ = elapsed_ns_;
            const std::size_t piece = std::min(len, io_chunk_data - data_.size());
            if (!timing_.empty()) timing_ += ',';
            timing_ += "[" + std::to_string(index) + "," + (first ? std::to_string(d) : "-1") +
                       "," + std::to_string(piece) + "]";
            if (piece > 0) data_.append(buf, piece);
            if (first) elapsed_ns_ += d;
            first = false;
            buf += piece;
            len -= piece;
        } while (len > 0);
    } catch (...) {
        fail(ENOMEM);
    }
}

void io_fleet::sync() noexcept
{
    if (failed_ || !conf_.stream) return;
    try {
        if (!flush_chunk()) return;
        const struct timespec now = now_mono();
        if (ns_of(now) - ns_of(last_confirm_) >= confirm_every_ns) {
            if (!out_.confirm()) fail(errno);
            last_confirm_ = now;
        }
    } catch (...) {
        fail(ENOMEM);
    }
}

bool io_fleet::finish(const io_session &session, bool sealed, int exit_status, int error,
                      std::string &why) noexcept
{
    try {
        if (!failed_ && conf_.stream) (void)flush_chunk();
        if (failed_) {
            why = error_;
            return false;
        }
        event_json ev;
        ev.number("kelo", 1);
        ev.text("type", "session_end");
        ev.bytes("host", conf_.host);
        ev.text("session", uuid_);
        ev.number("seq", static_cast<std::int64_t>(seq_ + 1));
        ev.bytes("id", id_);
        ev.bytes("dir", session.dir());
        if (error != 0)
            ev.number("errno", error);
        else if (WIFSIGNALED(exit_status))
            ev.number("signal", WTERMSIG(exit_status));
        else
            ev.number("exit", WEXITSTATUS(exit_status));
        ev.number("duration_ns", ns_of(now_mono()) - ns_of(started_));
        ev.raw("bytes", "[" + std::to_string(bytes_[0]) + "," + std::to_string(bytes_[1]) + "," +
                            std::to_string(bytes_[2]) + "," + std::to_string(bytes_[3]) + "," +
                            std::to_string(bytes_[4]) + "]");
        ev.number("chunks", static_cast<std::int64_t>(seq_));
        ev.boolean("sealed", sealed);
        if (sealed) {
            const iolog_seal &seal = session.seal();
            ev.text("seal", seal.sha256);
            ev.bytes("prev_id", seal.prev_id);
            ev.text("prev_seal", seal.prev_sha256);
        }
        return delivered(ev.finish(), why);
    } catch (...) {
        fail(ENOMEM);
        why = error_;
        return false;
    }
}
