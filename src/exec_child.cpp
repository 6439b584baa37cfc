/*
 * Everything the front end's children run between fork and exec: the
 * direct child, the monitor-to-be up to the monitor itself, the monitor's
 * command child, the askpass child, and the set-up they share.
 *
 * Invariants:
 *  - Only async-signal-safe calls run here: no allocation, no stdio, no
 *    exception. What would need one (the target's password entry, the
 *    ban's environment, every message text and system error text) was
 *    made before the fork (exec_prepare.cpp).
 *  - The one exception is the policy plugin's init_session hook, which the
 *    plugin contract runs in the process that becomes the command, before
 *    its ids change. It is plugin code and may allocate or print. That is
 *    safe because the front end is single-threaded at every fork (it
 *    starts no thread, and plugins are called from its one thread only)
 *    and never forks from a signal handler, so no lock of the C library
 *    is held and the heap is whole in the child; the child's descriptors
 *    of the event loop are closed and its signals are back at their
 *    defaults before the hook runs.
 *  - The command's ids change in exec_setup alone: group, then
 *    supplementary groups, then user, each call checked, and the result
 *    verified before anything else runs with the new ids. The user ids
 *    change last, after chroot, so that the root directory is changed with
 *    root's rights and the command cannot undo it.
 *  - A command under the execution ban never runs without its filter.
 *  - A command the policy handed over by descriptor (execfd) is executed
 *    through that descriptor and nothing else: no name is resolved again
 *    after the policy matched the file, and closefrom keeps it.
 *  - A command run directly as another user than the caller starts a
 *    session of its own before anything else runs in it, so that it never
 *    holds the caller's controlling terminal; failing that, it does not run.
 */
#include "src/exec_child.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <iterator>
#include <paths.h>
#include <termios.h>
#include <unistd.h>

#include "common/gettext.h"
#include "common/kelo_util.h"
#include "common/trust.h"
#include "common/unique_fd.h"
#include "compat/compat.h"
#include "src/exec_ban.h"
#include "src/exec_monitor.h"
#include "src/signals.h"

/* Messages of the child. */

namespace
{

/* The formats, in the order of child_text; translated before the fork. */
constexpr const char *msgids[] = {
    N_("unable to set effective gid to runas gid %u"),
    N_("unable to set gid to runas gid %u"),
    N_("unable to set supplementary group IDs"),
    N_("unable to set process priority"),
    N_("unable to change root to %s"),
    N_("unable to change to runas uid (%u, %u)"),
    N_("unable to change directory to %s"),
    N_("%s: not an absolute path"),
    N_("unable to ban program execution with %s"),
    N_("unable to ban program execution"),
    N_("%s must be owned by uid %d"),
    N_("%s must be only be writable by owner"),
    N_("%s: not a regular file"),
    N_("unable to set uid to %u"),
    N_("unable to set gid to %u"),
    N_("unable to run %s"),
    "dup2",   /* a system call's name, never translated */
    "setsid", /* likewise */
};
static_assert(std::size(msgids) == static_cast<size_t>(child_text::count), "one format per text");

/* Error numbers whose texts are looked up in advance; Linux has fewer. */
constexpr int max_errno = 134;

/* Filled by prepare_child_texts in the front end; the child only reads them. */
const char *texts[std::size(msgids)];
const char *separator;
const char *error_texts[max_errno];

/* One line of a message, cut short rather than overflowing. */
class message_line
{
  public:
    void put(const char *s)
    {
        while (*s != '\0' && len_ < sizeof(buf_) - 1)
            buf_[len_++] = *s++;
    }
    void put_unsigned(unsigned long long v)
    {
        char digits[24];
        size_t n = 0;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (n > 0 && len_ < sizeof(buf_) - 1)
            buf_[len_++] = digits[--n];
    }
    void put_signed(long long v)
    {
        if (v < 0) put("-");
        put_unsigned(v < 0 ? 0ULL - static_cast<unsigned long long>(v)
                           : static_cast<unsigned long long>(v));
    }
    /* fmt with its %s, %d and %u taken from args; anything else is copied. */
    void format(const char *fmt, va_list args)
    {
        for (const char *cp = fmt; *cp != '\0'; cp++) {
            if (cp[0] == '%' && cp[1] == 's') {
                const char *s = va_arg(args, const char *);
                put(s != nullptr ? s : "(null)");
            } else if (cp[0] == '%' && cp[1] == 'd') {
                put_signed(va_arg(args, int));
            } else if (cp[0] == '%' && cp[1] == 'u') {
                put_unsigned(va_arg(args, unsigned int));
            } else if (cp[0] == '%' && cp[1] == '%') {
                put("%");
            } else {
                const char one[2] = {*cp, '\0'};
                put(one);
                continue;
            }
            cp++;
        }
    }
    void write_out(int fd)
    {
        buf_[len_++] = '\n';
        const char *p = buf_;
        size_t left = len_;
        while (left > 0) {
            const ssize_t n = write(fd, p, left);
            if (n == -1 && errno == EINTR) continue;
            if (n <= 0) return;
            p += n;
            left -= static_cast<size_t>(n);
        }
    }

