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
}

caller_shield::~caller_shield()
{
    /*
     * Root may set any ids, so this cannot fail; were it to, the real uid
     * would stay root's, which keeps the caller out but gives it nothing.
     */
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
