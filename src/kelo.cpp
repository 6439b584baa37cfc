/*
 * kelo's entry point: make the inherited process state safe, describe the
 * caller, parse the command line, load the plugins, and perform exactly one
 * action; for an approved command, run it and hand the outcome to every
 * plugin's close entry point.
 *
 * Invariants this file keeps:
 *  - nothing is read from the caller (files, plugins, terminal) before the
 *    standard descriptors 0-2 are known to be open, so that no file we open
 *    can take the place of standard error;
 *  - the caller's signal mask is discarded and core dumps are off until the
 *    command is about to run; the limits that could cut a write off in the
 *    middle are lifted, and of the caller's ignored signals the command
 *    gets back only those nohup and shells rely on (exec_prepare.cpp and
 *    signals.cpp say which);
 *  - plugin entry points are called only through the wrappers below, which
 *    check every optional entry before calling it;
 *  - close entry points are called once, by run_command, policy plugin first;
 *  - no failure leaves the user's terminal raw: the front end is built
 *    without exceptions, its allocations go through the allocator, which
 *    ends the program through errorx and so through cleanup, and so do a
 *    failing operator new (the new handler) and whatever would call
 *    std::terminate (the terminate handler).
 */
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <grp.h>
#include <new>
#include <paths.h>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/alloc.h"
#include "compat/compat.h"
#include "common/gettext.h"
#include "src/kelo.h"
#include "src/exec_pty.h"
#include "src/signals.h"
#include "src/kelo_conf.h"
#include "common/kelo_config.h"
#include "common/kelo_error.h"
#include "common/kelo_util.h"
#include "common/list.h"
#include "common/unique_fd.h"
#include "src/parse_args.h"

/* Who is calling, filled once at start-up (get_user_info); the vectors point into it. */
struct user_details user_details;
/* The -D level; 0 traces nothing. */
int debug_level;
/* The -U, -u and -g arguments as parse_args found them; null when not given. */
const char *list_user, *runas_user, *runas_group;
/* The prompting bits of -S and -A (PROMPT_STDIN, PROMPT_ASKPASS) for every prompt. */
int tgetpass_flags;
/* The one policy plugin, and the I/O plugins still taking part, in configuration order. */
struct plugin_container policy_plugin;
struct plugin_container_list io_plugins;