  private:
    char buf_[1024];
    size_t len_ = 0;
};

/* The system's text for err as prepared, else untranslated. */
const char *error_text(int err)
{
    if (err > 0 && err < max_errno && error_texts[err] != nullptr) return error_texts[err];
    return strerrordesc_np(err);
}

/*
 * How the trust check's refusal of the ban library is told from the child;
 * false when what it says is a system error, which the caller adds.
 */
bool child_untrusted(const trust_report &r)
{
    switch (r.fault) {
    case trust_fault::owner:
        child_warning(false, child_text::root_owner, r.shown, 0);
        return true;
    case trust_fault::writable:
        child_warning(false, child_text::root_mode, r.shown);
        return true;
    case trust_fault::not_regular:
        child_warning(false, child_text::not_regular, r.shown);
        return true;
    case trust_fault::relative:
        child_warning(false, child_text::not_absolute, r.shown);
        return true;
    case trust_fault::not_directory:
        errno = ENOTDIR;
        return false;
    case trust_fault::missing:
        errno = ENOENT;
        return false;
    case trust_fault::link:
    case trust_fault::too_many_links:
        errno = ELOOP;
        return false;
    case trust_fault::none:
    case trust_fault::system:
        break;
    }
    errno = r.err;
    return false;
}

} // namespace

void prepare_child_texts(void)
{
    static bool prepared;
    if (prepared) return;
    for (size_t i = 0; i < std::size(msgids); i++) {
        const bool syscall_name = i == static_cast<size_t>(child_text::dup2) ||
                                  i == static_cast<size_t>(child_text::setsid);
        texts[i] = syscall_name ? msgids[i] : _(msgids[i]);
    }
    /* TRANSLATORS: separates the program name, the message and the system error text */
    separator = U_(": ");
    /* Known numbers only: the text of an unknown one lives in a buffer the next call reuses. */
    for (int err = 1; err < max_errno; err++)
        error_texts[err] = strerrordesc_np(err) != nullptr ? strerror(err) : nullptr;
    prepared = true;
}

void child_warning(bool with_errno, child_text text, ...)
{
    const int serrno = errno;
    const auto i = static_cast<size_t>(text);
    message_line line;
    line.put(getprogname());
    line.put(separator != nullptr ? separator : ": ");
    va_list ap;
    va_start(ap, text);
    line.format(texts[i] != nullptr ? texts[i] : msgids[i], ap);
    va_end(ap);
    if (with_errno) {
        line.put(separator != nullptr ? separator : ": ");
        const char *why = error_text(serrno);
        if (why != nullptr) {
            line.put(why);
        } else {
            line.put("Unknown error ");
            line.put_signed(serrno);
        }
    }
    line.write_out(STDERR_FILENO);
    errno = serrno;
}

/* Signals and descriptors. */

void default_signals(void)
{
    /* Every signal, not only those we handle: ignores inherited from the caller too. */
    struct sigaction dfl = {};
    sigemptyset(&dfl.sa_mask);
    dfl.sa_handler = SIG_DFL;
    for (int signo = 1; signo < NSIG; signo++) {
        if (signo != SIGKILL && signo != SIGSTOP) (void)sigaction(signo, &dfl, nullptr);
    }
}

void restore_signals(void)
{
    default_signals();
    for (struct signal_state *ss = saved_signals; ss->signo != -1; ss++)
        sigaction(ss->signo, &ss->sa, nullptr);
}

