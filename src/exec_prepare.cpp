/*
 * What the front end does for the process that becomes the command before
 * it forks it: the look-ups, allocations and translations that the child,
 * which may only make async-signal-safe calls (exec_child.cpp), cannot.
 * Also the limits lifted at start-up, whose caller values the plan hands
 * back to a command run with the caller's own credentials.
 */
#include <sys/resource.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>
#include <pwd.h>
#include <string>
#include <string_view>

#include "common/alloc.h"
#include "common/gettext.h"
#include "common/kelo_config.h"
#include "common/kelo_error.h"
#include "common/kelo_util.h"
#include "compat/compat.h"
#include "src/exec_child.h"
#include "src/kelo.h"

namespace
{

constexpr std::string_view ld_preload = "LD_PRELOAD=";
constexpr size_t env_chunk = 128;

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
 * caller's own program.
 *
 * The descriptors and the memory (address space, data) kelo raises for
 * itself alone: every command gets the caller's values back right before
 * it is executed, where its session set-up (a PAM limits module, which
 * runs after this) left them alone. Exceeding them makes a call of the
 * command fail with an error it sees, or its exec fail, which is
 * reported and logged.
 */
constexpr rlim_t kib = 1024;
constexpr rlim_t stack_floor = 8 * 1024 * kib;
constexpr rlim_t memory_floor = 64 * 1024 * kib;
constexpr rlim_t descriptor_floor = 64;
struct caller_limit lifted_limits[] = {
    {RLIMIT_FSIZE, RLIM_INFINITY, false, false, {}, {}},
    {RLIMIT_CPU, RLIM_INFINITY, false, false, {}, {}},
    {RLIMIT_STACK, stack_floor, false, false, {}, {}},
    {RLIMIT_AS, memory_floor, true, false, {}, {}},
    {RLIMIT_DATA, memory_floor, true, false, {}, {}},
    {RLIMIT_NOFILE, descriptor_floor, true, false, {}, {}},
};
static_assert(std::size(lifted_limits) == lifted_limit_count, "the plan carries every one");

/*
 * What kelo needs of them to do its work to the end. Below this it would
 * fail part-way, after the decision was made and logged: a system PAM
 * module's session set-up, in the command's process just before its ids
 * change, dies of a stack below about 270 KiB; a recorded session on a
 * pseudo-terminal needs about 14 MiB of address space and 30
 * descriptors. Each is taken about four times over; a limit kelo cannot
 * raise that far (a hard limit the caller lowered, where root lacks
 * CAP_SYS_RESOURCE) refuses the request at start-up, before anything is
 * decided.
 */
struct limit_need {
    int resource;
    rlim_t need;
    const char *what;
    bool bytes;
};
constexpr limit_need needs[] = {
    {RLIMIT_STACK, 1024 * kib, N_("stack size"), true},
    {RLIMIT_AS, memory_floor, N_("address space"), true},
    {RLIMIT_DATA, memory_floor, N_("data size"), true},
    {RLIMIT_NOFILE, descriptor_floor, N_("open files"), false},
};

std::string limit_text(rlim_t value, bool bytes)
{
    return bytes ? std::to_string(value / kib) + " KiB" : std::to_string(value);
}

/* A copy of pw that no later look-up can overwrite; null for null. */
struct passwd *copy_passwd(const struct passwd *pw)
{
    if (pw == nullptr) return nullptr;
    auto *copy = static_cast<struct passwd *>(emalloc(sizeof(struct passwd)));
    *copy = *pw;
    copy->pw_name = estrdup(pw->pw_name);
    copy->pw_passwd = estrdup(pw->pw_passwd);
    copy->pw_gecos = estrdup(pw->pw_gecos);
    copy->pw_dir = estrdup(pw->pw_dir);
    copy->pw_shell = estrdup(pw->pw_shell);
    return copy;
}

} // namespace

void lift_limits(void)
{
    for (auto &l : lifted_limits) {
        l.saved = getrlimit(l.resource, &l.caller) == 0;
        if (!l.saved) continue;
        l.lifted = l.caller;
        if (l.caller.rlim_cur >= l.floor) continue;
        const struct rlimit lifted = {l.floor, std::max(l.floor, l.caller.rlim_max)};
        if (setrlimit(l.resource, &lifted) != 0) {
            const struct rlimit hard = {std::min(l.floor, l.caller.rlim_max), l.caller.rlim_max};
            (void)setrlimit(l.resource, &hard);
        }
        (void)getrlimit(l.resource, &l.lifted);
    }
    /* Should a file-size limit remain, a write past it fails and is reported, not fatal. */
    (void)signal(SIGXFSZ, SIG_IGN);

    for (const auto &n : needs) {
        struct rlimit now;
        if (getrlimit(n.resource, &now) != 0 || now.rlim_cur >= n.need) continue;
        errorx(1, _("the caller's %s limit (%s) is below the %s %s needs"), _(n.what),
               limit_text(now.rlim_cur, n.bytes).c_str(), limit_text(n.need, n.bytes).c_str(),
               getprogname());
    }
}

/*
 * A limit the caller lowered and root could not lift (no CAP_SYS_RESOURCE,
 * as in a container) goes with the front end into the session: a hard
 * processor-time limit kills it with SIGKILL once the relay has used that
 * much, which cannot be held off once the command runs, so a recorded
 * command does not start under it. (Too little address space or too few
 * descriptors refuse every request at start-up, in lift_limits; a
 * file-size limit is the I/O plugin's to meet: it keeps room for the seal
 * and ends the command when a record cannot be written.)
 */
void refuse_unrecordable_limits(void)
{
    struct rlimit rl;
    errno = EPERM;
    if (getrlimit(RLIMIT_CPU, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        errorx(1, _("a processor-time limit that cannot be lifted could cut the record of this "
                    "session short; the command is not run"));
    errno = 0;
}

const char *noexec_library(const struct command_details *details)
{
    /* The policy's choice first, then the configuration's; an empty name would preload nothing. */
    const char *lib = details->noexec_file != nullptr ? details->noexec_file : noexec_path;
    return lib != nullptr && *lib != '\0' ? lib : _PATH_KELO_NOEXEC;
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

void prepare_child(const struct command_details *details, struct child_plan *plan)
{
    plan->details = details;
    plan->runas_pw = copy_passwd(getpwuid(static_cast<uid_t>(details->euid)));
    plan->envp = details->envp;
    if (details->flags & DETAIL_NOEXEC) {
        plan->ban_library = noexec_library(details);
        plan->envp = preload_environment(details->envp, plan->ban_library);
    }
    for (size_t i = 0; i < std::size(lifted_limits); i++)
        plan->limits[i] = lifted_limits[i];
    prepare_child_texts();
}

child_plan::~child_plan()
{
    if (runas_pw != nullptr) {
        for (char *field : {runas_pw->pw_name, runas_pw->pw_passwd, runas_pw->pw_gecos,
                            runas_pw->pw_dir, runas_pw->pw_shell})
            efree(field);
        efree(runas_pw);
    }
    if (ban_library != nullptr) {
        /* preload_environment's vector, whose last entry is its own. */
        size_t n = 0;
        while (envp[n] != nullptr)
            n++;
        efree(envp[n - 1]);
        efree(const_cast<char **>(envp));
    }
}