namespace
{

/* The caller's core-file limit, set back just before the command runs. */
struct rlimit corelimit;

/* Room of the user-information vector; 11 entries are used at most. */
constexpr int USER_INFO_MAX = 32;

/* Start-up steps. */

/*
 * Whether descriptor fd is one the C library put in place of one the
 * caller had closed. For a set-user-id program it fills each of 0 to 2
 * that is closed before anything runs, so that no file opened later takes
 * its number: with /dev/full for writing in place of 0, /dev/null for
 * reading in place of 1, /dev/null for both in place of 2, each the wrong
 * way round on purpose. The command would get them so and fail to read or
 * write; it is to get what kelo gives for a closed descriptor. They are
 * told apart from what a caller hands over by O_NOFOLLOW, which the
 * library opens them with and no redirection of a shell uses.
 */
bool libc_filler(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    struct stat sb;
    if (flags == -1 || (flags & O_NOFOLLOW) == 0 || fstat(fd, &sb) != 0 || !S_ISCHR(sb.st_mode))
        return false;
    return sb.st_rdev == makedev(1, 3) || sb.st_rdev == makedev(1, 7);
}

/*
 * Every standard descriptor the caller closed becomes /dev/null, open for
 * reading and writing; the caller's others stay as they were.
 */
void fix_fds()
{
    bool closed[3];
    bool any = false;
    for (int fd = 0; fd < 3; fd++) {
        closed[fd] = fcntl(fd, F_GETFL) == -1 || libc_filler(fd);
        any = any || closed[fd];
    }
    if (!any) return;
    /* Inheritable: it may itself become one of the standard descriptors. */
    int devnull = open(_PATH_DEVNULL, O_RDWR); // NOLINT(android-cloexec-open)
    if (devnull == -1) error(1, _("unable to open %s"), _PATH_DEVNULL);
    for (int fd = 0; fd < 3; fd++) {
        if (closed[fd] && fd != devnull && dup2(devnull, fd) == -1) error(1, "dup2");
    }
    if (devnull > 2) close(devnull);
}

void disable_coredumps()
{
    /* The process holds the caller's secrets and root's data from here on. */
    if (getrlimit(RLIMIT_CORE, &corelimit) == 0) {
        struct rlimit rl = corelimit;
        rl.rlim_cur = 0;
        (void)setrlimit(RLIMIT_CORE, &rl);
    }
}

/*
 * The caller's TZ would date root's records (the logfile, the mail) in a
 * zone of her choosing. The plugins still see her environment as it came,
 * in a copy of its array that unsetenv() cannot shift; kelo's own clock
 * reads the host's zone.
 */
char **host_zone_only(char **envp)
{
    static std::vector<char *> callers;
    size_t n = 0;
    while (envp[n] != nullptr)
        n++;
    callers.assign(envp, envp + n + 1);
    if (unsetenv("TZ") != 0) error(1, "unsetenv");
    tzset();
    return callers.data();
}

void unblock_signals()
{
    sigset_t mask;
    sigemptyset(&mask);
    if (sigprocmask(SIG_SETMASK, &mask, nullptr) != 0) error(1, "sigprocmask");
}

/* The controlling terminal's device, as the kernel has it; 0 for none. */
dev_t controlling_terminal()
{
    char stat[1024];
    const unique_fd fd = open_fd("/proc/self/stat", O_RDONLY);
    const ssize_t n = fd ? read(fd.get(), stat, sizeof(stat) - 1) : -1;
    if (n <= 0) return 0;
    stat[n] = '\0';
    /* After the command name, which may hold anything: state, ppid, pgrp, session, tty_nr. */
    const char *after = strrchr(stat, ')');
    unsigned int tty_nr = 0;
    if (after == nullptr || sscanf(after + 1, " %*c %*d %*d %*d %u", &tty_nr) != 1) return 0;
    return makedev((tty_nr >> 8) & 0xfff, (tty_nr & 0xff) | ((tty_nr >> 12) & 0xfff00));
}

/* The name under /dev of the character device dev: /dev/pts first, then /dev itself. */
std::string device_name(dev_t dev)
{
    for (const char *dir : {"/dev/pts/", "/dev/"}) {
        DIR *d = opendir(dir);
        if (d == nullptr) continue;
        std::string found;
        while (const struct dirent *e = readdir(d)) {
            const std::string path = std::string(dir) + e->d_name;
            struct stat sb;
            if (e->d_name[0] != '.' && lstat(path.c_str(), &sb) == 0 && S_ISCHR(sb.st_mode) &&
                sb.st_rdev == dev) {
                found = path;
                break;
            }
        }
        closedir(d);
        if (!found.empty()) return found;
    }
    return "";
}

/*
 * The caller's terminal, for the policy and its log: the controlling
 * terminal, whatever descriptors 0 to 2 point at (a caller on pts/0 may
 * hand us pts/1 as input); the first of 0 to 2 that is a terminal only
 * when there is no controlling terminal, or it has no name here.
 */
std::string callers_terminal()
{
    if (const dev_t ctty = controlling_terminal(); ctty != 0) {
        const unsigned int major_nr = major(ctty);
        if (major_nr >= 136 && major_nr <= 143) {
            /* A pseudo-terminal: its number says its name, which must be that device. */
            const std::string pts =
                "/dev/pts/" + std::to_string((major_nr - 136) * 256 + minor(ctty));
            struct stat sb;
            if (stat(pts.c_str(), &sb) == 0 && S_ISCHR(sb.st_mode) && sb.st_rdev == ctty)
                return pts;
        }
        if (std::string name = device_name(ctty); !name.empty()) return name;
    }
    for (int fd = 0; fd < 3; fd++) {
        if (const char *tty = ttyname(fd); tty != nullptr) return tty;
    }
    return "";
}

char *entry_or_die(const char *key, const char *value)
{
    char *entry = fmt_string(key, value);
    if (entry == nullptr) errorx(1, _("unable to allocate memory"));
    return entry;
}

} // namespace

