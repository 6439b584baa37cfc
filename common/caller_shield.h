/*
 * A span of the set-user-id front end that the caller cannot stop, kill
 * or interrupt: for the moments where the process holds a lock other
 * callers wait for, or has a shared record half-written.
 *
 * kill(2) from the caller's uid is allowed only when it matches the real
 * or saved uid of the target. The saved and effective uids of the front
 * end are root's already; for the span the real one is too, so the
 * caller's SIGSTOP and SIGKILL fail with EPERM. Every signal that can be
 * blocked is held as well, which covers the terminal's (SIGINT, SIGQUIT,
 * SIGTSTP, SIGTTIN, SIGTTOU, SIGHUP): they arrive when the span ends. The
 * span must therefore not wait on anything the caller controls (a
 * terminal, a pipe, a file of the caller's): only root's files on root's
 * disks.
 *
 * Nor can the caller slow the span: a scheduling class, nice value and
 * processor set she chose (the lowest class, pinned beside busy loops)
 * would stretch it while others wait, so for the span the process runs
 * in the normal class at the highest priority on every processor.
 *
 * The ids, the scheduling and the mask are put back when the object goes. Where the real
 * uid cannot be changed (a process that is not root) the span is still
 * made, without the id change; held() tells.
 */
#ifndef KELO_COMMON_CALLER_SHIELD_H
#define KELO_COMMON_CALLER_SHIELD_H

#include <sched.h>
#include <sys/types.h>
#include <csignal>

class caller_shield
{
  public:
    caller_shield() noexcept : caller_shield(0) {}
    /*
     * With deliverable (a signal number, 0 for none) left unblocked: for a
     * library that times its own waits with it, as glibc's login-record
     * functions do with SIGALRM. The caller cannot send it in the span.
     */
    explicit caller_shield(int deliverable) noexcept;
    ~caller_shield();
    caller_shield(const caller_shield &) = delete;
    caller_shield &operator=(const caller_shield &) = delete;

    /* True when the caller can no longer signal this process. */
    bool held() const noexcept { return ids_; }

    /*
     * What no shield holds off: a processor-time limit the caller set and
     * root could not lift ends the process with SIGKILL when it runs out,
     * at a moment the caller can aim at by how much work it gives. False
     * when less than a span's margin is left (errno ETIME): such a span
     * is not to be begun.
     */
    static bool time_to_spare() noexcept;

  private:
    void hasten() noexcept;

    uid_t ruid_ = 0, euid_ = 0, suid_ = 0;
    sigset_t old_{};
    int policy_ = 0, nice_ = 0;
    struct sched_param param_ {
    };
    cpu_set_t cpus_{};
    bool sched_ = false;
    bool ids_ = false;
    bool mask_ = false;
};

#endif
