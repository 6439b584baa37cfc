/*
 * Editing files as another user through private copies: the real files
 * are read and written with the target's ids, the editor runs with the
 * invoking user's ids on copies that the invoking user owns.
 *
 * Invariants:
 *  - The editor never runs with the target's rights; it sees only copies.
 *  - A real file is opened with the target's ids only by walking its path
 *    on directory descriptors, without the kernel ever following a
 *    symbolic link (a link on the way is read and walked by hand, one in
 *    the last component refused), and only when no directory on the way,
 *    those links lead into included, lets the invoking user rebind the
 *    next name and the file's own directory is neither writable nor owned
 *    by that user. Otherwise the invoking user could point the target's
 *    open at any file the target may use. The walk is made again for the
 *    write-back: what was checked when reading proves nothing later.
 *  - Copies are created, opened and removed with the invoking user's
 *    effective uid: the temporary directory is shared and writable by all.
 *  - kelo_edit first makes all three user ids root (setuid), so that the
 *    effective ids can go back and forth; from then on only effective ids
 *    and supplementary groups change here. switch_user changes the
 *    effective user, group and groups together (to the target's, or back
 *    to root with the invoking user's group and groups); become_user and
 *    become_root change the effective user alone, to work on the copies
 *    (and look at directories) as the invoking user. All three leave errno
 *    untouched.
 */
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "common/alloc.h"
#include "common/fileops.h"
#include "common/gettext.h"
#include "src/kelo.h"
#include "src/kelo_edit.h"
#include "common/path_walk.h"
#include "common/kelo_error.h"
#include "common/kelo_util.h"
#include "common/unique_fd.h"

namespace
{

constexpr uid_t root_uid = 0;
constexpr size_t block_size = 1024;

struct tempfile {
    char *tfile;
    const char *ofile;
    struct timeval omtim;
    off_t osize; /* bytes copied from the real file */
};

void become_user()
{
    if (seteuid(static_cast<uid_t>(user_details.uid)) != 0)
        error(1, "seteuid(%d)", user_details.uid);
}

void become_root()
{
    if (seteuid(root_uid) != 0) error(1, "seteuid(ROOT_UID)");
}

/*
 * The group the command itself would run with: a policy that names only
 * runas_gid leaves egid at 0, and root's group must not open the real
 * file; with neither, the command keeps the invoking user's group.
 */
gid_t target_egid(const struct command_details *d)
{
    if (d->flags & DETAIL_SET_EGID) return static_cast<gid_t>(d->egid);
    if (d->flags & DETAIL_SET_GID) return static_cast<gid_t>(d->gid);
    return static_cast<gid_t>(user_details.egid);
}

void switch_to_target(const struct command_details *d)
{
    switch_user(static_cast<uid_t>(d->euid), target_egid(d), d->ngroups, d->groups);
}

/* Root again, with the invoking user's group and groups. */
void switch_to_root()
{
    switch_user(root_uid, static_cast<gid_t>(user_details.egid), user_details.ngroups,
                user_details.groups);
}

const char *temp_dir()
{
    for (const char *dir : {"/var/tmp/", "/usr/tmp/"}) {
        struct stat sb = {};
        if (stat(dir, &sb) == 0 && S_ISDIR(sb.st_mode)) return dir;
    }
    return "/tmp/";
}

/*
 * How far the invoking user controls the names in a directory: fully when
 * owning it (the owner can always make it writable) or able to write it;
 * only their own entries when it is writable but sticky.
 */
enum class control { none, full, sticky };

control user_control(int dirfd)
{
    if (user_details.uid == 0) return control::none;
    const int serrno = errno;
    struct stat sb = {};
    control result = control::full;
    if (fstat(dirfd, &sb) != 0 || sb.st_uid != static_cast<uid_t>(user_details.uid)) {
        become_user();
        const bool writable = faccessat(dirfd, "", W_OK, AT_EACCESS | AT_EMPTY_PATH) == 0;
        become_root();
        result = !writable                ? control::none
                 : (sb.st_mode & S_ISVTX) ? control::sticky
                                          : control::full;
    }
    errno = serrno;
    return result;
}

enum class refusal { none, symlink, user_dir };

/* Opens name below dirfd with the target's ids; empty with errno on failure. */
unique_fd open_as_target(const struct command_details *d, int dirfd, const char *name, int flags)
{
    switch_to_target(d);
    unique_fd fd = openat_fd(dirfd, name, flags, 0644);
    switch_to_root();
    return fd;
}

/*
 * The walk to a real file, with the target's ids. Every directory passed
 * through, including those a symbolic link leads into, is vetted, since
 * one the invoking user controls could rebind the next name; the file's
 * own directory must not be writable by the user at all. In a sticky
 * directory the user may write, only entries of others are safe: they
 * cannot be renamed or replaced there.
 */
class edit_walk final : public path_walk
{
  public:
    edit_walk(const struct command_details *d, refusal *why) : d_(d), why_(why) {}