/* User information. */

int fill_group_list(struct user_details *ud)
{
    long maxgroups = sysconf(_SC_NGROUPS_MAX);
    if (maxgroups < 0) maxgroups = 16;
    int ngroups = static_cast<int>(maxgroups > INT_MAX / 4 ? INT_MAX / 4 : maxgroups);
    gid_t *groups = nullptr;
    int rval = -1;
    for (int tries = 0; tries < 10 && rval == -1; tries++) {
        if (ngroups > INT_MAX / 2) break;
        ngroups *= 2;
        efree(groups);
        groups = static_cast<gid_t *>(emalloc2(static_cast<size_t>(ngroups), sizeof(gid_t)));
        rval = getgrouplist(ud->username, static_cast<gid_t>(ud->gid), groups, &ngroups);
    }
    if (rval == -1) {
        efree(groups);
        groups = nullptr;
        ngroups = 0;
    }
    ud->groups = groups;
    ud->ngroups = ngroups;
    return rval;
}

char *get_user_groups(struct user_details *ud)
{
    ud->groups = nullptr;
    ud->ngroups = getgroups(0, nullptr);
    if (ud->ngroups > 0) {
        ud->groups =
            static_cast<gid_t *>(emalloc2(static_cast<size_t>(ud->ngroups), sizeof(gid_t)));
        int n = getgroups(ud->ngroups, ud->groups);
        if (n < 0) {
            efree(ud->groups);
            ud->groups = nullptr;
        } else {
            ud->ngroups = n;
        }
    }
    if (ud->groups == nullptr && fill_group_list(ud) == -1)
        error(1, _("unable to get group vector"));

    /* "groups=" and up to 20 digits plus a separator per group. */
    size_t size = 7 + 21 * static_cast<size_t>(ud->ngroups) + 1;
    char *gid_list = static_cast<char *>(emalloc(size));
    size_t len = static_cast<size_t>(snprintf(gid_list, size, "groups="));
    for (int i = 0; i < ud->ngroups; i++) {
        len += static_cast<size_t>(snprintf(gid_list + len, size - len, "%s%u", i ? "," : "",
                                            static_cast<unsigned int>(ud->groups[i])));
    }
    return gid_list;
}