void closefrom_except(int lowfd, int keep, int also)
{
    /* The ranges between the kept descriptors go, in order. */
    const int kept[2] = {keep < also ? keep : also, keep < also ? also : keep};
    int from = lowfd;
    for (const int fd : kept) {
        if (fd < from) continue;
        if (fd > from)
            (void)close_range(static_cast<unsigned int>(from), static_cast<unsigned int>(fd - 1),
                              0);
        from = fd + 1;
    }
    closefrom(from);
}

namespace
{

/* Under the execution ban only the slot's address may be executed (exec_ban.cpp). */
int slot_execve(const char *path, char *const argv[], char *const envp[])
{
    const char *slot = exec_slot_path(path);
    return slot != nullptr ? execve(slot, argv, envp) : -1;
}

/* The descriptor's file itself: the empty path in the slot, with AT_EMPTY_PATH. */
int slot_execveat(int fd, char *const argv[], char *const envp[])
{
    const char *slot = exec_slot_path("");
    return slot != nullptr ? execveat(fd, slot, argv, envp, AT_EMPTY_PATH) : -1;
}

/*
 * The shell's vector for a file without #!: "sh", script, then argv from
 * its second entry. Mapped rather than allocated; *size for munmap.
 */
char **shell_argv(const char *script, char *const argv[], size_t *size)
{
    size_t argc = 0;
    while (argv[argc] != nullptr)
        argc++;
    const size_t tail = argc > 0 ? argc : 1; /* old argv[1..argc], or just the null */
    *size = (tail + 2) * sizeof(char *);
    void *mem = mmap(nullptr, *size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return nullptr;
    auto **nargv = static_cast<char **>(mem);
    nargv[0] = const_cast<char *>("sh");
    nargv[1] = const_cast<char *>(script);
    if (argc > 0)
        memcpy(nargv + 2, argv + 1, argc * sizeof(char *));
    else
        nargv[2] = nullptr;
    return nargv;
}

/* "/dev/fd/" and the number, for a descriptor the shell or an interpreter opens. */
void fd_path(int fd, char (&buf)[32])
{
    constexpr char prefix[] = "/dev/fd/";
    memcpy(buf, prefix, sizeof(prefix) - 1);
    char digits[12];
    size_t n = 0;
    auto v = static_cast<unsigned int>(fd);
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    size_t at = sizeof(prefix) - 1;
    while (n > 0)
        buf[at++] = digits[--n];
    buf[at] = '\0';
}

bool closes_on_exec(int fd)
{
    const int flags = fcntl(fd, F_GETFD);
    return flags != -1 && (flags & FD_CLOEXEC) != 0;
}

/* Lets the descriptor survive the exec; false with errno. */
bool keep_across_exec(int fd)
{
    const int flags = fcntl(fd, F_GETFD);
    return flags != -1 &&
           ((flags & FD_CLOEXEC) == 0 || fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) == 0);
}

} // namespace

int my_execve(const char *path, char *const argv[], char *const envp[])
{
    slot_execve(path, argv, envp);
    if (errno != ENOEXEC) return -1;

    /* Not a format the kernel knows: run it as a shell script, as a shell would. */
    size_t size = 0;
    char **nargv = shell_argv(path, argv, &size);
    if (nargv == nullptr) return -1;
    slot_execve(_PATH_BSHELL, nargv, envp);
    const int saved_errno = errno;
    munmap(nargv, size);
    errno = saved_errno;
    return -1;
}

int fd_execve(int fd, char *const argv[], char *const envp[])
{
    slot_execveat(fd, argv, envp);
    /*
     * A #! script is handed to its interpreter as /dev/fd/N, which the
     * kernel refuses (ENOENT) while N closes on exec: the interpreter could
     * not open it. The descriptor is the approved file; the interpreter
     * may have it. A second ENOENT is the interpreter's own (missing).
     */
    if (errno == ENOENT && closes_on_exec(fd)) {
        if (!keep_across_exec(fd)) return -1;
        slot_execveat(fd, argv, envp);
    }
    if (errno != ENOEXEC) return -1;

    /* No format the kernel knows: the shell reads the file through the descriptor. */
    if (!keep_across_exec(fd)) return -1;
    char script[32];
    fd_path(fd, script);
    size_t size = 0;
    char **nargv = shell_argv(script, argv, &size);
    if (nargv == nullptr) return -1;
    const int sh = open(_PATH_BSHELL, O_PATH | O_CLOEXEC);
    if (sh != -1) slot_execveat(sh, nargv, envp);
    const int saved_errno = errno;
    if (sh != -1) close(sh);
    munmap(nargv, size);
    errno = saved_errno;
    return -1;
}

