/*
 * The code that runs in a child of the front end between fork and exec
 * (exec_child.cpp), and what the front end prepares for it before the fork
 * (exec_prepare.cpp).
 *
 * The rule for the child: only async-signal-safe calls, no allocation, no
 * stdio, no exception; a look-up, an allocation or a translation the child
 * would need is made before the fork and handed over in a child_plan or
 * the prepared texts. The one exception is the policy plugin's
 * init_session hook, which the plugin contract runs in the process that
 * becomes the command (see exec_setup).
 *
 * Where the front end changes identities, each place named once:
 *  - exec_setup (exec_child.cpp): the command's real, effective and saved
 *    ids and its groups, for good, in the direct child or the monitor;
 *  - exec_askpass (exec_child.cpp): the caller's ids for the askpass
 *    program, for good, in its child;
 *  - kelo_edit.cpp: kelo_edit's setuid(0), and switch_user, become_user
 *    and become_root, which change the effective ids and groups only, to
 *    open the real files as the target and the copies as the caller.
 */
#ifndef KELO_EXEC_CHILD_H
#define KELO_EXEC_CHILD_H

#include <sys/resource.h>
#include <sys/types.h>
#include <cerrno>
#include <csignal>
#include <pwd.h>
#include <unistd.h>

#include "src/kelo.h"

/* A limit the front end lifted at start-up, and the caller's value of it. */
struct caller_limit {
    int resource;
    rlim_t floor; /* the lowest soft value left as it is */
    /*
     * Handed back to every command right before it is executed (unless its
     * session set-up changed the limit since); otherwise only to one run
     * with exactly the caller's credentials.
     */
    bool every_command;
    bool saved;
    struct rlimit caller;
    struct rlimit lifted; /* what the front end set, or the caller's when it set nothing */
};

/* How many limits the front end lifts at start-up (exec_prepare.cpp). */
constexpr size_t lifted_limit_count = 6;

/*
 * Everything the child of a command needs, made before the fork by
 * prepare_child; what it allocated goes with it.
 */
struct child_plan {
    const struct command_details *details = nullptr;
    /* The target's password-database entry for the policy's session; may be null. */
    struct passwd *runas_pw = nullptr;
    /* The command's environment: the ban's preload entry added when it applies. */
    char *const *envp = nullptr;
    /* Under the ban: the library preloaded, checked in the child once its root is set. */
    const char *ban_library = nullptr;
    /* Handed back when the command runs with exactly the caller's credentials. */
    struct caller_limit limits[lifted_limit_count] = {};

    child_plan() = default;
    ~child_plan();
    child_plan(const child_plan &) = delete;
    child_plan &operator=(const child_plan &) = delete;
};

/* In the front end, before the fork of the command's process. */
void prepare_child(const struct command_details *details, struct child_plan *plan);

/* The ban's preload library: the policy's, else the configuration's, else the installed one. */
const char *noexec_library(const struct command_details *details);
/* envp without LD_PRELOAD entries, plus one that preloads lib. */
char **preload_environment(char *const envp[], const char *lib);

/*
 * Translates every message the child may print and looks up every system
 * error text, once per process. Called by prepare_child, and before any
 * other fork whose child reports through child_warning.
 */
void prepare_child_texts(void);

/* The child's messages, by what went wrong. */
enum class child_text {
    set_egid,     /* %u */
    set_gid,      /* %u */
    set_groups,   /* */
    set_priority, /* */
    change_root,  /* %s */
    change_uid,   /* %u, %u */
    change_dir,   /* %s */
    not_absolute, /* %s */
    ban_with,     /* %s */
    ban,          /* */
    root_owner,   /* %s */
    root_mode,    /* %s */
    not_regular,  /* %s */
    uid_to,       /* %u */
    gid_to,       /* %u */
    run,          /* %s */
    dup2,         /* */
    setsid,       /* */
    count
};

/*
 * The warning and warningx of a child: the same line on standard error,
 * written at once with one write. The arguments are those of the text's
 * format (%s, %d and %u only). errno is kept. Async-signal-safe.
 */
void child_warning(bool with_errno, child_text text, ...);

/*
 * Applies the plan's details to the calling process, in the order the
 * design fixes; true on success, false after the first failure (with a
 * warning, except for a refusal by the policy's session hook) and errno
 * set. Runs in the direct child or in the monitor.
 */
bool exec_setup(const struct child_plan *plan);

