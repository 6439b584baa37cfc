/*
 * The locks of policy_lock.h. A lock file is named after the policy
 * file's canonical path (hashed, so that any path fits in a name), is
 * made once and never removed: removing a lock file that another process
 * may have open would let two editors hold "the" lock at once.
 */
#include "plugins/keloers/vikelo/policy_lock.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fileops.h"
#include "common/gettext.h"
#include "common/kelo_config.h"
#include "common/kelo_error.h"
#include "common/trust.h"
#include "plugins/keloers/trust/trust_text.h"

namespace
{
[[noreturn]] void busy(const keloersfile &sp)
{
    errorx(1, _("%s busy, try again later"), sp.path.c_str());
}

/* Whether another process holds a write lock on fd's file (any part of it). */
bool writer_holds(int fd)
{
    struct flock fl {
    };
    fl.l_type = F_RDLCK; /* conflicts with write locks only */
    fl.l_whence = SEEK_SET;
    return fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

/* The file's path with every link resolved, as the kernel knows the open file. */
std::string canonical(const keloersfile &sp)
{
    char proc[64], buf[PATH_MAX];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", sp.fd.get());
    ssize_t n = readlink(proc, buf, sizeof buf);
    if (n > 0 && static_cast<size_t>(n) < sizeof buf && buf[0] == '/')
        return std::string(buf, static_cast<size_t>(n));
    if (char *real = realpath(sp.path.c_str(), nullptr)) {
        std::string s = real;
        free(real);
        return s;
    }
    return sp.path;
}

std::string lock_name(const keloersfile &sp)
{
    /* FNV-1a: a collision only makes two files share a lock. */
    std::uint64_t h = 14695981039346656037ULL;
    for (unsigned char c : canonical(sp)) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    char name[32];
    snprintf(name, sizeof name, "%016llx.lock", static_cast<unsigned long long>(h));
    return name;
}

/*
 * The lock directory, made (with its missing parents) when create is set:
 * through the trust check, so that it and every directory above it are
 * root's alone. Empty when it is not there, or not safe.
 */
unique_fd lock_dir(bool create, const keloersfile &sp)
{
    trust_report r;
    unique_fd dir = create ? trust_make_dir(_PATH_VIKELO_LOCKDIR, 0755, 0700, r)
                           : trust_open_dir(_PATH_VIKELO_LOCKDIR, r);
    if (!dir && create)
        errorx(1, _("unable to lock %s: %s"), sp.path.c_str(),
               trust_text(r, _PATH_VIKELO_LOCKDIR).c_str());
    return dir;
}

/* The lock file must be root's alone too: anyone else able to open it could hold it. */
bool lock_file_sound(int fd)
{
    struct stat sb;
    return fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_uid == 0 &&
           (sb.st_mode & 077) == 0 && sb.st_nlink == 1;
}
} // namespace

void lock_for_edit(keloersfile &sp)
{
    if (geteuid() != 0) {
        if (lock_file(sp.fd.get(), KELO_TLOCK)) return;
        if (errno == EACCES || errno == EAGAIN) busy(sp);
        error(1, _("unable to lock %s"), sp.path.c_str());
    }

    unique_fd dir = lock_dir(true, sp);
    std::string name = lock_name(sp);
    std::string shown = std::string(_PATH_VIKELO_LOCKDIR) + "/" + name;
    trust_report r;
    unique_fd fd = trust_open_at(dir.get(), name.c_str(), shown.c_str(), O_RDWR,
                                 trust_create::if_missing, 0600, r);
    if (!fd) errorx(1, _("unable to lock %s: %s"), sp.path.c_str(), trust_text(r, shown).c_str());
    if (!lock_file_sound(fd.get()))
        errorx(1, _("unable to lock %s: %s/%s is not root's alone"), sp.path.c_str(),
               _PATH_VIKELO_LOCKDIR, name.c_str());
    struct flock fl {
    };
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fcntl(fd.get(), F_SETLK, &fl) != 0) {
        if (errno == EACCES || errno == EAGAIN) busy(sp);
        error(1, _("unable to lock %s"), sp.path.c_str());
    }
    sp.lockfd = std::move(fd);

    /* A writer's own lock still keeps us out; a reader's does not. */
    if (!lock_file(sp.fd.get(), KELO_TLOCK) && writer_holds(sp.fd.get())) busy(sp);
}

void check_unlocked(const keloersfile &sp)
{
    if (writer_holds(sp.fd.get())) busy(sp);
    if (geteuid() != 0) return;
    unique_fd dir = lock_dir(false, sp);
    if (!dir) return;
    std::string name = lock_name(sp);
    trust_report r;
    unique_fd fd =
        trust_open_at(dir.get(), name.c_str(), name.c_str(), O_RDONLY, trust_create::never, 0, r);
    if (fd && writer_holds(fd.get())) busy(sp);
}
