/*
 * Recording one session. Called from the relay with the keyboard's
 * signals blocked: nothing here waits for anything but the disk.
 */
#include "plugins/keloers/io/io_session.h"

#include <sys/resource.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <unistd.h>

#include "common/gettext.h"
#include "plugins/keloers/io/io_chain.h"
#include "plugins/keloers/io/io_files.h"
#include "plugins/keloers/io/io_seq.h"
#include "plugins/keloers/iolog/iolog_recorder.h"

namespace
{
/* Room a numbered alternative name ("-99") may add to a session path. */
constexpr std::size_t suffix_room = 3;
/* The most one timing record takes (iolog_format_timing). */
constexpr std::size_t record_max = 64;
/* The disk space kept for the chain file's line. */
constexpr off_t chain_room = 4096;
/* The "log" file while it is written, before the session shows. */
constexpr const char log_draft[] = ".log";

const char secret_line[] =
    "input withheld: keystrokes typed while the terminal did not echo them are not in ttyin\n";
const char unknown_line[] =
    "input withheld: the terminal's echo could not be read, keystrokes are not in ttyin\n";

// The monotonic clock keeps delays right when the system's time of day is set during a session.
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

// Splits the difference into whole seconds and a rest below one second: from 1.9 s to 3.1 s gives
// 1 s and 200000000 ns. A negative difference counts as no delay.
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

/* The file-size limit in force: the caller's hard limit, where root could not lift it. */
std::uint64_t file_size_limit()
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_FSIZE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
    return rl.rlim_cur;
}

/*
 * The longest the seal line can be: every size at its widest, and a
 * predecessor named like this session, each byte of it escaped.
 */
std::size_t seal_room(const std::string &id)
{
    iolog_seal seal;
    seal.prev_id.assign(3 * std::max<std::size_t>(id.size(), IOLOG_ID_PATH_LEN), 'x');
    seal.prev_sha256.assign(IOLOG_SHA256_HEX, '0');
    seal.log_size = UINT64_MAX;
    for (auto &f : seal.files) {
        f.size = UINT64_MAX;
        f.sha256.assign(IOLOG_SHA256_HEX, '0');
    }
    std::string prefix;
    return iolog_seal_prefix(seal, prefix) ? prefix.size() + IOLOG_SHA256_HEX + 1 : 4096;
}
} // namespace

// The one place where a failed create is undone, whichever step failed. Running out of memory
// becomes a message here, since no exception may leave a noexcept function.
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

/*
 * The session's directory: numbered, the next number that is free, or
 * named by the template, with "-1", "-2" ... after a name that is taken.
 */
bool io_session::allocate(io_conf &conf, std::string &rel, std::string &why)
{
    auto name = [&](unsigned long seq, std::string &out, std::string &err) {
        conf.esc.seq = io_seq_path(seq);
        if (!io_expand(conf.iolog_file, conf.esc, out, err)) {
            err = conf.iolog_file + ": " + err;
            return false;
        }
        if (out[0] == '/') out.erase(0, 1);
        if (dir_.size() + 1 + out.size() + suffix_room + std::strlen(io_fnames[IOFD_TTYOUT]) >=
            IOLOG_PATH_MAX) {
            err = dir_ + "/" + out + ": " + std::strerror(ENAMETOOLONG);
            return false;
        }
        return true;
    };
    if (io_wants_seq(conf.iolog_file)) {
        unsigned long seq = 0;
        sessfd_ = io_make_numbered_dir(dirfd_.get(), dir_, name, rel, &seq, why);
    } else if (name(0, rel, why)) {
        sessfd_ = io_make_session_dir(dirfd_.get(), rel, why);
    }
    return sessfd_.valid();
}

/*
 * What the end of the session will need, taken now, while a refusal still
 * refuses the command: room for the seal (and the notes on withheld
 * input) in "log", and the chain file, open and with its disk space.
 */