/*
 * Forks with every signal blocked, so that no handler of the front end
 * runs in the child, which calls in_child (it never returns). Returns the
 * child's pid, or -1 with errno; the caller's mask is back either way.
 */
template <class F> pid_t fork_blocked(F &&in_child)
{
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    const pid_t pid = fork();
    if (pid == 0) in_child();
    const int fork_errno = errno;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    errno = fork_errno;
    return pid;
}

/*
 * Whether the command runs as someone other than the caller: its real or
 * effective user id is not the caller's. Root running a command as root,
 * or a caller as itself, is not.
 */
inline bool runs_as_another_user(const struct command_details *d)
{
    return d->uid != user_details.uid || d->euid != user_details.uid;
}

/*
 * The direct child, from the fork on: never returns. An execution failure
 * is reported on backchannel as CS_ERRNO. Entered with every signal
 * blocked; the command starts with default dispositions and an empty mask.
 * A command run as another user starts a session of its own, so that it
 * has no controlling terminal: the caller's would let it push input into
 * the caller's shell (TIOCSTI) or keep the terminal after kelo has gone.
 */
[[noreturn]] void exec_cmnd(const struct child_plan *plan, int backchannel, int front_end);

/*
 * The monitor-to-be, from the fork on: closes the front end's ends
 * (front_end, the signal pipe, and the relay pipe ends in relay_ends, -1
 * for none), applies the plan and becomes the monitor; a failure before
 * the monitor runs is reported on backchannel as CS_ERRNO.
 */
[[noreturn]] void exec_monitor_child(const struct child_plan *plan, int backchannel, int front_end,
                                     const int relay_ends[3]);

/* The command's side of the monitor's fork. */
struct monitored_command {
    const struct child_plan *plan;
    /* What becomes the command's descriptors 0, 1 and 2. */
    int stdio[3];
    /* The pseudo-terminal slave, or -1. */
    int slave;
    /*
     * -1, or the read end of a pipe whose end of file says the monitor has
     * handed over the slave's foreground (or is gone): read before executing.
     */
    int handover;
    /* The monitor's descriptors the command must not keep, -1 for none. */
    int monitor_fds[5];
    /* Write end of the error pipe: close-on-exec, it reports a failed execution. */
    int errpipe;
};

/*
 * The monitor's command child, from the fork on: never returns. Entered
 * with every signal blocked, like exec_cmnd.
 */
[[noreturn]] void exec_monitored(const struct monitored_command *cmd);

/*
 * The askpass child, from the fork on: entered with every signal blocked
 * (fork_blocked), it sets every disposition to its default and unblocks
 * them, takes the caller's group, groups and user, checked, then runs the
 * program with its standard output on pipe_out. The program is the
 * caller's helper, not the command: none of the caller's ignores reaches it.
 */
[[noreturn]] void exec_askpass(const char *askpass, const char *prompt, int pipe_out);

/*
 * Right before the command is executed: the caller's own values of the
 * limits kelo raised only for itself (descriptors, memory), where the
 * command's session set-up left them as kelo set them. Async-signal-safe.
 */
void hand_back_limits(const struct child_plan *plan);

/* Every signal at its default action (those that can be caught or ignored). */
void default_signals(void);
/* Dispositions of the command: every signal at its default, but for saved_signals. */
void restore_signals(void);

/*
 * Closes every descriptor from lowfd up except keep and also (-1 for
 * none), so that a close-on-exec channel that reports an execution
 * failure, and the descriptor of the command itself, survive the policy's
 * closefrom.
 */
void closefrom_except(int lowfd, int keep, int also = -1);

/*
 * Executes path, falling back to the shell for files the kernel cannot
 * execute; returns -1 with errno when both failed.
 */
int my_execve(const char *path, char *const argv[], char *const envp[]);

/*
 * Executes the file open on fd (execveat with AT_EMPTY_PATH), which stays
 * open for a #! script's interpreter to read as /dev/fd/N, and falls back
 * to the shell on /dev/fd/N for files the kernel cannot execute; returns
 * -1 with errno when that failed.
 */
int fd_execve(int fd, char *const argv[], char *const envp[]);

/*
 * Whether the command is executed by the policy's descriptor: only one
 * above 2 counts (0 to 2 are never the policy's, and a record made
 * without command_info_to_details holds 0 there).
 */
bool by_descriptor(const struct command_details *d);

/*
 * The command of the details with its argv: by the policy's descriptor
 * when it handed one over, else by name. Returns only on failure.
 */
int exec_command(const struct command_details *d, char *const envp[]);

#endif
