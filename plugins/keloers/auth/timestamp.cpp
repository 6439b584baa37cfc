/*
 * The time-stamp directory and its records.
 *
 * Invariants: the directory is opened once through the trust check
 * (common/trust.h): its own name never a link, it and everything below it
 * root's or the time-stamp owner's, every directory above it root's
 * alone. Everything below it is reached with *at() calls from that
 * descriptor, again without following links, so a path swapped after the
 * check cannot redirect a read or a write. A record is trusted only when
 * the file is a regular file of root or the owner, writable by nobody
 * else, exactly one record long.
 */
#include "plugins/keloers/auth/timestamp.h"

#include <sys/stat.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "common/gettext.h"
#include "common/trust.h"
#include "plugins/keloers/auth/text.h"
#include "plugins/keloers/trust/trust_text.h"

namespace
{

constexpr const char *lecture_mark = "lectured";
constexpr const char *new_suffix = ".new";

bool is_record_name(std::string_view name)
{
    return name == "global" || name.starts_with("tty-") || name.starts_with("session-");
}

/* Why the store's directory path may not be used. */
std::string refusal(const trust_report &r, const std::string &path, uid_t owner)
{
    const char *p = path.c_str();
    if (r.on_the_way) return strprintf(_("timestamp directory %s"), trust_text(r, path).c_str());
    switch (r.fault) {
    case trust_fault::relative:
        return strprintf(_("timestamp directory %s is not an absolute path"), p);
    case trust_fault::link:
        return strprintf(_("timestamp directory %s is a symbolic link"), p);
    case trust_fault::not_directory:
        return strprintf(_("timestamp directory %s is not a directory"), p);
    case trust_fault::owner:
        return strprintf(_("timestamp directory %s is owned by uid %u, should be %u"), p,
                         static_cast<unsigned int>(r.uid), static_cast<unsigned int>(owner));
    case trust_fault::writable:
        return strprintf(_("timestamp directory %s is writable by others"), p);
    case trust_fault::not_regular:
    case trust_fault::missing:
    case trust_fault::too_many_links:
    case trust_fault::system:
    case trust_fault::none:
        break;
    }
    return strprintf(_("unable to open timestamp directory %s: %s"), p, trust_why(r).c_str());
}

int64_t nanos(int64_t sec, int64_t nsec)
{
    return sec * 1000000000LL + nsec;
}

} // namespace

bool ts_user_ok(const std::string &user)
{
    return !user.empty() && user.size() < 200 && user[0] != '.' &&
           user.find('/') == std::string::npos;
}

bool ts_store::open(const std::string &path, uid_t owner, std::string *why)
{
    dir_.reset();
    owner_ = owner;
    trust_report r;
    /* What is missing above it is made for all to pass through, the directory for root alone. */
    unique_fd fd = trust_make_dir(path.c_str(), 0755, 0700, r, owner);
    if (!fd) {
        *why = refusal(r, path, owner);
        return false;
    }
    dir_ = std::move(fd);
    return true;
}

unique_fd ts_store::user_dir(const std::string &user, bool create) const
{
    if (!dir_ || !ts_user_ok(user)) return {};
    trust_report r;
    unique_fd fd =
        trust_dir_at(dir_.get(), user.c_str(), user.c_str(), create ? 0700 : 0, r, owner_);
    struct stat st;
    if (!fd || fstat(fd.get(), &st) == -1 || (st.st_mode & S_IRWXO) != 0) return {};
    return fd;
}

bool ts_store::read_record(int udir, const std::string &key, ts_record *rec) const
{
    /* A planted FIFO or device is never opened. */
    trust_report r;
    unique_fd fd =
        trust_open_at(udir, key.c_str(), key.c_str(), O_RDONLY, trust_create::never, 0, r, owner_);
    struct stat st;
    if (!fd || fstat(fd.get(), &st) == -1) return false;
    if (st.st_nlink != 1 || st.st_size != static_cast<off_t>(sizeof(ts_record))) return false;
    ssize_t n;
    do {
        n = pread(fd.get(), rec, sizeof(*rec), 0);
    } while (n == -1 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof(*rec)) && rec->version == ts_version &&
           rec->size == sizeof(ts_record);
}

