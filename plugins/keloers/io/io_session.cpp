/*
 * Recording one session. Called from the relay with the keyboard's
 * signals blocked: nothing here waits for anything but the disk.
 */
#include "plugins/keloers/io/io_session.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <unistd.h>

#include "common/gettext.h"
#include "plugins/keloers/io/io_chain.h"
#include "plugins/keloers/io/io_files.h"
#include "plugins/keloers/io/io_seq.h"

namespace
{
/* Timing records are written out at the latest when this many are waiting. */
constexpr std::size_t timing_batch = 64 * 1024;
/* Room a numbered alternative name ("-99") may add to a session path. */
constexpr std::size_t suffix_room = 3;

const char secret_line[] =
    "input withheld: keystrokes typed while the terminal did not echo them are not in ttyin\n";
const char unknown_line[] =
    "input withheld: the terminal's echo could not be read, keystrokes are not in ttyin\n";

struct timespec now_mono()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}

long long elapsed_ns(const struct timespec &from, const struct timespec &to)
{
    return (to.tv_sec - from.tv_sec) * 1000000000LL + (to.tv_nsec - from.tv_nsec);
}

struct timespec diff(const struct timespec &from, const struct timespec &to)
{
    long long ns = elapsed_ns(from, to);
    if (ns < 0) ns = 0;
    return {static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
}

std::string session_id(const std::string &rel)
{
    char id[IOLOG_ID_LEN + 1];
    return iolog_path_to_id(rel, id) ? std::string(id) : rel;
}
} // namespace

bool io_session::open(io_conf &conf, std::string &why) noexcept
{
    try {
        if (create(conf, why)) return true;
    } catch (const std::bad_alloc &) {
        why = std::strerror(ENOMEM);
    }
    remove_created();
    return false;
}

bool io_session::create(io_conf &conf, std::string &why)
{
    const time_t start = time(nullptr);
    localtime_r(&start, &conf.esc.when);
    conf.info.tstamp = start;

    if (!io_expand(conf.iolog_dir, conf.esc, dir_, why)) {
        why = conf.iolog_dir + ": " + why;
        return false;
    }
    dirfd_ = io_open_dir(dir_, why);
    if (!dirfd_) return false;
    if (io_wants_seq(conf.iolog_file)) {
        unsigned long seq;
        if (!io_next_seq(dirfd_.get(), dir_ + "/" + iolog_seq_name, &seq, why)) return false;
        conf.esc.seq = io_seq_path(seq);
    }
    std::string rel;
    if (!io_expand(conf.iolog_file, conf.esc, rel, why)) {
        why = conf.iolog_file + ": " + why;
        return false;
    }
    if (rel[0] == '/') rel.erase(0, 1);
    if (dir_.size() + 1 + rel.size() + suffix_room + std::strlen(io_fnames[IOFD_TTYOUT]) >=
        IOLOG_PATH_MAX) {
        why = dir_ + "/" + rel + ": " + std::strerror(ENAMETOOLONG);
        return false;
    }
    sessfd_ = io_make_session_dir(dirfd_.get(), rel, why);
    if (!sessfd_) return false;
    id_ = session_id(rel);
    path_ = dir_ + "/" + rel;

    logfd_ = io_create_file(sessfd_.get(), iolog_log_name + 1, why);
    if (!logfd_) {
        why = path_ + "/" + why;
        return false;
    }
    if (!iolog_format_log(conf.info, log_text_) || !iolog_write_log(logfd_.get(), conf.info)) {
        why = io_errno_text(path_ + iolog_log_name, errno);
        return false;
    }

    wanted_[IOFD_STDIN] = wanted_[IOFD_TTYIN] = conf.log_input;
    wanted_[IOFD_STDOUT] = wanted_[IOFD_STDERR] = wanted_[IOFD_TTYOUT] = conf.log_output;
    wanted_[IOFD_TIMING] = true;
    /* Every file exists, so a reader finds them all; unwanted streams stay empty. */
    for (int i = 0; i < IOFD_MAX; i++) {
        unique_fd fd = io_create_file(sessfd_.get(), io_fnames[i] + 1, why);
        if (!fd) {
            why = path_ + "/" + why;
            return false;
        }
        sinks_[i].open(std::move(fd), conf.compress ? io_gzip_level : 0, i == IOFD_TIMING);
    }
    timing_.reserve(timing_batch + 64);
    last_ = now_mono();
    /* The first chunk is a sync point however soon it comes. */
    last_sync_ = {last_.tv_sec - 1, last_.tv_nsec};
    return true;
}