bool by_descriptor(const struct command_details *d)
{
    return d->execfd > STDERR_FILENO;
}

int exec_command(const struct command_details *d, char *const envp[])
{
    if (by_descriptor(d)) return fd_execve(d->execfd, d->argv, envp);
    return my_execve(d->command, d->argv, envp);
}

/* The set-up of the command's process. */

namespace
{

/*
 * Checks that the kernel now holds the ids we asked for. A set-up that
 * "succeeded" but left the process with other ids (a saved root uid, a
 * real id that did not change) must not go on to run the command.
 */
bool ids_in_effect(const struct command_details *d)
{
    uid_t ruid = 0, euid = 0, suid = 0;
    gid_t rgid = 0, egid = 0, sgid = 0;
    if (getresuid(&ruid, &euid, &suid) == -1 || getresgid(&rgid, &egid, &sgid) == -1) return false;
    if (ruid != static_cast<uid_t>(d->uid) || euid != static_cast<uid_t>(d->euid)) return false;
    /* Root may stay in the saved id only when root was asked for. */
    if (suid == 0 && d->uid != 0 && d->euid != 0) return false;
    if ((d->flags & DETAIL_SET_GID) && rgid != static_cast<gid_t>(d->gid)) return false;
    if ((d->flags & (DETAIL_SET_GID | DETAIL_SET_EGID)) == DETAIL_SET_EGID &&
        egid != static_cast<gid_t>(d->egid))
        return false;
    return true;
}

/* Room for the groups compared below; a caller with more is simply not matched. */
constexpr int max_compared_groups = 1024;

/* The process holds exactly the caller's ids and groups now. */
bool has_callers_credentials()
{
    uid_t ruid = 0, euid = 0, suid = 0;
    gid_t rgid = 0, egid = 0, sgid = 0;
    if (getresuid(&ruid, &euid, &suid) == -1 || getresgid(&rgid, &egid, &sgid) == -1) return false;
    const auto uid = static_cast<uid_t>(user_details.uid);
    const auto gid = static_cast<gid_t>(user_details.gid);
    if (ruid != uid || euid != uid || suid != uid || rgid != gid || egid != gid || sgid != gid)
        return false;
    gid_t groups[max_compared_groups];
    const int n = getgroups(max_compared_groups, groups);
    if (n != user_details.ngroups) return false;
    for (int i = 0; i < n; i++) {
        bool found = false;
        for (int j = 0; j < n && !found; j++)
            found = groups[i] == user_details.groups[j];
        if (!found) return false;
    }
    return true;
}

/*
 * The kernel half of the ban is a system-call filter this process installs
 * on itself (exec_ban.cpp): it holds whatever the loader makes of the
 * command. The preload library is loaded as well, into a command that may
 * run with root's rights, so it must be a file only root could have put
 * there, looked up below the command's root directory as the loader will;
 * one that is missing or could have been replaced refuses the command,
 * rather than run it without what the policy promised.
 */
bool disable_execute(const struct child_plan *plan)
{
    const char *lib = plan->ban_library;
    trust_report r;
    if (!trust_open_file(lib, r)) {
        if (child_untrusted(r)) {
            child_warning(false, child_text::ban_with, lib);
            errno = EACCES;
        } else {
            child_warning(true, child_text::ban_with, lib);
        }
        return false;
    }
    if (!install_exec_filter(by_descriptor(plan->details))) {
        child_warning(true, child_text::ban);
        return false;
    }
    return true;
}

/* The set-up steps between the session and the user ids; false after a warning. */
bool set_groups_and_process(const struct command_details *d)
{
    if (d->flags & DETAIL_SET_EGID) {
        if (setregid(static_cast<gid_t>(-1), static_cast<gid_t>(d->egid)) == -1) {
            child_warning(true, child_text::set_egid, static_cast<unsigned int>(d->egid));
            return false;
        }
    }
    if (d->flags & DETAIL_SET_GID) {
        if (setgid(static_cast<gid_t>(d->gid)) == -1) {
            child_warning(true, child_text::set_gid, static_cast<unsigned int>(d->gid));
            return false;
        }
    }
    if (!(d->flags & DETAIL_PRESERVE_GROUPS) && d->ngroups >= 0) {
        if (kelo_setgroups(d->ngroups, d->groups) < 0) {
            child_warning(true, child_text::set_groups);
            return false;
        }
    }
    if (d->flags & DETAIL_SET_PRIORITY) {
        if (setpriority(PRIO_PROCESS, 0, d->priority) == -1) {
            child_warning(true, child_text::set_priority);
            return false;
        }
    }
    if (d->flags & DETAIL_SET_UMASK) umask(static_cast<mode_t>(d->umask));
    if (d->chroot != nullptr) {
        if (chroot(d->chroot) == -1 || chdir("/") == -1) {
            child_warning(true, child_text::change_root, d->chroot);
            return false;
        }
    }
    return true;
}

bool set_user(const struct command_details *d)
{
    const auto uid = static_cast<unsigned int>(d->uid), euid = static_cast<unsigned int>(d->euid);
    if (setreuid(static_cast<uid_t>(d->uid), static_cast<uid_t>(d->euid)) == -1) {
        child_warning(true, child_text::change_uid, uid, euid);
        return false;
    }
    if (!ids_in_effect(d)) {
        errno = EPERM;
        child_warning(true, child_text::change_uid, uid, euid);
        return false;
    }
    return true;
}

} // namespace