    int open_at(int dirfd, const char *name, int flags) override
    {
        return open_as_target(d_, dirfd, name, flags).release();
    }

    bool enter(int dirfd, const char *, bool final) override
    {
        ctl_ = user_control(dirfd);
        if (final ? ctl_ == control::none : ctl_ != control::full) return true;
        *why_ = refusal::user_dir;
        return false;
    }

    bool pass(const struct stat &sb) override
    {
        if (ctl_ != control::sticky ||
            (!S_ISLNK(sb.st_mode) && sb.st_uid != static_cast<uid_t>(user_details.uid)))
            return true;
        *why_ = refusal::user_dir;
        return false;
    }

  private:
    const struct command_details *d_;
    refusal *why_;
    control ctl_ = control::none;
};

/* Only the open needed not to block; the copy loops want plain reads. */
void blocking(int fd)
{
    const int fl = fcntl(fd, F_GETFL);
    if (fl != -1) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
}

/*
 * Opens the real file `path` with the target's ids, walked as edit_walk
 * says. The last component is never followed if it is a symbolic link.
 * Returns the descriptor, or none with errno and *why saying whether we
 * refused.
 */
unique_fd open_real_file(const struct command_details *d, const char *path, int flags, refusal *why)
{
    *why = refusal::none;
    const std::string_view p(path);
    const bool want_dir = p.size() > 1 && p.ends_with('/');
    edit_walk walk(d, why);
    char name[NAME_MAX + 1];
    const unique_fd dir = walk_path(path, walk, name, false);
    if (!dir) return {};

    unique_fd fd = open_as_target(d, dir.get(), name,
                                  flags | O_NOFOLLOW | O_NONBLOCK | (want_dir ? O_DIRECTORY : 0));
    if (!fd && errno == ELOOP) *why = refusal::symlink;
    if (fd) blocking(fd.get());
    return fd;
}

void warn_refusal(refusal why, const char *path)
{
    if (why == refusal::symlink)
        warningx(_("%s: editing symbolic links is not permitted"), path);
    else
        warningx(_("%s: editing files in a writable directory is not permitted"), path);
}

void remove_copy(const char *tfile)
{
    become_user();
    unlink(tfile);
    become_root();
}

/* The name of the copy: the base name with random letters before its suffix. */
char *copy_name(std::string_view tmpdir, const char *ofile, int *suffixlen)
{
    while (tmpdir.size() > 1 && tmpdir.ends_with('/'))
        tmpdir.remove_suffix(1);
    const char *base = strrchr(ofile, '/');
    base = base != nullptr ? base + 1 : ofile;
    const char *suffix = strrchr(base, '.');
    char *name = nullptr;
    if (suffix != nullptr) {
        easprintf(&name, "%.*s/%.*sXXXXXXXX%s", static_cast<int>(tmpdir.size()), tmpdir.data(),
                  static_cast<int>(suffix - base), base, suffix);
        *suffixlen = static_cast<int>(strlen(suffix));
    } else {
        easprintf(&name, "%.*s/%s.XXXXXXXX", static_cast<int>(tmpdir.size()), tmpdir.data(), base);
        *suffixlen = 0;
    }
    /*
     * The C library's mkostemps randomises only the last six X's; the
     * first two of our eight get random letters here, so that all eight
     * are unpredictable.
     */
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    char *xs = name + strlen(name) - *suffixlen - 8;
    unsigned char rnd[2] = {0, 0};
    if (getrandom(rnd, sizeof(rnd), 0) == static_cast<ssize_t>(sizeof(rnd))) {
        xs[0] = letters[rnd[0] % (sizeof(letters) - 1)];
        xs[1] = letters[rnd[1] % (sizeof(letters) - 1)];
    }
    return name;
}

enum class prep { prepared, skipped, abandon };

/*
 * The real file, opened and examined as the target: true with *ofd (empty
 * for a file that does not exist yet) and its status, false after a
 * warning when the file is to be skipped.
 */
bool open_original(const struct command_details *d, const char *path, unique_fd *ofd,
                   struct stat *sb)
{
    refusal why = refusal::none;
    *ofd = open_real_file(d, path, O_RDONLY, &why);
    if (why != refusal::none) {
        warn_refusal(why, path);
        return false;
    }
    if (!*ofd) {
        if (errno == ENOENT) return true;
        warning("%s", path);
        return false;
    }
    if (fstat(ofd->get(), sb) != 0) {
        warning("%s", path);
        return false;
    }
    if (!S_ISREG(sb->st_mode)) {
        warningx(_("%s: not a regular file"), path);
        return false;
    }
    return true;
}

/* The real file's content into the copy; false after a warning. */
bool copy_original(int ofd, int tfd, struct tempfile *tf)
{
    char buf[block_size];
    ssize_t nread = 0;
    while ((nread = read(ofd, buf, sizeof(buf))) != 0) {
        if (nread < 0) {
            warning("%s", tf->ofile);
            return false;
        }
        const ssize_t nwritten = write(tfd, buf, static_cast<size_t>(nread));
        if (nwritten != nread) {
            if (nwritten == -1)
                warning("%s", tf->tfile);
            else
                warningx(_("%s: short write"), tf->tfile);
            return false;
        }
        /*
         * What the copy holds, not what the file's status says: files
         * under /proc and /sys report a size of 0 whatever they hold.
         */
        tf->osize += nwritten;
    }
    return true;
}

prep prepare_copy(const struct command_details *d, const char *tmpdir, struct tempfile *tf)
{
    const char *path = tf->ofile;
    unique_fd ofd;
    struct stat sb = {};
    if (!open_original(d, path, &ofd, &sb)) return prep::skipped;
    tf->osize = 0;
    tf->omtim.tv_sec = ofd ? sb.st_mtim.tv_sec : 0;
    tf->omtim.tv_usec = ofd ? sb.st_mtim.tv_nsec / 1000 : 0;

    int suffixlen = 0;
    char *name = copy_name(tmpdir, path, &suffixlen);
    become_user();
    const unique_fd tfd(mkostemps(name, suffixlen, O_CLOEXEC));
    become_root();
    if (!tfd) {
        warning("mkstemps");
        efree(name);
        return prep::abandon;
    }
    tf->tfile = name;
    if (ofd && !copy_original(ofd.get(), tfd.get(), tf)) return prep::abandon;

    touch(tfd.get(), nullptr, &tf->omtim);
    if (fstat(tfd.get(), &sb) == 0) {
        tf->omtim.tv_sec = sb.st_mtim.tv_sec;
        tf->omtim.tv_usec = sb.st_mtim.tv_nsec / 1000;
    }
    return prep::prepared;
}

/*
 * Takes the disk space for size bytes of fd without changing what it
 * holds; true when done or when the file system cannot do it.
 */
bool reserve_room(int fd, off_t size)
{
    if (size <= 0 || fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) == 0) return true;
    return errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL;
}

