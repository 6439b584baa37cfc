/*
 * Choosing the editor and running it (or any other child).
 *
 * The editor runs as root on the copy, so the caller's choice ("VISUAL",
 * "EDITOR") is taken only when the policy allows it ("env_editor") or when
 * it is the very file of one of the editors the policy lists ("editor").
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/alloc.h"
#include "common/gettext.h"
#include "common/kelo_error.h"
#include "plugins/keloers/lang/defaults.h"
#include "plugins/keloers/lang/find_path.h"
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

/* The listed editor that is the user's own (same name and file), with its arguments. */
const char *allowed_user_editor(const char *user_editor, const char **args)
{
    struct stat user_sb;
    if (stat(user_editor, &user_sb) != 0) error(1, _("unable to stat editor (%s)"), user_editor);
    if (strchr(user_editor, '/') == nullptr) return nullptr;

    char *list = estrdup(def_str(I_EDITOR));
    char *cursor = list;
    for (char *elem; (elem = next_element(&cursor)) != nullptr;) {
        char *elem_args = get_args(elem);
        if (strchr(elem, '/') == nullptr) continue;
        struct stat sb;
        if (strcmp(base_name(elem), base_name(user_editor)) == 0 && stat(elem, &sb) == 0 &&
            S_ISREG(sb.st_mode) && (sb.st_mode & 0111) != 0 && sb.st_dev == user_sb.st_dev &&
            sb.st_ino == user_sb.st_ino) {
            *args = elem_args;
            return user_editor;
        }
    }
    return nullptr;
}

/* The first listed editor that exists, with its arguments, or null. */
const char *first_listed_editor(const char **args)
{
    char *list = estrdup(def_str(I_EDITOR));
    char *cursor = list;
    for (char *elem; (elem = next_element(&cursor)) != nullptr;) {
        char *elem_args = get_args(elem);
        if (kelo_goodpath(elem, nullptr) != nullptr) {
            *args = elem_args;
            return elem;
        }
    }
    efree(list);
    return nullptr;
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

const char *get_editor(const char **args)
{
    const char *editor = nullptr;
    const char *choice_args = nullptr;

    const char *choice = getenv("VISUAL");
    if (choice == nullptr || *choice == '\0') choice = getenv("EDITOR");
    if (choice != nullptr && *choice != '\0') {
        char *copy = estrdup(choice);
        choice_args = get_args(copy);
        const char *found = nullptr;
        if (find_path(copy, &found, nullptr, getenv("PATH"), false) == LOOKUP_FOUND) {
            editor = estrdup(found);
        } else if (def_flag(I_ENV_EDITOR)) {
            errorx(1, _("specified editor (%s) doesn't exist"), copy);
        }
    }

    *args = nullptr;
    if (editor != nullptr) {
        if (def_flag(I_ENV_EDITOR)) {
            *args = choice_args;
            return editor;
        }
        const char *allowed = allowed_user_editor(editor, args);
        if (allowed != nullptr) return allowed;
    }
    const char *listed = first_listed_editor(args);
    if (listed == nullptr) errorx(1, _("no editor found (editor path = %s)"), def_str(I_EDITOR));
    return listed;
}

int run_command(const char *path, char *const argv[])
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
        if (keep > 3) (void)close_range(3, static_cast<unsigned>(keep) - 1, 0);
        (void)close_range(static_cast<unsigned>(keep) + 1, ~0U, 0);
        restore_open_files_limit();
        execv(path, argv);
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
    }
    if (!WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}