bool exec_setup(const struct child_plan *plan)
{
    const struct command_details *d = plan->details;
    /*
     * The caller reports errno to the plugins' close: a refusal must not
     * read as "exited with status 0". The plugin's own errno is kept.
     */
    errno = 0;
    if (policy_init_session(plan->runas_pw) != 1) {
        if (errno == 0) errno = EPERM;
        return false;
    }
    if (!set_groups_and_process(d)) return false;
    if ((d->flags & DETAIL_NOEXEC) && !disable_execute(plan)) return false;
    if (!set_user(d)) return false;

    /* Those of every command come back later, in the process that executes it. */
    if (has_callers_credentials()) {
        for (const auto &l : plan->limits) {
            if (l.saved && !l.every_command) (void)setrlimit(l.resource, &l.caller);
        }
    }

    if (d->cwd != nullptr) {
        const bool same_dir = d->chroot == nullptr && user_details.cwd != nullptr &&
                              strcmp(user_details.cwd, d->cwd) == 0;
        if (!same_dir && chdir(d->cwd) == -1) {
            child_warning(true, child_text::change_dir, d->cwd);
            return false;
        }
    }
    return true;
}

void hand_back_limits(const struct child_plan *plan)
{
    for (const auto &l : plan->limits) {
        struct rlimit now;
        if (!l.saved || !l.every_command || getrlimit(l.resource, &now) != 0) continue;
        if (now.rlim_cur == l.lifted.rlim_cur && now.rlim_max == l.lifted.rlim_max)
            (void)setrlimit(l.resource, &l.caller);
    }
}

/* The children. */

namespace
{

/* The end of a fork that is not this child's, and the signal pipe, which a handler may write. */
void leave_front_end(int front_end, int backchannel)
{
    close(front_end);
    close(signal_pipe[0]);
    close(signal_pipe[1]);
    (void)set_cloexec(backchannel, true);
}

[[noreturn]] void report_failure(int backchannel)
{
    const struct command_status cstat = {CS_ERRNO, errno};
    while (send(backchannel, &cstat, sizeof(cstat), MSG_NOSIGNAL) == -1 && errno == EINTR) {
    }
    _exit(1);
}

/* A descriptor the command must get as target; dup2 onto itself would keep close-on-exec. */
bool move_fd(int from, int to)
{
    if (from == to) return fcntl(to, F_SETFD, 0) == 0;
    return dup2(from, to) == to;
}

} // namespace

void exec_cmnd(const struct child_plan *plan, int backchannel, int front_end)
{
    leave_front_end(front_end, backchannel);
    restore_signals();
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    if (runs_as_another_user(plan->details) && setsid() == -1) {
        child_warning(true, child_text::setsid);
        report_failure(backchannel);
    }
    if (exec_setup(plan)) {
        const struct command_details *d = plan->details;
        /*
         * The back channel is close-on-exec and must survive until then:
         * it is how an execution failure reaches the front end. So must
         * the approved file's descriptor: it is what is executed.
         */
        if (d->closefrom >= 0) closefrom_except(d->closefrom, backchannel, d->execfd);
        hand_back_limits(plan);
        exec_command(d, plan->envp);
    }
    report_failure(backchannel);
}