char **get_user_info(struct user_details *ud)
{
    char **info = static_cast<char **>(emalloc2(USER_INFO_MAX, sizeof(char *)));
    int i = 0;

    ud->uid = static_cast<int32_t>(getuid());
    ud->euid = static_cast<int32_t>(geteuid());
    ud->gid = static_cast<int32_t>(getgid());
    ud->egid = static_cast<int32_t>(getegid());

    struct passwd *pw = getpwuid(static_cast<uid_t>(ud->uid));
    if (pw == nullptr)
        errorx(1, _("unknown uid %u: who are you?"), static_cast<unsigned int>(ud->uid));

    info[i] = entry_or_die("user", pw->pw_name);
    ud->username = info[i] + sizeof("user=") - 1;
    i++;

    /* The shell the caller asks for; the policy decides whether it runs. */
    const char *shell = getenv("SHELL");
    if (shell == nullptr || *shell == '\0') shell = pw->pw_shell;
    if (shell == nullptr || *shell == '\0') shell = _PATH_BSHELL;
    ud->shell = estrdup(shell);

    easprintf(&info[i++], "uid=%u", static_cast<unsigned int>(ud->uid));
    easprintf(&info[i++], "euid=%u", static_cast<unsigned int>(ud->euid));
    easprintf(&info[i++], "gid=%u", static_cast<unsigned int>(ud->gid));
    easprintf(&info[i++], "egid=%u", static_cast<unsigned int>(ud->egid));

    info[i++] = get_user_groups(ud);

    /*
     * However long the name of the directory (past PATH_MAX too: the C
     * library then finds it by walking up): the log and the policy see it
     * whole. Only a directory that has no name any more is left out.
     */
    if (char *cwd = getcwd(nullptr, 0); cwd != nullptr) {
        info[i] = entry_or_die("cwd", cwd);
        free(cwd);
        ud->cwd = info[i] + sizeof("cwd=") - 1;
        i++;
    }

    if (const std::string tty = callers_terminal(); !tty.empty()) {
        info[i] = entry_or_die("tty", tty.c_str());
        ud->tty = info[i] + sizeof("tty=") - 1;
        i++;
    }

    char host[64];
    if (gethostname(host, sizeof(host)) == 0)
        host[sizeof(host) - 1] = '\0';
    else
        snprintf(host, sizeof(host), "localhost");
    info[i] = entry_or_die("host", host);
    ud->host = info[i] + sizeof("host=") - 1;
    i++;

    get_ttysize(&ud->ts_lines, &ud->ts_cols);
    easprintf(&info[i++], "lines=%d", ud->ts_lines);
    easprintf(&info[i++], "cols=%d", ud->ts_cols);

    info[i] = nullptr;
    return info;
}

/*
 * Debug trace: never translated, the program name never taken as a format.
 * One write per line, so that a child's messages cannot cut into it.
 */
void kelo_debug(int level, const char *fmt, ...)
{
    if (level > debug_level) return;
    char *msg;
    va_list ap;
    va_start(ap, fmt);
    evasprintf(&msg, fmt, ap);
    va_end(ap);
    char *line;
    easprintf(&line, "%s: %s\n", getprogname(), msg);
    fputs(line, stderr);
    efree(line);
    efree(msg);
}

/*
 * Plugin wrappers: the only callers of the policy entry points and of the
 * I/O plugins' open, close and show_version. Only check_policy is verified
 * when a plugin is loaded, so a table may leave any other entry null: a
 * missing open means the plugin needs no set-up and counts as opened, a
 * missing close or show_version has nothing to do.
 */

