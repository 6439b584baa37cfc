/*
 * The set-up of the process that becomes the command: it runs after the
 * fork and before execve, in the direct child or in the monitor.
 *
 * Invariants:
 *  - This is the one place where the command's ids change: group, then
 *    supplementary groups, then user, each call checked, and the result
 *    verified before anything else runs with the new ids.
 *  - The user ids change last, after chroot, so that the root directory is
 *    changed with root's rights and the command cannot undo it.
 *  - No exception leaves this file. Besides the password lookup for the
 *    policy's session, the only allocation is the command's new
 *    environment when the execution ban must be applied.
 *  - A command under the execution ban never runs without its filter.
 */
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <algorithm>
#include <cstring>
#include <pwd.h>
#include <string_view>

#include "common/alloc.h"
#include "common/gettext.h"
#include "src/kelo.h"
#include "common/kelo_config.h"
#include "common/kelo_error.h"
#include "common/kelo_util.h"
#include "src/exec_ban.h"
#include "src/path_walk.h"

namespace
{

constexpr std::string_view ld_preload = "LD_PRELOAD=";
constexpr size_t env_chunk = 128;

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

/*
 * Limits that can stop a command part-way through what it writes: the
 * file-size limit (a short write, or SIGXFSZ), the processor-time limit
 * (SIGXCPU, then SIGKILL) and a stack limit below what programs are built
 * for (SIGSEGV wherever the stack happens to run out). A caller could
 * lower them to cut a privileged command, or the front end's own
 * write-back and logs, off in the middle of a file, so the front end
 * lifts them at start-up, for itself and for every command: the first two
 * to unlimited, the stack to the usual 8 MiB when it was set lower (an
 * unlimited stack would change how the command's memory is laid out).
 * Only a command that runs with exactly the caller's credentials, such as
 * the editor of edit mode, gets the caller's values back: it is the
 * caller's own program. The other limits (descriptors, memory, processes,
 * and the core-file size once the front end is done) reach the command as
 * the caller set them: exceeding them makes a call fail with an error the
 * command sees, or ends the command before it does anything, and their
 * proper values for the target are for the policy's session set-up, which
 * runs after this, to apply.
 */
struct lifted_limit {
    int resource;
    rlim_t floor; /* the lowest soft value left as it is */
    bool saved;
    struct rlimit caller;
};
constexpr rlim_t stack_floor = 8 * 1024 * 1024;
lifted_limit lifted_limits[] = {{RLIMIT_FSIZE, RLIM_INFINITY, false, {}},
                                {RLIMIT_CPU, RLIM_INFINITY, false, {}},
                                {RLIMIT_STACK, stack_floor, false, {}}};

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

} // namespace

void lift_limits(void)
{
    for (auto &l : lifted_limits) {
        l.saved = getrlimit(l.resource, &l.caller) == 0;
        if (!l.saved || l.caller.rlim_cur >= l.floor) continue;
        const struct rlimit lifted = {l.floor, std::max(l.floor, l.caller.rlim_max)};
        if (setrlimit(l.resource, &lifted) != 0) {
            const struct rlimit hard = {std::min(l.floor, l.caller.rlim_max), l.caller.rlim_max};
            (void)setrlimit(l.resource, &hard);
        }
    }
    /* Should a file-size limit remain, a write past it fails and is reported, not fatal. */
    (void)signal(SIGXFSZ, SIG_IGN);
}

void restore_caller_limits(void)
{
    for (const auto &l : lifted_limits) {
        if (l.saved) (void)setrlimit(l.resource, &l.caller);
    }
}

/*
 * Linux has no per-process privilege to execute, so the ban is a
 * system-call filter that this process installs on itself before it
 * executes the command (exec_ban.cpp): it holds whatever the loader makes
 * of the command. The preload library is loaded as well, into a command
 * that may run with root's rights, so it must be a file only root could
 * have put there; one that is missing or could have been replaced refuses
 * the command, rather than run it without what the policy promised.
 */