void exec_monitor_child(const struct child_plan *plan, int backchannel, int front_end,
                        const int relay_ends[3])
{
    leave_front_end(front_end, backchannel);
    if (exec_setup(plan)) {
        for (int i = 0; i < 3; i++) {
            if (relay_ends[i] != -1) close(relay_ends[i]);
        }
        /* From here on this process is the monitor, a copy of the front end that never execs. */
        errno = exec_monitor(plan, backchannel);
    }
    report_failure(backchannel);
}

void exec_monitored(const struct monitored_command *cmd)
{
    const pid_t self = getpid();
    for (const int fd : cmd->monitor_fds) {
        if (fd != -1) close(fd);
    }
    restore_signals();
    (void)setpgid(0, self);

    if (!move_fd(cmd->stdio[0], STDIN_FILENO) || !move_fd(cmd->stdio[1], STDOUT_FILENO) ||
        !move_fd(cmd->stdio[2], STDERR_FILENO)) {
        /* No exit handlers of the front end may run in this copy of it. */
        child_warning(true, child_text::dup2);
        _exit(1);
    }

    /*
     * The monitor hands us the pseudo-terminal's foreground right after the
     * fork and then closes its end of the hand-over pipe; a monitor that is
     * gone closes it too. A wait on a descriptor, not on the terminal's
     * state, so it costs nothing however long the monitor takes.
     */
    if (cmd->handover != -1) {
        char byte;
        while (read(cmd->handover, &byte, 1) == -1 && errno == EINTR) {
        }
        close(cmd->handover);
    }

    if (cmd->slave > STDERR_FILENO) close(cmd->slave);
    for (const int fd : cmd->stdio) {
        if (fd > STDERR_FILENO && fd != cmd->slave) close(fd);
    }

    const struct command_details *d = cmd->plan->details;
    /*
     * The error pipe closes itself on exec; before that it must report a
     * failure. The approved file's descriptor is what is executed.
     */
    if (d->closefrom >= 0) closefrom_except(d->closefrom, cmd->errpipe, d->execfd);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    hand_back_limits(cmd->plan);
    exec_command(d, cmd->plan->envp);

    const struct command_status cstat = {CS_ERRNO, errno};
    (void)!write(cmd->errpipe, &cstat, sizeof(cstat));
    _exit(1);
}

void exec_askpass(const char *askpass, const char *prompt, int pipe_out)
{
    default_signals();
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    if (dup2(pipe_out, STDOUT_FILENO) == -1) {
        child_warning(true, child_text::dup2);
        _exit(255);
    }
    const auto uid = static_cast<uid_t>(user_details.uid);
    const auto gid = static_cast<gid_t>(user_details.gid);
    if (setuid(0) == -1) {
        child_warning(true, child_text::uid_to, 0U);
        _exit(255);
    }
    if (setgid(gid) == -1) {
        child_warning(true, child_text::gid_to, static_cast<unsigned int>(gid));
        _exit(255);
    }
    if (setgroups(static_cast<size_t>(user_details.ngroups > 0 ? user_details.ngroups : 0),
                  user_details.groups) == -1) {
        child_warning(true, child_text::set_groups);
        _exit(255);
    }
    if (setuid(uid) == -1) {
        child_warning(true, child_text::uid_to, static_cast<unsigned int>(uid));
        _exit(255);
    }
    /* The switch must be complete and irreversible. */
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    if (getresuid(&ruid, &euid, &suid) == -1 || ruid != uid || euid != uid || suid != uid ||
        getresgid(&rgid, &egid, &sgid) == -1 || rgid != gid || egid != gid || sgid != gid ||
        (uid != 0 && setuid(0) != -1)) {
        child_warning(false, child_text::uid_to, static_cast<unsigned int>(uid));
        _exit(255);
    }
    closefrom(STDERR_FILENO + 1);

    char *argv[3] = {const_cast<char *>(askpass), const_cast<char *>(prompt), nullptr};
    execve(askpass, argv, environ);
    child_warning(true, child_text::run, askpass);
    _exit(255);
}
