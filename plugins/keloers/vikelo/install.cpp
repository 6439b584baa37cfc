/*
 * Installing an edited copy over its live file.
 *
 * The copy gets its final owner and mode, is synced, and is renamed over
 * the live file; the directory is synced after the rename. A crash at any
 * point therefore leaves the old or the new file, never a partial one.
 * Where the copy cannot be renamed into place (another file system), its
 * content is first written whole to a temporary name beside the live file
 * and that name is renamed instead, with the same guarantee.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/gettext.h"
#include "common/kelo_error.h"
#include "plugins/keloers/vikelo/vikelo.h"

namespace
{
std::string dir_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

/* Makes a rename into the directory of path durable; warns when it cannot. */
void sync_dir(const std::string &path)
{
    unique_fd dir = open_fd(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY);
    if (!dir || fsync(dir.get()) != 0)
        warning(_("unable to sync the directory of %s"), path.c_str());
}

bool same_mtime(const struct stat &a, const struct stat &b)
{
    return a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec / 1000 == b.st_mtim.tv_nsec / 1000;
}

/* The live file is still the one that was copied, as it was then. */
bool live_unchanged(const keloersfile &sp, const struct stat &live)
{
    struct stat now;
    return lstat(sp.path.c_str(), &now) == 0 && now.st_dev == live.st_dev &&
           now.st_ino == live.st_ino && live.st_size == sp.orig.st_size &&
           same_mtime(live, sp.orig);
}

bool write_all(int fd, const char *buf, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, buf, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        buf += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

/* The copy written whole to a new name beside the live file, synced and renamed over it. */
bool copy_across(keloersfile &sp, int copy, uid_t uid, gid_t gid, mode_t mode, bool oldperms)
{
    std::string tmpl = sp.path + ".XXXXXX";
    int raw = mkostemp(tmpl.data(), O_CLOEXEC);
    if (raw == -1) return false;
    unique_fd out(raw);
    sp.xpath = tmpl;

    char buf[8192];
    off_t pos = 0;
    for (;;) {
        ssize_t n = pread(copy, buf, sizeof(buf), pos);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (n > 0 && !write_all(out.get(), buf, static_cast<size_t>(n)))) return false;
        if (n == 0) break;
        pos += n;
    }
    /* Owner and mode as the copy was to have them; a failure was warned about already. */
    /* As for the copy, only a kept owner and mode may fail (the copy's warning said so). */
    if ((fchown(out.get(), uid, gid) != 0 || fchmod(out.get(), mode) != 0) && !oldperms)
        return false;
    if (fsync(out.get()) != 0 || out.close() != 0) return false;
    if (rename(sp.xpath.c_str(), sp.path.c_str()) != 0) return false;
    sp.xpath.clear();
    sync_dir(sp.path);
    return true;
}

void drop_copy(keloersfile &sp)
{
    (void)unlink(sp.tpath.c_str());
    sp.tpath.clear();
}
} // namespace

int install_keloers(struct keloersfile *sp, bool oldperms)
{
    const char *path = sp->path.c_str();
    struct stat live;
    if (fstat(sp->fd.get(), &live) != 0) error(1, _("unable to stat %s"), path);

    /* Installing over a file someone else changed would undo their change unseen. */
    if (!live_unchanged(*sp, live)) {
        warningx(_("%s was changed by another program while it was edited, %s unchanged; the edit "
                   "is left in %s"),
                 path, path, sp->tpath.c_str());
        return 0;
    }

    unique_fd copy = open_fd(sp->tpath.c_str(), O_RDONLY | O_NOFOLLOW);
    struct stat csb;
    if (!copy || fstat(copy.get(), &csb) != 0 || !S_ISREG(csb.st_mode)) {
        if (copy) errno = EINVAL;
        warning(_("error renaming %s, %s unchanged"), sp->tpath.c_str(), path);
        drop_copy(*sp);
        return 0;
    }

    uid_t uid = oldperms ? live.st_uid : KELOERS_UID;
    gid_t gid = oldperms ? live.st_gid : KELOERS_GID;
    mode_t mode = oldperms ? (live.st_mode & 0777) : KELOERS_MODE;
    if (fchown(copy.get(), uid, gid) != 0) {
        warning(_("unable to set (uid, gid) of %s to (%d, %d)"), sp->tpath.c_str(),
                static_cast<int>(uid), static_cast<int>(gid));
        if (!oldperms) return 0;
    }
    if (fchmod(copy.get(), mode) != 0) {
        warning(_("unable to change mode of %s to 0%o"), sp->tpath.c_str(),
                static_cast<unsigned>(mode));
        if (!oldperms) return 0;
    }
    if (fsync(copy.get()) != 0) {
        warning(_("unable to write %s, %s unchanged"), sp->tpath.c_str(), path);
        drop_copy(*sp);
        return 0;
    }

    if (rename(sp->tpath.c_str(), path) == 0) {
        sp->tpath.clear();
        sync_dir(sp->path);
        return 1;
    }
    if (errno == EXDEV) {
        warningx(_("%s and %s not on the same file system, using mv to rename"), sp->tpath.c_str(),
                 path);
        bool ok = copy_across(*sp, copy.get(), uid, gid, mode, oldperms);
        if (!ok) {
            warning(_("error renaming %s, %s unchanged"), sp->tpath.c_str(), path);
            if (!sp->xpath.empty()) (void)unlink(sp->xpath.c_str());
            sp->xpath.clear();
        }
        drop_copy(*sp);
        return ok ? 1 : 0;
    }
    warning(_("error renaming %s, %s unchanged"), sp->tpath.c_str(), path);
    drop_copy(*sp);
    return 0;
}
