/*
 * The walk of path_walk.h. Every name is opened with O_PATH | O_NOFOLLOW
 * below a directory the caller's walk has just accepted, so the kernel
 * resolves exactly one name per call and never a link: what a link says is
 * spliced in front of the rest of the path and walked like the rest.
 */
#include "src/path_walk.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "common/gettext.h"
#include "common/kelo_error.h"

int path_walk::open_at(int dirfd, const char *name, int flags)
{
    return openat(dirfd, name, flags | O_CLOEXEC);
}

bool path_walk::pass(const struct stat &)
{
    return true;
}

namespace
{

/* The path still to be walked (from pos on) and the path of the directory reached. */
struct walk_state {
    char rest[PATH_MAX];
    size_t pos;
    char where[PATH_MAX];
};

unique_fd start_at(path_walk &walk, bool absolute, char *where)
{
    strcpy(where, absolute ? "/" : ".");
    return unique_fd(walk.open_at(AT_FDCWD, absolute ? "/" : ".", O_PATH | O_DIRECTORY));
}

/* where after entering name: one name longer, or its parent for "..". */
bool step_where(char *where, const char *name)
{
    if (strcmp(name, ".") == 0 || (strcmp(where, "/") == 0 && strcmp(name, "..") == 0)) return true;
    char *slash = strrchr(where, '/');
    if (strcmp(name, "..") == 0 && slash != nullptr && strcmp(slash + 1, "..") != 0) {
        if (slash == where)
            slash[1] = '\0';
        else
            *slash = '\0';
        return true;
    }
    const size_t len = strlen(where);
    const bool sep = where[len - 1] != '/';
    if (len + sep + strlen(name) + 1 > PATH_MAX) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (sep) where[len] = '/', where[len + 1] = '\0';
    strcat(where, name);
    return true;
}

/* Puts a link's text in place of the link: what follows the link's name stays. */
bool splice_link(walk_state &st, const char *target, size_t tlen)
{
    const size_t tail = strlen(st.rest + st.pos);
    if (tlen + tail + 1 > sizeof(st.rest)) {
        errno = ENAMETOOLONG;
        return false;
    }
    memmove(st.rest + tlen, st.rest + st.pos, tail + 1);
    memcpy(st.rest, target, tlen);
    st.pos = 0;
    return true;
}

} // namespace

unique_fd walk_path(const char *path, path_walk &walk, char *name, bool follow_last)
{
    walk_state st;
    const size_t plen = strlen(path);
    if (plen == 0) {
        errno = ENOENT;
        return {};
    }
    if (plen >= sizeof(st.rest)) {
        errno = ENAMETOOLONG;
        return {};
    }
    memcpy(st.rest, path, plen + 1);
    st.pos = 0;
    int links = 0;

    unique_fd dir = start_at(walk, path[0] == '/', st.where);
    while (dir) {
        while (st.rest[st.pos] == '/')
            st.pos++;
        const size_t len = strcspn(st.rest + st.pos, "/");
        size_t next = st.pos + len;
        while (st.rest[next] == '/')
            next++;
        const bool final = st.rest[next] == '\0';
        if (len > NAME_MAX) {
            errno = ENAMETOOLONG;
            return {};
        }
        if (len == 0) {
            /* Nothing but slashes: the root directory itself. */
            strcpy(name, ".");
            return walk.enter(dir.get(), st.where, true) ? std::move(dir) : unique_fd();
        }
        memcpy(name, st.rest + st.pos, len);
        name[len] = '\0';
        st.pos += len;

        if (!walk.enter(dir.get(), st.where, final)) return {};
        if (final && !follow_last) return dir;
        unique_fd entry(walk.open_at(dir.get(), name, O_PATH | O_NOFOLLOW));
        struct stat sb;
        if (!entry || fstat(entry.get(), &sb) != 0) {
            /* A last name that cannot be looked up: the caller's own open says why. */
            return final ? std::move(dir) : unique_fd();
        }
        if (final && !S_ISLNK(sb.st_mode)) return dir;
        if (!walk.pass(sb)) return {};

        if (S_ISLNK(sb.st_mode)) {
            if (++links > max_walk_links) {
                errno = ELOOP;
                return {};
            }
            char target[PATH_MAX];
            const ssize_t n = readlinkat(entry.get(), "", target, sizeof(target));
            if (n <= 0 || n == static_cast<ssize_t>(sizeof(target))) {
                if (n >= 0) errno = n == 0 ? ENOENT : ENAMETOOLONG;
                return {};
            }
            if (!splice_link(st, target, static_cast<size_t>(n))) return {};
            if (target[0] == '/') dir = start_at(walk, true, st.where);
            continue;
        }
        if (!S_ISDIR(sb.st_mode)) {
            errno = ENOTDIR;
            return {};
        }
        if (!step_where(st.where, name)) return {};
        dir = std::move(entry);
    }
    return {};
}

namespace
{

/* Owner and mode of something kelo takes code or orders from; false after a warning. */
bool root_only(const struct stat &sb, const char *shown)
{
    if (sb.st_uid != 0) {
        warningx(_("%s must be owned by uid %d"), shown, 0);
        return false;
    }
    if (sb.st_mode & (S_IWGRP | S_IWOTH)) {
        warningx(_("%s must be only be writable by owner"), shown);
        return false;
    }
    return true;
}

class root_walk final : public path_walk
{
  public:
    explicit root_walk(bool *refused) : refused_(refused) {}

    bool enter(int dirfd, const char *where, bool) override
    {
        struct stat sb;
        if (fstat(dirfd, &sb) != 0) return false;
        if (root_only(sb, where)) return true;
        *refused_ = true;
        return false;
    }

  private:
    bool *refused_;
};

} // namespace

unique_fd open_root_owned(const char *path, bool *refused)
{
    *refused = false;
    root_walk walk(refused);
    char name[NAME_MAX + 1];
    const unique_fd dir = walk_path(path, walk, name, true);
    if (!dir) return {};
    unique_fd fd(openat(dir.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat sb;
    if (!fd || fstat(fd.get(), &sb) != 0) return {};
    if (!S_ISREG(sb.st_mode)) {
        warningx(_("%s: not a regular file"), path);
        *refused = true;
        return {};
    }
    if (!root_only(sb, path)) {
        *refused = true;
        return {};
    }
    return fd;
}