bool io_session::take_room(std::string &why)
{
    const std::uint64_t log_need =
        log_text_.size() + sizeof secret_line + sizeof unknown_line + seal_room(id_);
    const std::string chain_path = dir_ + "/" + iolog_chain_name;
    chainfd_ = io_open_private(dirfd_.get(), iolog_chain_name, chain_path, why);
    if (!chainfd_) return false;
    const std::uint64_t chain_line =
        iolog_chain_format(id_, std::string(IOLOG_SHA256_HEX, '0')).size();
    if (log_need > fsize_ || chain_line > fsize_) {
        why = io_errno_text(path_ + iolog_log_name, EFBIG);
        return false;
    }
    const off_t have = static_cast<off_t>(log_text_.size());
    if (fallocate(logfd_.get(), FALLOC_FL_KEEP_SIZE, have, static_cast<off_t>(log_need) - have) !=
            0 &&
        errno != EOPNOTSUPP && errno != ENOSYS) {
        why = io_errno_text(path_ + iolog_log_name, errno);
        return false;
    }
    if (fallocate(chainfd_.get(), FALLOC_FL_KEEP_SIZE, 0, chain_room) != 0 && errno != EOPNOTSUPP &&
        errno != ENOSYS) {
        why = io_errno_text(chain_path, errno);
        return false;
    }
    return true;
}

bool io_session::create(io_conf &conf, std::string &why)
{
    const time_t start = time(nullptr);
    localtime_r(&start, &conf.esc.when);
    conf.info.tstamp = start;
    fsize_ = file_size_limit();
    /* Before anything is made: a session that could not compress would not be one. */
    if (conf.compress && !io_sink::encoder_ready()) {
        why = io_errno_text(io_sink::encoder_name(), ELIBACC);
        return false;
    }

    if (!io_expand(conf.iolog_dir, conf.esc, dir_, why)) {
        why = conf.iolog_dir + ": " + why;
        return false;
    }
    dirfd_ = io_open_dir(dir_, why);
    if (!dirfd_) return false;
    std::string rel;
    if (!allocate(conf, rel, why)) return false;
    id_ = session_id(rel);
    path_ = dir_ + "/" + rel;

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
        sinks_[i].limit(fsize_);
    }
    /*
     * "log" comes last, written whole under another name first: readers
     * know a session by it, so a kelo killed while it makes one leaves no
     * session that lacks a file or a line of its description.
     */
    logfd_ = io_create_file(sessfd_.get(), log_draft, why);
    if (!logfd_) {
        why = path_ + "/" + why;
        return false;
    }
    /*
     * Before the rename: no one finds this session's "log" without the mark.
     * Where the file system keeps no locks the session is still recorded;
     * only the verifier may then take it for planted while it runs above a
     * seq file that lags.
     */
    (void)iolog_mark_running(logfd_.get());
    if (!iolog_format_log(conf.info, log_text_) || !iolog_write_log(logfd_.get(), conf.info)) {
        why = io_errno_text(path_ + iolog_log_name, errno);
        return false;
    }
    if (!take_room(why) || !name_recorder(why)) return false;
    if (renameat(sessfd_.get(), log_draft, sessfd_.get(), iolog_log_name + 1) != 0) {
        why = io_errno_text(path_ + iolog_log_name, errno);
        return false;
    }
    timing_.reserve(4 * record_max);
    last_ = now_mono();
    /* The tap gets the first chunk at once, however soon it comes. */
    last_tap_sync_ = {last_.tv_sec - 1, last_.tv_nsec};
    return true;
}

/*
 * Before the session's "log" appears: which process records it, so that a
 * verifier can tell a session still being recorded from one whose kelo
 * ended without sealing it.
 */
bool io_session::name_recorder(std::string &why)
{
    std::string line;
    /*
     * Without /proc (a chroot) the process cannot be named: the session is
     * recorded all the same, and only a verifier that looks while it runs
     * takes it for one that ended without its seal.
     */
    if (!iolog_recorder_line(line)) return true;
    unique_fd fd = io_create_file(sessfd_.get(), iolog_recorder_name, why);
    if (!fd) {
        why = path_ + "/" + why;
        return false;
    }
    if (write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        why = io_errno_text(path_ + "/" + iolog_recorder_name, errno != 0 ? errno : EIO);
        return false;
    }
    return true;
}

void io_session::discharge() noexcept
{
    if (sessfd_) (void)unlinkat(sessfd_.get(), iolog_recorder_name, 0);
}

