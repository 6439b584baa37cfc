/*
 * The walk of path_walk.h. Every name is opened with O_PATH | O_NOFOLLOW
 * below a directory the caller's walk has just accepted, so the kernel
 * resolves exactly one name per call and never a link: what a link says is
 * spliced in front of the rest of the path and walked like the rest.
 */
#include "common/path_walk.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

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

/* The walk of a relative path from dirfd, whose path is shown. */
unique_fd start_in(path_walk &walk, int dirfd, const char *shown, char *where)
{
    const size_t len = strlen(shown);
    if (len == 0 || len >= PATH_MAX) {
        errno = len == 0 ? EINVAL : ENAMETOOLONG;
        return {};
    }
    memcpy(where, shown, len + 1);
    return unique_fd(walk.open_at(dirfd, ".", O_PATH | O_DIRECTORY));
}

/* Copies path into st; false with errno set when it cannot be walked. */
bool load_path(walk_state &st, const char *path)
{
    const size_t plen = strlen(path);
    if (plen == 0) {
        errno = ENOENT;
        return false;
    }
    if (plen >= sizeof(st.rest)) {
        errno = ENAMETOOLONG;
        return false;
    }
    memcpy(st.rest, path, plen + 1);
    st.pos = 0;
    return true;
}

/* The walk proper, from dir, the directory st.where names. */
unique_fd walk_from(unique_fd dir, walk_state &st, path_walk &walk, char *name, bool follow_last)
{
    int links = 0;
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

} // namespace

unique_fd walk_path(const char *path, path_walk &walk, char *name, bool follow_last)
{
    walk_state st;
    if (!load_path(st, path)) return {};
    unique_fd dir = start_at(walk, path[0] == '/', st.where);
    return walk_from(std::move(dir), st, walk, name, follow_last);
}

unique_fd walk_path_at(int dirfd, const char *where, const char *path, path_walk &walk, char *name,
                       bool follow_last)
{
    walk_state st;
    if (!load_path(st, path)) return {};
    unique_fd dir =
        path[0] == '/' ? start_at(walk, true, st.where) : start_in(walk, dirfd, where, st.where);
    return walk_from(std::move(dir), st, walk, name, follow_last);
}
