/*
 * The walk of trusted_path.h. Every component is opened with O_PATH and
 * O_NOFOLLOW relative to the directory before it and examined on that
 * descriptor; a link is read on its own descriptor and its target is
 * walked in its place, from "/" when it is absolute. What the walk hands
 * back is the descriptor of the last component, so nothing is looked up
 * by name again.
 */
#include "plugins/keloers/vikelo/trusted_path.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/gettext.h"

namespace
{
constexpr int max_links = 40;
// Stands for no second owner. owned() tests for it before comparing, so a directory whose st_uid
// happens to equal this value is not accepted by mistake.
constexpr uid_t no_owner = static_cast<uid_t>(-1);

/* The components of path in order, without empty ones and ".", in front of todo. */
void push_components(std::deque<std::string> &todo, std::string_view path)
{
    // Gathered apart and inserted in one go, so that the order holds: with "y" still to do, the
    // target "../x//z" leaves "..", "x", "z", "y". A ".." stays in the list, because where it
    // leads is known only once the links before it are resolved.
    std::deque<std::string> parts;
    while (!path.empty()) {
        size_t slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        if (!part.empty() && part != ".") parts.emplace_back(part);
        // Without this break the last name would loop for ever: npos + 1 wraps to 0 and nothing
        // would be removed.
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    todo.insert(todo.begin(), parts.begin(), parts.end());
}

// Works on the text used in messages only: "/a/b" gives "/a", while "/a" and "/" both give "/".
std::string parent_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// One walk from "/" to the last component. A failed step records its fault and place in the
// caller's trust_result and leaves an empty descriptor, which ends the walk.
class walker
{
  public:
    walker(uid_t other_owner, trust_result &why) : other_owner_(other_owner), why_(why)
    {
        why_ = trust_result{};
    }

    /* want_file: the last component must be an executable regular file owned by root. */
    unique_fd walk(const char *path, bool want_file);

  private:
    // Returns false so that a check can record its fault and refuse in one statement.
    bool fail(trust_fault fault, const std::string &where, int err = 0)
    {
        why_.fault = fault;
        why_.where = where;
        why_.err = err;
        return false;
    }

    bool owned(const struct stat &sb) const
    {
        return sb.st_uid == 0 || (other_owner_ != no_owner && sb.st_uid == other_owner_);
    }

    bool check_dir(int fd, const std::string &where)
    {
        struct stat sb;
        if (fstat(fd, &sb) != 0) return fail(trust_fault::system_error, where, errno);
        if (!S_ISDIR(sb.st_mode)) return fail(trust_fault::not_dir, where);
        if (!owned(sb)) return fail(trust_fault::not_owned, where);
        // Either write bit is enough: 0775 is refused for its group, and 01777 too, since the
        // sticky bit is not considered.
        if ((sb.st_mode & 022) != 0) return fail(trust_fault::writable, where);
        return true;
    }

    bool check_file(const struct stat &sb, const std::string &where)
    {
        if (!S_ISREG(sb.st_mode)) return fail(trust_fault::not_file, where);
        if ((sb.st_mode & 0111) == 0) return fail(trust_fault::not_exec, where);
        // Root alone, whatever other_owner_ is: the second owner counts for directories only.
        if (sb.st_uid != 0) return fail(trust_fault::not_owned, where);
        if ((sb.st_mode & 022) != 0) return fail(trust_fault::writable, where);
        return true;
    }

    unique_fd root()
    {
        unique_fd fd = open_fd("/", O_PATH | O_DIRECTORY);
        if (!fd)
            fail(trust_fault::system_error, "/", errno);
        else if (!check_dir(fd.get(), "/"))
            fd.reset();
        return fd;
    }

    uid_t other_owner_;
    trust_result &why_;
};

unique_fd walker::walk(const char *path, bool want_file)
{
    std::string start = path;
    if (start.empty()) {
        fail(trust_fault::missing, start, ENOENT);
        return unique_fd();
    }
    // The working directory is put in front, so that the directories above it are checked like
    // those of an absolute path.
    if (start[0] != '/') {
        char *cwd = getcwd(nullptr, 0);
        if (cwd == nullptr) {
            fail(trust_fault::system_error, ".", errno);
            return unique_fd();
        }
        start = std::string(cwd) + "/" + start;
        free(cwd);
    }

    unique_fd cur = root();
    std::string shown = "/";
    std::deque<std::string> todo;
    push_components(todo, start);
    int links = 0;
    while (cur && !todo.empty()) {
        std::string name = std::move(todo.front());
        todo.pop_front();
        if (name == "..") {
            /* cur was reached from "/" through checked directories: its parent is one of them. */
            unique_fd up = openat_fd(cur.get(), "..", O_PATH | O_DIRECTORY);
            // A link's own name never enters shown, so cutting off the last name gives the
            // directory that ".." really leads to; at "/" both stay where they are.
            shown = parent_of(shown);
            if (!up)
                fail(trust_fault::system_error, shown, errno);
            else if (!check_dir(up.get(), shown))
                up.reset();
            cur = std::move(up);
            continue;
        }
        std::string here = shown == "/" ? "/" + name : shown + "/" + name;
        unique_fd next = openat_fd(cur.get(), name.c_str(), O_PATH | O_NOFOLLOW);
        struct stat sb;
        if (!next || fstat(next.get(), &sb) != 0) {
            int e = errno;
            fail(e == ENOENT ? trust_fault::missing : trust_fault::system_error, here, e);
            return unique_fd();
        }
        // Links come before the checks below, which would refuse them as neither directory nor
        // regular file.
        if (S_ISLNK(sb.st_mode)) {
            char target[PATH_MAX];
            // The empty name reads the link already open. A result that fills the buffer may be
            // cut short and is refused, and so is an empty one, so to[0] exists below.
            ssize_t n = readlinkat(next.get(), "", target, sizeof target);
            if (++links > max_links) {
                fail(trust_fault::loop, here, ELOOP);
                return unique_fd();
            }
            if (n <= 0 || static_cast<size_t>(n) >= sizeof target) {
                fail(trust_fault::system_error, here, n < 0 ? errno : ENAMETOOLONG);
                return unique_fd();
            }
            std::string_view to(target, static_cast<size_t>(n));
            push_components(todo, to);
            // A relative target goes on from cur, still the directory holding the link. An
            // absolute one starts over, and if root() fails, the empty cur ends the loop.
            if (to[0] == '/') {
                cur = root();
                shown.assign(1, '/'); /* (not = "/": GCC 12 warns falsely of an overlap) */
            }
            continue;
        }
        bool ok = todo.empty() && want_file ? check_file(sb, here) : check_dir(next.get(), here);
        if (!ok) return unique_fd();
        cur = std::move(next);
        shown = std::move(here);
    }
    if (cur && want_file && shown == "/") {
        fail(trust_fault::not_file, shown);
        cur.reset();
    }
    return cur;
}
} // namespace

unique_fd open_trusted_editor(const char *path, trust_result &why)
{
    return walker(no_owner, why).walk(path, true);
}

unique_fd open_trusted_directory(const char *path, trust_result &why)
{
    // The real user's own directories pass beside root's: for uid 1000, owners 0 and 1000. Root
    // itself gets no second owner.
    uid_t self = getuid();
    return walker(self != 0 ? self : no_owner, why).walk(path, false);
}

const char *trust_fault_text(const trust_result &why)
{
    switch (why.fault) {
    case trust_fault::none:
        return "";
    case trust_fault::missing:
        return _("does not exist");
    case trust_fault::not_owned:
        return _("is not owned by root");
    case trust_fault::writable:
        return _("is writable by users other than root");
    case trust_fault::not_dir:
        return _("is not a directory");
    case trust_fault::not_file:
        return _("is not a regular file");
    case trust_fault::not_exec:
        return _("is not executable");
    case trust_fault::loop:
        return _("has too many levels of symbolic links");
    case trust_fault::system_error:
        break;
    }
    // This text lasts only until the next call that ends here; the other cases do not touch the
    // buffer.
    static char buf[256];
    snprintf(buf, sizeof buf, _("cannot be examined: %s"), strerror(why.err));
    return buf;
}