/* Cuts fd to size when it is longer; pseudo-files that report no size are left alone. */
bool cut_to(int fd, off_t size)
{
    struct stat sb = {};
    if (fstat(fd, &sb) != 0) return false;
    return sb.st_size <= size || ftruncate(fd, size) == 0;
}

/*
 * The edited copy (tfd, size bytes) over the real file, in place, so that
 * it keeps its inode, owner, mode and links. The room for the new content
 * is taken while the file still holds the old one, so that a full file
 * system or a quota leaves the old content whole; only then is it
 * overwritten and cut to the new length. The front end has lifted the
 * file-size limit; where it could not, the reservation fails on it the
 * same way. True when the edit landed; the copy is removed then, and kept
 * otherwise.
 */
bool copy_back(const struct tempfile *tf, int tfd, unique_fd ofd, off_t size)
{
    bool write_failed = !reserve_room(ofd.get(), size);
    if (write_failed) warning("%s", tf->ofile);
    char buf[block_size];
    ssize_t nread = 0;
    off_t total = 0;
    while (!write_failed && (nread = read(tfd, buf, sizeof(buf))) > 0) {
        const ssize_t nwritten = write(ofd.get(), buf, static_cast<size_t>(nread));
        if (nwritten != nread) {
            if (nwritten == -1)
                warning("%s", tf->ofile);
            else
                warningx(_("%s: short write"), tf->ofile);
            write_failed = true;
            break;
        }
        total += nwritten;
    }
    if (!write_failed && nread == 0 && !cut_to(ofd.get(), total)) {
        warning("%s", tf->ofile);
        write_failed = true;
    }
    if (write_failed) {
        warning(_("unable to write to %s"), tf->ofile);
    } else if (nread < 0) {
        warning(_("unable to read temporary file"));
    } else if (ofd.close() != 0) {
        /*
         * A network or full file system may report a failed write only
         * now; until the close succeeded the copy is the only whole edit.
         */
        warning(_("unable to write to %s"), tf->ofile);
    } else {
        remove_copy(tf->tfile);
        return true;
    }
    warningx(_("contents of edit session left in %s"), tf->tfile);
    return false;
}

/*
 * Writes one changed copy back over the real file. Returns false when the
 * edit did not land in the real file although the copy had changed: the
 * copy is kept then, and the caller must not report success.
 */