/* Undoes a half-made session, so that no reader finds a log without its files. */
void io_session::remove_created() noexcept
{
    if (!sessfd_) return;
    for (int i = 0; i < IOFD_MAX; i++)
        (void)unlinkat(sessfd_.get(), io_fnames[i] + 1, 0);
    (void)unlinkat(sessfd_.get(), iolog_log_name + 1, 0);
    sessfd_.reset();
    logfd_.reset();
    try {
        std::string rel = path_.substr(dir_.size() + 1);
        (void)unlinkat(dirfd_.get(), rel.c_str(), AT_REMOVEDIR);
    } catch (const std::exception &) {
    }
}

bool io_session::fail(int err, const std::string &what)
{
    failed_ = true;
    try {
        error_ = io_errno_text(what, err);
    } catch (const std::bad_alloc &) {
        error_.clear();
    }
    for (auto &s : sinks_)
        s.rollback();
    return false;
}

bool io_session::append_log(const std::string &line)
{
    const off_t at = static_cast<off_t>(log_text_.size());
    if (pwrite(logfd_.get(), line.data(), line.size(), at) != static_cast<ssize_t>(line.size())) {
        int err = errno != 0 ? errno : EIO;
        if (ftruncate(logfd_.get(), at) != 0) {
            /* Then the line stays cut short; the session is unsealed anyway. */
        }
        return fail(err, path_ + iolog_log_name);
    }
    log_text_ += line;
    return true;
}

bool io_session::sync_all(const struct timespec &now)
{
    for (int i = 0; i < IOFD_TIMING; i++)
        if (wanted_[i] && !sinks_[i].sync()) return fail(errno, path_ + io_fnames[i]);
    io_sink &timing = sinks_[IOFD_TIMING];
    if (!timing.write(timing_.data(), timing_.size()) || !timing.sync())
        return fail(errno, path_ + io_fnames[IOFD_TIMING]);
    timing_.clear();
    last_sync_ = now;
    if (tap_ != nullptr) tap_->sync();
    return true;
}

bool io_session::record(int index, const struct timespec &now, const char *buf, std::size_t len)
{
    char rec[64];
    const struct timespec delay = diff(last_, now);
    int n = iolog_format_timing(rec, sizeof rec, index, delay, len);
    if (n < 0) return fail(errno, path_ + io_fnames[IOFD_TIMING]);
    timing_.append(rec, static_cast<std::size_t>(n));
    last_ = now;
    if (tap_ != nullptr) tap_->record(index, delay, buf, len);
    return true;
}

bool io_session::withhold(const struct timespec &now, io_tty_watch::state why)
{
    if (!in_gap_) {
        in_gap_ = true;
        /* Only where the gap starts: neither the count nor the rhythm of a secret. */
        if (!record(IOFD_TIMING, now, nullptr, 0)) return false;
    }
    bool &said = why == io_tty_watch::secret ? said_secret_ : said_unknown_;
    if (!said) {
        said = true;
        if (!append_log(why == io_tty_watch::secret ? secret_line : unknown_line)) return false;
    }
    return true;
}

bool io_session::log(int index, const char *buf, unsigned int len) noexcept
{
    if (failed_ || closed_) return !failed_;
    if (index < 0 || index >= IOFD_TIMING || !wanted_[index] || len == 0) return true;
    try {
        const struct timespec now = now_mono();
        if (index == IOFD_TTYIN) {
            io_tty_watch::state st = tty_.input_state();
            if (st != io_tty_watch::typed) return withhold(now, st);
            in_gap_ = false;
        }
        if (!sinks_[index].write(buf, len)) return fail(errno, path_ + io_fnames[index]);
        if (!record(index, now, buf, len)) return false;
        if (elapsed_ns(last_sync_, now) >= io_sync_gap_ns || timing_.size() >= timing_batch)
            return sync_all(now);
        return true;
    } catch (const std::bad_alloc &) {
        return fail(ENOMEM, path_);
    }
}

bool io_session::close(std::string &why) noexcept
{
    if (closed_) return true;
    closed_ = true;
    if (failed_) {
        why = error_;
        return false;
    }
    try {
        if (!sync_all(now_mono())) {
            why = error_;
            return false;
        }
        iolog_seal &seal = seal_;
        for (int i = 0; i < IOFD_MAX; i++) {
            if (!sinks_[i].finish()) {
                fail(errno, path_ + io_fnames[i]);
                why = error_;
                return false;
            }
            seal.files[i].size = sinks_[i].size();
            seal.files[i].sha256 = sinks_[i].digest();
        }
        return io_chain_seal(dirfd_.get(), dir_, id_, seal, log_text_, logfd_.get(), why);
    } catch (const std::bad_alloc &) {
        why = std::strerror(ENOMEM);
        return false;
    }
}