namespace
{

int policy_open(struct plugin_container *plugin, char *const settings[], char *const user_info[],
                char *const user_env[])
{
    if (plugin->u.policy->open == nullptr) return 1;
    return plugin->u.policy->open(PLUGIN_API_VERSION, kelo_conversation, _kelo_printf, settings,
                                  user_info, user_env);
}

void policy_close(struct plugin_container *plugin, int exit_status, int error_code)
{
    if (plugin->u.policy->close == nullptr) return;
    plugin->u.policy->close(exit_status, error_code);
}

int policy_show_version(struct plugin_container *plugin, int verbose)
{
    if (plugin->u.policy->show_version == nullptr) return 1;
    return plugin->u.policy->show_version(verbose);
}

int policy_check(struct plugin_container *plugin, int argc, char *const argv[], char *env_add[],
                 char **command_info[], char **argv_out[], char **user_env_out[])
{
    return plugin->u.policy->check_policy(argc, argv, env_add, command_info, argv_out,
                                          user_env_out);
}

int policy_list(struct plugin_container *plugin, int argc, char *const argv[], int verbose,
                const char *user)
{
    if (plugin->u.policy->list == nullptr) {
        warningx(_("policy plugin %s does not support listing privileges"), plugin->name);
        return 0;
    }
    return plugin->u.policy->list(argc, argv, verbose, user);
}

int policy_validate(struct plugin_container *plugin)
{
    if (plugin->u.policy->validate == nullptr) {
        warningx(_("policy plugin %s does not support the -v option"), plugin->name);
        return 0;
    }
    return plugin->u.policy->validate();
}

void policy_invalidate(struct plugin_container *plugin, int remove)
{
    if (plugin->u.policy->invalidate == nullptr)
        errorx(1, _("policy plugin %s does not support the -k/-K options"), plugin->name);
    plugin->u.policy->invalidate(remove);
}

int iolog_open(struct plugin_container *plugin, char *const settings[], char *const user_info[],
               char *const command_info[], int argc, char *const argv[], char *const user_env[])
{
    /* Interface 1.0 plugins predate command_info and are told their own version. */
    if (plugin->u.generic->version == PLUGIN_API_VERSION_1_0) {
        if (plugin->u.io_1_0->open == nullptr) return 1;
        return plugin->u.io_1_0->open(PLUGIN_API_VERSION_1_0, kelo_conversation, _kelo_printf,
                                      settings, user_info, argc, argv, user_env);
    }
    if (plugin->u.io->open == nullptr) return 1;
    return plugin->u.io->open(PLUGIN_API_VERSION, kelo_conversation, _kelo_printf, settings,
                              user_info, command_info, argc, argv, user_env);
}

void iolog_close(struct plugin_container *plugin, int exit_status, int error_code)
{
    if (plugin->u.io->close == nullptr) return;
    plugin->u.io->close(exit_status, error_code);
}

int iolog_show_version(struct plugin_container *plugin, int verbose)
{
    if (plugin->u.io->show_version == nullptr) return 1;
    return plugin->u.io->show_version(verbose);
}

} // namespace

int policy_init_session(struct passwd *pwd)
{
    if (policy_plugin.u.policy->init_session == nullptr) return 1;
    return policy_plugin.u.policy->init_session(pwd);
}

/* Exit code of a wait status: the command's code, 128 + a killing signal, else 1. */
static int exit_code_of(int status)
{
    if ((status & 0xff) == 0) return (status >> 8) & 0xff;
    if (((status >> 8) & 0xff) == 0) return (status & 0x7f) | 0x80;
    return 1;
}

/*
 * Set while the I/O plugins are open for a command they have not been told
 * the end of: a fatal error in between (no descriptor left for a pipe, no
 * process for the monitor) tells them in cleanup, as a command that could
 * not be run, so that what they record is finished rather than left
 * looking like a session that is still running. The monitor's copy is
 * cleared, for the plugins are the front end's alone.
 */
bool io_awaiting_close;
/*
 * Likewise for the policy plugin, from its approval on: its log says the
 * command was allowed, and a fatal error before the command's end must
 * have it say that it was not run after all.
 */
bool policy_awaiting_close;

/* The mask the front end started with, before it held the signals it does not handle. */
static sigset_t unheld_mask;

int run_command(struct command_details *details)
{
    int exitcode = 1;
    struct command_status cstat = {CS_NONE, 0};

    /*
     * What the plugins printed so far must come before the command's own
     * output, and a child that exits instead of executing must not write
     * our buffered text a second time.
     */
    fflush(stdout);
    plugin_errors_said = 0;
    (void)kelo_execve(details, &cstat);
    io_awaiting_close = false;
    policy_awaiting_close = false;

    struct plugin_container *plugin;
    switch (cstat.type) {
    case CS_ERRNO:
        kelo_debug(9, "calling policy close with errno");
        policy_close(&policy_plugin, 0, cstat.val);
        tq_foreach_fwd(&io_plugins, plugin)
        {
            kelo_debug(9, "calling I/O close with errno");
            iolog_close(plugin, 0, cstat.val);
        }
        exitcode = 1;
        break;
    case CS_WAIT:
        kelo_debug(9, "calling policy close with wait status");
        policy_close(&policy_plugin, cstat.val, 0);
        tq_foreach_fwd(&io_plugins, plugin)
        {
            kelo_debug(9, "calling I/O close with wait status");
            iolog_close(plugin, cstat.val, 0);
        }
        exitcode = exit_code_of(cstat.val);
        break;
    default:
        warningx(_("unexpected child termination condition: %d"), cstat.type);
        break;
    }
    /*
     * A command that succeeded while its session could not be recorded, or
     * not sealed, is not a success: whoever runs kelo must learn that the
     * record is missing or incomplete (the plugin has said why).
     */
    if (exitcode == 0 && plugin_errors_said != 0) exitcode = 1;
    return exitcode;
}