bool write_back(const struct command_details *d, const struct tempfile *tf,
                const struct timeval &start, const struct timeval &end)
{
    struct stat sb = {};
    become_user();
    const unique_fd tfd = open_fd(tf->tfile, O_RDONLY | O_NONBLOCK);
    const bool have_stat = tfd && fstat(tfd.get(), &sb) == 0;
    become_root();
    if (!have_stat || !S_ISREG(sb.st_mode)) {
        if (!have_stat)
            warning("%s", tf->tfile);
        else
            warningx(_("%s: not a regular file"), tf->tfile);
        /* Whatever the editor left there, the edit did not land. */
        warningx(_("%s left unmodified"), tf->ofile);
        return false;
    }
    blocking(tfd.get());

    const bool same_clock = start.tv_sec == end.tv_sec && start.tv_usec == end.tv_usec;
    if (sb.st_size == tf->osize && sb.st_mtim.tv_sec == tf->omtim.tv_sec &&
        sb.st_mtim.tv_nsec / 1000 == tf->omtim.tv_usec && !same_clock) {
        warningx(_("%s unchanged"), tf->ofile);
        remove_copy(tf->tfile);
        return true;
    }

    refusal why = refusal::none;
    unique_fd ofd = open_real_file(d, tf->ofile, O_WRONLY | O_CREAT, &why);
    if (!ofd) {
        if (why != refusal::none)
            warn_refusal(why, tf->ofile);
        else
            warning(_("unable to write to %s"), tf->ofile);
        warningx(_("contents of edit session left in %s"), tf->tfile);
        return false;
    }
    return copy_back(tf, tfd.get(), std::move(ofd), sb.st_size);
}

} // namespace

void switch_user(uid_t euid, gid_t egid, int ngroups, const gid_t *groups)
{
    const int serrno = errno;
    if (euid == root_uid && seteuid(root_uid) != 0) error(1, "seteuid(ROOT_UID)");
    if (setegid(egid) != 0) error(1, "setegid(%d)", static_cast<int>(egid));
    if (ngroups != -1 && kelo_setgroups(ngroups, groups) != 0) error(1, "setgroups");
    if (euid != root_uid && seteuid(euid) != 0) error(1, "seteuid(%d)", static_cast<int>(euid));
    errno = serrno;
}

int kelo_edit(struct command_details *details)
{
    if (setuid(root_uid) != 0) {
        warning(_("unable to change uid to root (%u)"), 0U);
        return 1;
    }
    const char *tmpdir = temp_dir();

    size_t nargs = 0, sep = 0;
    bool have_sep = false;
    for (; details->argv != nullptr && details->argv[nargs] != nullptr; nargs++) {
        if (!have_sep && strcmp(details->argv[nargs], "--") == 0) {
            sep = nargs;
            have_sep = true;
        }
    }
    if (!have_sep || sep + 1 == nargs) {
        warningx(_("plugin error: missing file list for keloedit"));
        return 1;
    }
    const size_t nfiles = nargs - sep - 1;

    auto *tf = static_cast<struct tempfile *>(emalloc2(nfiles, sizeof(struct tempfile)));
    memset(tf, 0, nfiles * sizeof(struct tempfile));
    size_t nprepared = 0;
    for (size_t i = 0; i < nfiles; i++) {
        struct tempfile *t = &tf[nprepared];
        *t = {};
        t->ofile = details->argv[sep + 1 + i];
        const prep r = prepare_copy(details, tmpdir, t);
        if (r == prep::abandon) {
            for (size_t j = 0; j <= nprepared && j < nfiles; j++) {
                if (tf[j].tfile != nullptr) remove_copy(tf[j].tfile);
            }
            return 1;
        }
        if (r == prep::prepared) nprepared++;
    }
    if (nprepared == 0) return 1;

    char **nargv = static_cast<char **>(emalloc2(sep + nprepared + 1, sizeof(char *)));
    size_t ac = 0;
    for (size_t i = 0; i < sep; i++)
        nargv[ac++] = details->argv[i];
    for (size_t i = 0; i < nprepared; i++)
        nargv[ac++] = tf[i].tfile;
    nargv[ac] = nullptr;

    struct command_details editor = *details;
    editor.uid = user_details.uid;
    editor.euid = user_details.uid;
    editor.gid = user_details.gid;
    editor.egid = user_details.gid;
    editor.ngroups = user_details.ngroups;
    editor.groups = user_details.groups;
    editor.argv = nargv;

    struct timeval start = {}, end = {};
    gettimeofday(&start, nullptr);
    const int rval = run_command(&editor);
    gettimeofday(&end, nullptr);

    /*
     * A copy that could not be written back is an edit that did not land:
     * exit status 0 would tell the user it did. The editor's own failure
     * is reported first.
     */
    bool all_landed = true;
    for (size_t i = 0; i < nprepared; i++) {
        if (!write_back(details, &tf[i], start, end)) all_landed = false;
    }
    return rval == 0 && !all_landed ? 1 : rval;
}