bool ts_store::honoured(const std::string &user, uid_t uid, uid_t auth_uid, const ts_binding &b,
                        double timeout) const
{
    if (timeout == 0) return false;
    unique_fd udir = user_dir(user, false);
    ts_record rec;
    if (!udir || !read_record(udir.get(), ts_key(b), &rec)) return false;
    if ((rec.flags & ts_disabled) || rec.kind != static_cast<uint16_t>(b.kind) || rec.uid != uid ||
        rec.auth_uid != auth_uid)
        return false;
    if (b.kind != ts_kind::global &&
        (rec.tty != b.tty || rec.sid != b.sid || rec.sid_start != b.sid_start))
        return false;

    uint8_t boot[16];
    struct timespec now;
    if (!ts_boot_id(boot) || memcmp(boot, rec.boot_id, sizeof(boot)) != 0 ||
        clock_gettime(CLOCK_BOOTTIME, &now) == -1)
        return false;
    if (rec.nsec < 0 || rec.nsec >= 1000000000 || rec.sec < 0 || rec.sec > now.tv_sec) return false;
    const int64_t age = nanos(now.tv_sec, now.tv_nsec) - nanos(rec.sec, rec.nsec);
    if (age < 0) return false; /* from the future: planted, or a clock gone wrong */
    return timeout < 0 || static_cast<double>(age) < timeout * 60e9;
}

bool ts_store::write_record(const std::string &user, const std::string &key,
                            const ts_record &rec) const
{
    unique_fd udir = user_dir(user, true);
    if (!udir) return false;
    const std::string tmp = key + new_suffix;
    /*
     * One temporary name per record: a run killed half-way leaves at most
     * one file behind, and two runs writing at once produce one of their
     * records or a damaged one, which is read as none. Only a whole record
     * is renamed into place: a write the file-size limit or a full disk
     * cuts short leaves the old record (or none), and says why in errno.
     */
    trust_report r;
    unique_fd fd = trust_open_at(udir.get(), tmp.c_str(), tmp.c_str(), O_WRONLY | O_TRUNC,
                                 trust_create::if_missing, 0600, r, owner_);
    if (!fd) return false;
    const auto *bytes = reinterpret_cast<const unsigned char *>(&rec);
    size_t off = 0;
    while (off < sizeof(rec)) {
        const ssize_t n = pwrite(fd.get(), bytes + off, sizeof(rec) - off, static_cast<off_t>(off));
        if (n == -1 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            break;
        }
        off += static_cast<size_t>(n);
    }
    if (off != sizeof(rec) || fd.close() == -1 ||
        renameat(udir.get(), tmp.c_str(), udir.get(), key.c_str()) == -1) {
        const int err = errno;
        (void)unlinkat(udir.get(), tmp.c_str(), 0);
        errno = err;
        return false;
    }
    return true;
}

bool ts_store::update(const std::string &user, uid_t uid, uid_t auth_uid, const ts_binding &b) const
{
    ts_record rec;
    return ts_fill(&rec, uid, auth_uid, b) && write_record(user, ts_key(b), rec);
}

bool ts_store::invalidate(const std::string &user, bool remove) const
{
    unique_fd udir = user_dir(user, false);
    /* No folder, or one no record would be honoured from: nothing to undo. */
    if (!udir) return errno != EMFILE && errno != ENFILE && errno != ENOMEM;
    unique_fd listing = dup_fd(udir.get());
    DIR *d = listing ? fdopendir(listing.get()) : nullptr;
    if (d == nullptr) return false;
    (void)listing.release(); /* closedir owns it now */
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d)) {
        const std::string_view name = e->d_name;
        if (is_record_name(name)) names.emplace_back(name);
    }
    closedir(d);

    /* A record that can be neither disabled nor removed stays valid: that is a failure. */
    bool all = true;
    for (const std::string &name : names) {
        ts_record rec;
        if (remove || name.ends_with(new_suffix) || !read_record(udir.get(), name, &rec)) {
            if (unlinkat(udir.get(), name.c_str(), 0) != 0 && errno != ENOENT) all = false;
            continue;
        }
        rec.flags |= ts_disabled;
        if (!write_record(user, name, rec) && unlinkat(udir.get(), name.c_str(), 0) != 0 &&
            errno != ENOENT)
            all = false;
    }
    return all;
}

bool ts_store::lectured(const std::string &user) const
{
    unique_fd udir = user_dir(user, false);
    struct stat st;
    return udir && fstatat(udir.get(), lecture_mark, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           trust_stat(st, trust_type::file, owner_) == trust_fault::none;
}

bool ts_store::set_lectured(const std::string &user) const
{
    unique_fd udir = user_dir(user, true);
    if (!udir) return false;
    /* A mark that is there already, root's or the owner's, is as good as a new one. */
    trust_report r;
    return trust_open_at(udir.get(), lecture_mark, lecture_mark, O_WRONLY, trust_create::if_missing,
                         0600, r, owner_)
        .valid();
}