/* The approved command: open the I/O plugins, describe the command, run it. */
[[noreturn]] static void run_path(int kelo_mode, int nargc, char **nargv, char **settings,
                                  char **user_info, char **env_add, char **envp)
{
    /*
     * A plugin that approves without filling an output, or fills it with a
     * null pointer, gets an empty vector: the I/O plugins and the code
     * that runs the command rely on real vectors.
     */
    static char *empty_vector[] = {nullptr};
    char **command_info = empty_vector, **argv_out = empty_vector, **user_env_out = empty_vector;

    int ok = policy_check(&policy_plugin, nargc, nargv, env_add, &command_info, &argv_out,
                          &user_env_out);
    release_prompt_signals();
    kelo_debug(8, "policy plugin returns %d", ok);
    if (ok != 1) {
        if (ok == -2) usage(1);
        exit(1);
    }
    policy_awaiting_close = true;
    if (command_info == nullptr) command_info = empty_vector;
    if (argv_out == nullptr) argv_out = empty_vector;
    if (user_env_out == nullptr) user_env_out = empty_vector;

    for (struct plugin_container *plugin = io_plugins.first, *next; plugin != nullptr;
         plugin = next) {
        next = plugin->next;
        ok = iolog_open(plugin, settings, user_info, command_info, nargc, nargv, envp);
        switch (ok) {
        case 1:
            break;
        case 0:
            /* Declined to log this command: never called again. */
            tq_remove(&io_plugins, plugin);
            break;
        case -2:
            /* usage() ends kelo without the fatal hook: the policy is told here. */
            policy_awaiting_close = false;
            policy_close(&policy_plugin, 0, EINVAL);
            usage(1);
            exit(1);
        default:
            errorx(1, _("error initializing I/O plugin %s"), plugin->name);
        }
    }

    io_awaiting_close = !tq_empty(&io_plugins);
    /* Nothing is recorded from here on: the held signals may act (those pending included). */
    if (!io_awaiting_close) (void)sigprocmask(SIG_SETMASK, &unheld_mask, nullptr);
    if (io_awaiting_close) refuse_unrecordable_limits();

    struct command_details details;
    command_info_to_details(command_info, &details);
    details.argv = argv_out;
    details.envp = user_env_out;
    if (kelo_mode & FLAG_BACKGROUND) details.flags |= DETAIL_BACKGROUND;

    /* Only the soft limit was lowered, so raising it back cannot fail. */
    (void)setrlimit(RLIMIT_CORE, &corelimit);

    if (details.flags & DETAIL_EDIT) exit(kelo_edit(&details));
    exit(run_command(&details));
}

/*
 * The fatal hook of the error family (kelo_error.h): runs before every
 * fatal exit of the front end, and of the monitor, whose copy of the relay
 * state was disowned and so restores nothing.
 */
void cleanup(int)
{
    const int err = errno != 0 ? errno : EIO;
    pty_cleanup();
    /* Plugins are not called without memory, not even to be told the end. */
    if (err == ENOMEM) io_awaiting_close = policy_awaiting_close = false;
    if (policy_awaiting_close) {
        policy_awaiting_close = false;
        kelo_debug(9, "calling policy close with errno");
        policy_close(&policy_plugin, 0, err);
    }
    if (io_awaiting_close) {
        io_awaiting_close = false;
        struct plugin_container *plugin;
        tq_foreach_fwd(&io_plugins, plugin)
        {
            kelo_debug(9, "calling I/O close with errno");
            iolog_close(plugin, 0, err);
        }
    }
}

