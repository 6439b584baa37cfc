/*
 * Directories and files of the log tree, each checked on its descriptor
 * by the trust check (common/trust.h).
 */
#include "plugins/keloers/io/io_files.h"

#include <sys/stat.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "common/gettext.h"
#include "common/trust.h"

namespace
{
constexpr int dir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;
/* Suffixes tried after a session directory that exists already. */
constexpr int max_suffix = 99;

/* A refusal of the trust check in the words of the log tree. */
std::string refusal(const trust_report &r)
{
    const std::string shown = r.shown;
    switch (r.fault) {
    case trust_fault::not_directory:
        return shown + ": " + _("not a directory");
    case trust_fault::owner:
        return shown + ": " + _("not owned by root");
    case trust_fault::writable:
        return shown + ": " + _("writable by others");
    case trust_fault::link:
        return shown + ": " + _("is a symbolic link");
    case trust_fault::relative:
        return shown + ": " + _("not an absolute path");
    case trust_fault::not_regular:
        return shown + ": " + _("not a private regular file of root");
    case trust_fault::missing:
        return io_errno_text(shown, ENOENT);
    case trust_fault::too_many_links:
        return io_errno_text(shown, ELOOP);
    case trust_fault::system:
    case trust_fault::none:
        break;
    }
    return io_errno_text(shown, r.err);
}

/* Makes what was just created root's alone, whatever umask and group the caller had. */
bool make_private(int fd, mode_t mode)
{
    return fchown(fd, 0, 0) == 0 && fchmod(fd, mode) == 0;
}

unique_fd checked_dir(unique_fd fd, const std::string &path, std::string &why)
{
    struct stat sb;
    if (fstat(fd.get(), &sb) != 0) {
        why = io_errno_text(path, errno);
        return unique_fd();
    }
    trust_report r{};
    r.fault = trust_stat(sb, trust_type::directory);
    if (r.fault != trust_fault::none) {
        snprintf(r.shown, sizeof(r.shown), "%s", path.c_str());
        why = refusal(r);
        return unique_fd();
    }
    return fd;
}

/* Opens name below dirfd, creating it when it is missing. */
unique_fd step(int dirfd, const char *name, const std::string &path, std::string &why)
{
    trust_report r;
    unique_fd fd = trust_dir_at(dirfd, name, path.c_str(), 0700, r);
    if (!fd) why = refusal(r);
    return fd;
}

/* Walks the components of rel below fd (the whole of rel when last is false). */
unique_fd walk(unique_fd fd, const std::string &prefix, const std::string &rel, std::string *last,
               std::string &why)
{
    std::string path = prefix;
    std::size_t start = 0;
    while (start < rel.size()) {
        std::size_t end = rel.find('/', start);
        if (end == std::string::npos) end = rel.size();
        std::string comp = rel.substr(start, end - start);
        start = end + 1;
        if (comp.empty()) continue;
        if (last != nullptr && end == rel.size()) {
            *last = comp;
            break;
        }
        if (!path.empty() && path.back() != '/') path += '/';
        path += comp;
        fd = step(fd.get(), comp.c_str(), path, why);
        if (!fd) return fd;
    }
    return fd;
}
} // namespace

std::string io_errno_text(const std::string &path, int err)
{
    return path + ": " + std::strerror(err);
}

unique_fd io_open_dir(const std::string &path, std::string &why)
{
    trust_report r;
    unique_fd fd = trust_make_dir(path.c_str(), 0700, 0700, r);
    if (!fd) why = refusal(r);
    return fd;
}

unique_fd io_make_session_dir(int dirfd, std::string &rel, std::string &why, bool alternatives)
{
    std::string last;
    unique_fd parent = walk(dup_fd(dirfd), "", rel, &last, why);
    if (!parent) {
        if (why.empty()) why = io_errno_text(rel, errno);
        return parent;
    }
    const std::string lead = rel.substr(0, rel.size() - last.size());
    for (int n = 0; n <= max_suffix; n++) {
        std::string name = n == 0 ? last : last + "-" + std::to_string(n);
        if (mkdirat(parent.get(), name.c_str(), 0700) != 0) {
            if (errno == EEXIST && !alternatives) {
                why = io_errno_text(lead + name, EEXIST);
                errno = EEXIST;
                return unique_fd();
            }
            if (errno == EEXIST) continue;
            why = io_errno_text(lead + name, errno);
            return unique_fd();
        }
        unique_fd fd = openat_fd(parent.get(), name.c_str(), dir_flags);
        if (!fd || !make_private(fd.get(), 0700)) {
            why = io_errno_text(lead + name, errno);
            return unique_fd();
        }
        rel = lead + name;
        return checked_dir(std::move(fd), rel, why);
    }
    why = rel + ": " + _("exists, and so do its numbered alternatives");
    return unique_fd();
}

unique_fd io_create_file(int dirfd, const char *name, std::string &why)
{
    trust_report r;
    unique_fd fd = trust_open_at(dirfd, name, name, O_WRONLY, trust_create::always, 0600, r);
    if (!fd) why = refusal(r);
    return fd;
}

unique_fd io_open_private(int dirfd, const char *name, const std::string &path, std::string &why)
{
    trust_report r;
    unique_fd fd =
        trust_open_at(dirfd, name, path.c_str(), O_RDWR, trust_create::if_missing, 0600, r);
    struct stat sb;
    if (fd && fstat(fd.get(), &sb) != 0) {
        why = io_errno_text(path, errno);
        return unique_fd();
    }
    if (!fd && r.fault != trust_fault::owner && r.fault != trust_fault::writable) {
        why = refusal(r);
        return unique_fd();
    }
    if (!fd || sb.st_nlink != 1) {
        why = path + ": " + _("not a private regular file of root");
        return unique_fd();
    }
    return fd;
}

bool io_lock(int fd, const std::string &path, std::string &why, int wait_ms)
{
    /* No alarm is ours to set: poll, backing off, up to the bound. */
    struct flock lk {
    };
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    long waited_us = 0, pause_us = 100;
    while (fcntl(fd, F_OFD_SETLK, &lk) != 0) {
        if (errno != EAGAIN && errno != EACCES && errno != EINTR) {
            why = io_errno_text(path, errno);
            return false;
        }
        if (waited_us >= wait_ms * 1000L) {
            why = path + ": " + _("locked by another process for too long");
            return false;
        }
        struct timespec ts = {0, pause_us * 1000};
        nanosleep(&ts, nullptr);
        waited_us += pause_us;
        if (pause_us < 5000) pause_us *= 2;
    }
    return true;
}

unique_fd io_open_locked(int dirfd, const char *name, const std::string &path, std::string &why,
                         int wait_ms)
{
    unique_fd fd = io_open_private(dirfd, name, path, why);
    if (fd && !io_lock(fd.get(), path, why, wait_ms)) fd.reset();
    return fd;
}
