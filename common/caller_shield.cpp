/*
 * The ids are changed and put back here alone, and each change is checked
 * with getresuid: a span that believes itself shielded while it is not
 * would hold other callers up again.
 */
#include "common/caller_shield.h"

#include <sys/resource.h>
#include <cerrno>
#include <unistd.h>

namespace
{
/* Far more processor time than any shielded span takes, in microseconds. */
constexpr long long margin_us = 500000;

bool ids_are(uid_t r, uid_t e, uid_t s)
{
    uid_t nr, ne, ns;
    return getresuid(&nr, &ne, &ns) == 0 && nr == r && ne == e && ns == s;
}
} // namespace

caller_shield::caller_shield(int deliverable) noexcept
{
    sigset_t all;
    sigfillset(&all);
    if (deliverable > 0) sigdelset(&all, deliverable);
    mask_ = sigprocmask(SIG_BLOCK, &all, &old_) == 0;
    if (getresuid(&ruid_, &euid_, &suid_) != 0 || euid_ != 0) return;
    if (ruid_ == 0 && suid_ == 0) {
        /* Root's own request: no caller to keep out. */
        ids_ = true;
        return;
    }
    ids_ = setresuid(0, 0, 0) == 0 && ids_are(0, 0, 0);
    if (!ids_ && setresuid(ruid_, euid_, suid_) != 0) {
        /* Nothing was changed that needs putting back. */
    }
    if (ids_) hasten();
}

void caller_shield::hasten() noexcept
{
    errno = 0;
    nice_ = getpriority(PRIO_PROCESS, 0);
    policy_ = sched_getscheduler(0);
    sched_ = errno == 0 && policy_ >= 0 && sched_getparam(0, &param_) == 0 &&
             sched_getaffinity(0, sizeof cpus_, &cpus_) == 0;
    if (!sched_) return;
    const struct sched_param normal = {};
    cpu_set_t every;
    CPU_ZERO(&every);
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
        CPU_SET(cpu, &every);
    /* Each is a help, not a need: a span that runs slower still runs. */
    (void)sched_setscheduler(0, SCHED_OTHER, &normal);
    (void)setpriority(PRIO_PROCESS, 0, -20);
    (void)sched_setaffinity(0, sizeof every, &every);
}

caller_shield::~caller_shield()
{
    /*
     * Root may set any ids, so this cannot fail; were it to, the real uid
     * would stay root's, which keeps the caller out but gives it nothing.
     */
    if (sched_) {
        (void)sched_setaffinity(0, sizeof cpus_, &cpus_);
        (void)setpriority(PRIO_PROCESS, 0, nice_);
        (void)sched_setscheduler(0, policy_, &param_);
    }
    if (ids_ && (ruid_ != 0 || suid_ != 0) && setresuid(ruid_, euid_, suid_) != 0) {
    }
    if (mask_) (void)sigprocmask(SIG_SETMASK, &old_, nullptr);
}

bool caller_shield::time_to_spare() noexcept
{
    struct rlimit rl;
    struct rusage ru;
    if (getrlimit(RLIMIT_CPU, &rl) != 0 || rl.rlim_max == RLIM_INFINITY || rl.rlim_max > 1000000000)
        return true;
    if (getrusage(RUSAGE_SELF, &ru) != 0) return true;
    const long long used_us = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000LL +
                              ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
    if (used_us + margin_us <= static_cast<long long>(rl.rlim_max) * 1000000LL) return true;
    errno = ETIME;
    return false;
}
