/*
 * Choosing the editor and running it (or any other child).
 *
 * The editor runs as root on the copy, so the caller's choice ("VISUAL",
 * "EDITOR") is taken only when the policy allows it ("env_editor") or when
 * it is the very file of one of the editors the policy lists ("editor").
 * Whichever it is, it must pass the trust check of every file root
 * trusts (common/trust.h), and it is checked once: the descriptor of the
 * file that passed is what every edit executes, so re-pointing a name
 * afterwards changes nothing.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/alloc.h"
#include "common/gettext.h"
#include "common/kelo_error.h"
#include "plugins/keloers/lang/defaults.h"
#include "plugins/keloers/lang/find_path.h"
#include "common/trust.h"
#include "plugins/keloers/trust/trust_text.h"
#include "plugins/keloers/vikelo/signals.h"
#include "plugins/keloers/vikelo/vikelo.h"

namespace
{
const char *base_name(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

/* The next element of the colon-separated list at *cursor (modified), or null. */
char *next_element(char **cursor)
{
    while (*cursor != nullptr) {
        char *elem = *cursor;
        char *colon = strchr(elem, ':');
        if (colon != nullptr) {
            *colon = '\0';
            *cursor = colon + 1;
        } else {
            *cursor = nullptr;
        }
        if (*elem != '\0') return elem;
    }
    return nullptr;
}

enum class editor_state { usable, absent, refused };

/*
 * The one place where an editor is judged. A file that is missing, not a
 * regular file or not executable is absent, as if it were not there;
 * one that others than root could change is refused, with a message
 * (once per path).
 */
editor_state checked_editor(const char *path, unique_fd &fd)
{
    static std::set<std::string> refused;
    /* The check takes absolute paths only; a relative one is the working directory's. */
    std::string absolute = path;
    if (absolute[0] != '/') {
        char *cwd = getcwd(nullptr, 0);
        if (cwd == nullptr) return editor_state::absent;
        absolute = std::string(cwd) + "/" + absolute;
        free(cwd);
    }
    trust_report r;
    fd = trust_open_file(absolute.c_str(), r);
    struct stat sb;
    if (fd && fstat(fd.get(), &sb) == 0 && (sb.st_mode & 0111) != 0) return editor_state::usable;
    if (fd || (r.fault != trust_fault::owner && r.fault != trust_fault::writable)) {
        fd.reset();
        return editor_state::absent;
    }
    if (refused.insert(path).second)
        warningx(_("refusing the editor %s"), trust_text(r, path).c_str());
    return editor_state::refused;
}

bool same_file(int a, int b)
{
    struct stat sa, sb;
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

/* The listed editor that is the user's own (same name and file): its arguments, or false. */
bool listed_as(const char *user_editor, int user_fd, std::string &args)
{
    if (strchr(user_editor, '/') == nullptr) return false;
    char *list = estrdup(def_str(I_EDITOR));
    char *cursor = list;
    bool found = false;
    for (char *elem; !found && (elem = next_element(&cursor)) != nullptr;) {
        const char *elem_args = get_args(elem);
        if (strchr(elem, '/') == nullptr || strcmp(base_name(elem), base_name(user_editor)) != 0)
            continue;
        unique_fd fd;
        if (checked_editor(elem, fd) == editor_state::usable && same_file(fd.get(), user_fd)) {
            args = elem_args != nullptr ? elem_args : "";
            found = true;
        }
    }
    efree(list);
    return found;
}

/* The first listed editor that is there and root's alone, with its arguments. */
bool first_listed_editor(editor_choice &out)
{
    char *list = estrdup(def_str(I_EDITOR));
    char *cursor = list;
    bool found = false;
    for (char *elem; !found && (elem = next_element(&cursor)) != nullptr;) {
        const char *elem_args = get_args(elem);
        unique_fd fd;
        if (checked_editor(elem, fd) == editor_state::usable) {
            out.path = elem;
            out.fd = std::move(fd);
            out.args = elem_args != nullptr ? elem_args : "";
            found = true;
        }
    }
    efree(list);
    return found;
}

/* Closes every descriptor from 3 up but keep[0] and keep[1] (in the child). */
void close_all_but(int a, int b)
{
    int lo = a < b ? a : b, hi = a < b ? b : a;
    unsigned next = 3;
    for (int keep : {lo, hi}) {
        if (keep < 3 || static_cast<unsigned>(keep) < next) continue;
        if (static_cast<unsigned>(keep) > next)
            (void)close_range(next, static_cast<unsigned>(keep) - 1, 0);
        next = static_cast<unsigned>(keep) + 1;
    }
    (void)close_range(next, ~0U, 0);
}
} // namespace

char *get_args(char *cmnd)
{
    char *blank = strpbrk(cmnd, " \t");
    if (blank == nullptr) return nullptr;
    *blank++ = '\0';
    blank += strspn(blank, " \t");
    return *blank != '\0' ? blank : nullptr;
}

void get_editor(editor_choice &out)
{
    const char *choice = getenv("VISUAL");
    if (choice == nullptr || *choice == '\0') choice = getenv("EDITOR");
    if (choice != nullptr && *choice != '\0') {
        std::string copy = choice;
        const char *choice_args = get_args(copy.data());
        std::string named = copy.c_str(); /* the editor, without its arguments */
        const char *found = nullptr;
        editor_state state = editor_state::absent;
        unique_fd fd;
        std::string path;
        if (find_path(named.c_str(), &found, nullptr, getenv("PATH"), false) == LOOKUP_FOUND) {
            path = found;
            state = checked_editor(path.c_str(), fd);
        }
        if (def_flag(I_ENV_EDITOR)) {
            if (state == editor_state::refused) {
                cleanup(0); /* checked_editor said why */
                exit(1);
            }
            if (state == editor_state::absent)
                errorx(1, _("specified editor (%s) doesn't exist"), named.c_str());
            out.path = path;
            out.fd = std::move(fd);
            out.args = choice_args != nullptr ? choice_args : "";
            return;
        }
        std::string listed_args;
        if (state == editor_state::usable && listed_as(path.c_str(), fd.get(), listed_args)) {
            out.path = path;
            out.fd = std::move(fd);
            out.args = listed_args;
            return;
        }
    }
    if (!first_listed_editor(out))
        errorx(1, _("no editor found (editor path = %s)"), def_str(I_EDITOR));
}

int run_command(const char *path, int exec_fd, char *const argv[])
{
    /* A failed exec is reported through this pipe, so that the child only makes system calls. */
    unique_fd err_rd, err_wr;
    if (!make_pipe(err_rd, err_wr)) error(1, _("unable to execute %s"), path);

    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == -1) error(1, _("unable to execute %s"), path);
    if (pid == 0) {
        reset_signals();
        int keep = err_wr.get();
        /* The locked policy descriptors and the self-pipe stay with us. */
        close_all_but(keep, exec_fd);
        restore_open_files_limit();
        if (exec_fd >= 0) {
            /* A script's interpreter reads it through /dev/fd: the descriptor must stay open. */
            (void)fcntl(exec_fd, F_SETFD, 0);
            fexecve(exec_fd, argv, environ);
        } else {
            execv(path, argv);
        }
        int e = errno;
        (void)!write(keep, &e, sizeof(e));
        _exit(127);
    }
    err_wr.reset();

    int status;
    if (wait_child(pid, &status) == -1) return -1;
    int e;
    if (read(err_rd.get(), &e, sizeof(e)) == static_cast<ssize_t>(sizeof(e))) {
        errno = e;
        warning(_("unable to run %s"), path);
        return RUN_NOT_STARTED;
    }
    return status;
}