bool disable_execute(struct command_details *details)
{
    const char *lib = noexec_library();
    bool refused = true;
    if (lib[0] != '/')
        warningx(_("%s: not an absolute path"), lib);
    else if (open_root_owned(lib, &refused))
        refused = false;
    else if (!refused) {
        warning(_("unable to ban program execution with %s"), lib);
        return false;
    }
    if (refused) {
        warningx(_("unable to ban program execution with %s"), lib);
        errno = EACCES;
        return false;
    }
    if (!install_exec_filter()) {
        warning(_("unable to ban program execution"));
        return false;
    }
    details->envp = preload_environment(details->envp, lib);
    return true;
}

const char *noexec_library()
{
    /* An empty name would preload nothing. */
    return noexec_path != nullptr && *noexec_path != '\0' ? noexec_path : _PATH_KELO_NOEXEC;
}

char **preload_environment(char *const envp[], const char *lib)
{
    size_t room = env_chunk;
    size_t n = 0;
    char **out = static_cast<char **>(emalloc2(room, sizeof(char *)));

    for (char *const *ep = envp; ep != nullptr && *ep != nullptr; ep++) {
        if (std::string_view(*ep).starts_with(ld_preload)) continue;
        if (room - n < 2) {
            room += env_chunk;
            out = static_cast<char **>(erealloc3(out, room, sizeof(char *)));
        }
        out[n++] = *ep;
    }
    char *preload = fmt_string("LD_PRELOAD", lib);
    if (preload == nullptr) error(1, nullptr);
    out[n++] = preload;
    out[n] = nullptr;
    return out;
}

bool exec_setup(struct command_details *details, const char * /*ptyname*/, int /*ptyfd*/)
{
    struct passwd *pw = getpwuid(static_cast<uid_t>(details->euid));
    /*
     * The caller reports errno to the plugins' close: a refusal must not
     * read as "exited with status 0". The plugin's own errno is kept.
     */
    errno = 0;
    if (policy_init_session(pw) != 1) {
        if (errno == 0) errno = EPERM;
        return false;
    }

    if (details->flags & DETAIL_SET_EGID) {
        if (setregid(static_cast<gid_t>(-1), static_cast<gid_t>(details->egid)) == -1) {
            warning(_("unable to set effective gid to runas gid %u"),
                    static_cast<unsigned int>(details->egid));
            return false;
        }
    }
    if (details->flags & DETAIL_SET_GID) {
        if (setgid(static_cast<gid_t>(details->gid)) == -1) {
            warning(_("unable to set gid to runas gid %u"),
                    static_cast<unsigned int>(details->gid));
            return false;
        }
    }
    if (!(details->flags & DETAIL_PRESERVE_GROUPS) && details->ngroups >= 0) {
        if (kelo_setgroups(details->ngroups, details->groups) < 0) {
            warning(_("unable to set supplementary group IDs"));
            return false;
        }
    }
    if (details->flags & DETAIL_SET_PRIORITY) {
        if (setpriority(PRIO_PROCESS, 0, details->priority) == -1) {
            warning(_("unable to set process priority"));
            return false;
        }
    }
    if (details->flags & DETAIL_SET_UMASK) umask(static_cast<mode_t>(details->umask));
    if (details->chroot != nullptr) {
        if (chroot(details->chroot) == -1 || chdir("/") == -1) {
            warning(_("unable to change root to %s"), details->chroot);
            return false;
        }
    }
    if ((details->flags & DETAIL_NOEXEC) && !disable_execute(details)) return false;

    if (setreuid(static_cast<uid_t>(details->uid), static_cast<uid_t>(details->euid)) == -1) {
        warning(_("unable to change to runas uid (%u, %u)"),
                static_cast<unsigned int>(details->uid), static_cast<unsigned int>(details->euid));
        return false;
    }
    if (!ids_in_effect(details)) {
        errno = EPERM;
        warning(_("unable to change to runas uid (%u, %u)"),
                static_cast<unsigned int>(details->uid), static_cast<unsigned int>(details->euid));
        return false;
    }

    if (has_callers_credentials()) restore_caller_limits();

    if (details->cwd != nullptr) {
        const bool same_dir = details->chroot == nullptr && user_details.cwd != nullptr &&
                              strcmp(user_details.cwd, details->cwd) == 0;
        if (!same_dir && chdir(details->cwd) == -1) {
            warning(_("unable to change directory to %s"), details->cwd);
            return false;
        }
    }
    return true;
}