namespace
{

[[noreturn]] void out_of_memory()
{
    errno = ENOMEM;
    errorx(1, "%s", U_("unable to allocate memory"));
}

[[noreturn]] void terminated()
{
    errorx(1, "%s", _("internal error"));
}

} // namespace

int main(int argc, char *argv[], char *envp[])
{
    if (argc > 0 && argv[0] != nullptr) setprogname(argv[0]);

    /* Before anything opens a file, so that none can become standard error. */
    fix_fds();
    envp = host_zone_only(envp);

    setlocale(LC_ALL, "");
    kelo_bind_textdomain("kelo");

    if (geteuid() != 0) errorx(1, _("must be setuid root"));

    std::set_new_handler(out_of_memory);
    std::set_terminate(terminated);

    unblock_signals();
    save_signals();
    /*
     * From here on no signal that the front end neither handles nor passes
     * on ends it silently at a prompt, in the policy's logging or while a
     * session is recorded: such a signal would cut off the record of the
     * request. Its children set their own masks.
     */
    hold_unhandled_signals(&unheld_mask);
    disable_coredumps();
    lift_limits();

    memset(&user_details, 0, sizeof(user_details));
    char **user_info = get_user_info(&user_details);

    int nargc = 0;
    char **nargv = nullptr, **settings = nullptr, **env_add = nullptr;
    int kelo_mode = parse_args(argc, argv, &nargc, &nargv, &settings, &env_add);
    kelo_debug(9, "kelo_mode %d", kelo_mode);

    if (kelo_mode & ACTION_VERSION) {
        printf(_("Kelo version %s\n"), PACKAGE_VERSION);
        if (user_details.uid == 0) printf(_("Configure options: %s\n"), KELO_CONFIGURE_ARGS);
        fflush(stdout);
    }

    if (!kelo_load_plugins(_PATH_KELO_CONF, &policy_plugin, &io_plugins))
        errorx(1, _("fatal error, unable to load plugins"));

    int ok = policy_open(&policy_plugin, settings, user_info, envp);
    if (ok != 1) {
        if (ok == -2) usage(1);
        errorx(1, _("unable to initialize policy plugin"));
    }

    struct plugin_container *plugin;
    switch (kelo_mode & ACTION_MASK) {
    case ACTION_VERSION: {
        int verbose = user_details.uid == 0;
        (void)policy_show_version(&policy_plugin, verbose);
        tq_foreach_fwd(&io_plugins, plugin)
        {
            if (iolog_open(plugin, settings, user_info, nullptr, nargc, nargv, envp) == 1)
                (void)iolog_show_version(plugin, verbose);
        }
        exit(0);
    }
    case ACTION_VALIDATE: {
        const int validated = policy_validate(&policy_plugin);
        release_prompt_signals();
        exit(validated == 1 ? 0 : 1);
    }
    case ACTION_INVALIDATE:
    case ACTION_REMOVE:
        policy_invalidate(&policy_plugin, kelo_mode == ACTION_REMOVE);
        exit(0);
    case ACTION_LIST:
    case ACTION_CHECK: {
        const int listed =
            policy_list(&policy_plugin, nargc, nargv, (kelo_mode & FLAG_LONG_LIST) != 0, list_user);
        release_prompt_signals();
        exit(listed == 1 ? 0 : 1);
    }
    case ACTION_RUN:
    case ACTION_EDIT:
        run_path(kelo_mode, nargc, nargv, settings, user_info, env_add, envp);
    default:
        errorx(1, _("unexpected kelo mode 0x%x"), static_cast<unsigned int>(kelo_mode));
    }
}