/* Undoes a half-made session, so that no reader finds a log without its files. */
void io_session::remove_created() noexcept
{
    if (!sessfd_) return;
    discharge();
    for (int i = 0; i < IOFD_MAX; i++)
        (void)unlinkat(sessfd_.get(), io_fnames[i] + 1, 0);
    (void)unlinkat(sessfd_.get(), iolog_log_name + 1, 0);
    (void)unlinkat(sessfd_.get(), log_draft, 0);
    sessfd_.reset();
    logfd_.reset();
    chainfd_.reset();
    try {
        std::string rel = path_.substr(dir_.size() + 1);
        (void)unlinkat(dirfd_.get(), rel.c_str(), AT_REMOVEDIR);
    } catch (const std::exception &) {
    }
}

void io_session::note_failure(int err, const std::string &what) noexcept
{
    failed_ = true;
    try {
        error_ = io_errno_text(what, err);
    } catch (const std::bad_alloc &) {
        error_.clear();
    }
}

bool io_session::fail(int err, const std::string &what)
{
    note_failure(err, what);
    for (auto &s : sinks_)
        s.rollback();
    return false;
}

/*
 * A chunk that did not fit: nothing of it was written, and everything
 * taken before it fits where it was promised room, so it is written out
 * and the files end there. Only when that fails too is it a failed write.
 */
bool io_session::refuse(int err, const std::string &what)
{
    if (!sync_all(now_mono(), true)) return false;
    note_failure(err, what);
    for (auto &s : sinks_)
        s.release();
    return false;
}

/* Room for a chunk of index (or a marker, len 0) and its timing record. */
bool io_session::admit(int index, std::size_t len)
{
    if (len > 0 && !sinks_[index].reserve(len)) return refuse(errno, path_ + io_fnames[index]);
    if (!sinks_[IOFD_TIMING].reserve(record_max))
        return refuse(errno, path_ + io_fnames[IOFD_TIMING]);
    return true;
}

// Keeps the file and log_text_ equal: the line is added to log_text_ only once it is written
// whole, and a partial write is cut off again. With 200 bytes held and 30 of a line written, the
// file goes back to 200.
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

/*
 * Makes everything taken so far decodable in its file, then writes the
 * timing records that count it. The tap is told at most once a gap
 * (unless tap_now): its copy travels in chunks of its own size.
 */
bool io_session::sync_all(const struct timespec &now, bool tap_now)
{
    for (int i = 0; i < IOFD_TIMING; i++)
        if (wanted_[i] && !sinks_[i].sync()) return fail(errno, path_ + io_fnames[i]);
    io_sink &timing = sinks_[IOFD_TIMING];
    if (!timing.write(timing_.data(), timing_.size()) || !timing.sync())
        return fail(errno, path_ + io_fnames[IOFD_TIMING]);
    timing_.clear();
    if (tap_ != nullptr && (tap_now || elapsed_ns(last_tap_sync_, now) >= io_sync_gap_ns)) {
        tap_->sync();
        last_tap_sync_ = now;
    }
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
        if (!admit(IOFD_TIMING, 0) || !record(IOFD_TIMING, now, nullptr, 0) ||
            !sync_all(now, false))
            return false;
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
        if (!admit(index, len)) return false;
        if (!sinks_[index].write(buf, len)) return fail(errno, path_ + io_fnames[index]);
        /* In its files, with its timing record, before the relay passes it on. */
        return record(index, now, buf, len) && sync_all(now, false);
    } catch (const std::bad_alloc &) {
        return fail(ENOMEM, path_);
    }
}

bool io_session::close(std::string &why) noexcept
{
    if (closed_) return true;
    closed_ = true;
    const bool ok = seal(why);
    discharge();
    return ok;
}

bool io_session::seal(std::string &why) noexcept
{
    if (failed_) {
        why = error_;
        return false;
    }
    try {
        if (!sync_all(now_mono(), true)) {
            why = error_;
            return false;
        }
        iolog_seal &seal = seal_;
        for (int i = 0; i < IOFD_MAX; i++) {
            /* The stream's end (a gzip trailer) needs room of its own. */
            if (!sinks_[i].reserve(0) || !sinks_[i].finish()) {
                fail(errno, path_ + io_fnames[i]);
                why = error_;
                return false;
            }
            seal.files[i].size = sinks_[i].size();
            seal.files[i].sha256 = sinks_[i].digest();
        }
        return io_chain_seal(chainfd_.get(), dir_, id_, seal, log_text_, logfd_.get(), why);
    } catch (const std::bad_alloc &) {
        why = std::strerror(ENOMEM);
        return false;
    }
}
