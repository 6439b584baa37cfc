/*
 * Login records for the command's pseudo-terminal, through the utmpx
 * interface, so that a session run under kelo shows up like a login.
 *
 * The file is shared by every login on the host, and glibc locks it for
 * each look-up and each write, waiting up to 10 s for the lock: anyone may
 * hold a read lock on it (it is world-readable), and a caller could stop
 * its own kelo while it holds the write lock. So the records are written in
 * a span the caller cannot signal (caller_shield), and only once this
 * process holds the lock itself, taken within a short bound: glibc's own
 * locks on it then succeed at once, as record locks are the process's.
 * Where the lock cannot be had in time, kelo goes on without the login
 * record, which is bookkeeping, and says so.
 */
#include <sys/time.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <csignal>
#include <unistd.h>
#include <utmpx.h>

#include "common/caller_shield.h"
#include "common/gettext.h"
#include "common/kelo_error.h"
#include "common/unique_fd.h"
#include "src/kelo.h"

typedef struct utmpx kelo_utmp_t;

namespace
{

/* How long a login record may wait for another process's lock on the file. */
constexpr long lock_wait_ns = 100 * 1000000L;
constexpr long lock_poll_ns = 2 * 1000000L;

/*
 * The write lock on the login records, for this process. Each of glibc's
 * calls gives it up as it unlocks, so it is taken again before each.
 */
class utmp_lock
{
  public:
    bool take() noexcept
    {
        if (!fd_) {
            fd_.reset(open(_PATH_UTMPX, O_RDWR | O_CLOEXEC | O_NOCTTY));
            /* No file to lock: glibc has nothing to wait for either. */
            if (!fd_) return true;
        }
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        for (long waited = 0;; waited += lock_poll_ns) {
            if (fcntl(fd_.get(), F_SETLK, &fl) == 0) return true;
            if ((errno != EACCES && errno != EAGAIN) || waited >= lock_wait_ns) return false;
            struct timespec ts = {0, lock_poll_ns};
            (void)nanosleep(&ts, nullptr);
        }
    }

  private:
    unique_fd fd_;
};

const char *strip_dev(const char *line)
{
    return strncmp(line, "/dev/", 5) == 0 ? line + 5 : line;
}

/* Copies text into a fixed field the way strncpy does: unterminated when full. */
template <size_t N> void set_field(char (&field)[N], const char *text)
{
    strncpy(field, text, N);
}

void utmp_settime(kelo_utmp_t *ut)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    ut->ut_tv.tv_sec = static_cast<decltype(ut->ut_tv.tv_sec)>(tv.tv_sec);
    ut->ut_tv.tv_usec = static_cast<decltype(ut->ut_tv.tv_usec)>(tv.tv_usec);
}

/*
 * The id is the tail of the line name. A "tty" prefix is dropped when the
 * template's id shows that this system does not keep it in ids.
 */
void utmp_setid(const kelo_utmp_t *old, kelo_utmp_t *ut)
{
    char line[sizeof(ut->ut_line) + 1] = {};
    memcpy(line, ut->ut_line, sizeof(ut->ut_line));

    const char *id = line;
    if (strncmp(id, "tty", 3) == 0 && old != nullptr && strncmp(old->ut_id, "tty", 3) != 0) id += 3;
    const size_t idlen = strlen(id);
    if (idlen > sizeof(ut->ut_id)) id += idlen - sizeof(ut->ut_id);
    strncpy(ut->ut_id, id, sizeof(ut->ut_id));
}

void utmp_fill(const char *line, const char *user, const kelo_utmp_t *old, kelo_utmp_t *ut)
{
    if (old != nullptr) {
        *ut = *old;
    } else {
        memset(ut, 0, sizeof(*ut));
        if (user == nullptr) user = user_details.username;
    }
    if (user != nullptr) set_field(ut->ut_user, user);
    set_field(ut->ut_line, line);
    utmp_setid(old, ut);
    ut->ut_pid = getpid();
    utmp_settime(ut);
    ut->ut_type = USER_PROCESS;
}

/*
 * The live entry for the key's line that this process wrote. Records left
 * behind for the same line by sessions that ended without cleaning up come
 * first in the file and would otherwise be the one marked dead.
 *
 * getutxline goes on from the entry it returned last, so the line's
 * entries are visited in turn, each search under one lock of the file:
 * getutxent would lock and unlock it for every record, eight system calls
 * a record of a file that holds every session of the host.
 */
kelo_utmp_t *find_own_entry(const kelo_utmp_t &key, utmp_lock &lock)
{
    const pid_t self = getpid();
    setutxent();
    while (lock.take()) {
        kelo_utmp_t *ut = getutxline(&key);
        if (ut == nullptr) break;
        if (ut->ut_type == USER_PROCESS && ut->ut_pid == self) return ut;
    }
    return nullptr;
}

} // namespace

bool utmp_login(const char *from_line, const char *to_line, const char *user)
{
    kelo_utmp_t utbuf, *old = nullptr;
    kelo_utmp_t oldbuf;

    caller_shield shield(SIGALRM);
    utmp_lock lock;
    if (!lock.take()) {
        warningx(_("%s is locked by another process: going on without a login record"),
                 _PATH_UTMPX);
        return false;
    }
    to_line = strip_dev(to_line);
    setutxent();
    if (from_line != nullptr) {
        kelo_utmp_t key;
        memset(&key, 0, sizeof(key));
        set_field(key.ut_line, strip_dev(from_line));
        if (kelo_utmp_t *found = getutxline(&key); found != nullptr) {
            /* getutxline hands back static storage that the next call reuses. */
            oldbuf = *found;
            old = &oldbuf;
        }
    }
    utmp_fill(to_line, user, old, &utbuf);
    bool ok = lock.take();
    if (!ok)
        warningx(_("%s is locked by another process: going on without a login record"),
                 _PATH_UTMPX);
    else
        ok = pututxline(&utbuf) != nullptr;
    endutxent();
    return ok;
}

bool utmp_logout(const char *line, int status)
{
    kelo_utmp_t key;
    bool ok = false;

    caller_shield shield(SIGALRM);
    utmp_lock lock;
    memset(&key, 0, sizeof(key));
    set_field(key.ut_line, strip_dev(line));
    kelo_utmp_t *found = find_own_entry(key, lock);
    if (found == nullptr && lock.take()) {
        setutxent();
        found = getutxline(&key);
    }
    if (found != nullptr && !lock.take()) {
        warningx(_("%s is locked by another process: the login record is left as it is"),
                 _PATH_UTMPX);
        found = nullptr;
    }
    if (found != nullptr) {
        kelo_utmp_t ut = *found;
        memset(ut.ut_user, 0, sizeof(ut.ut_user));
        ut.ut_type = DEAD_PROCESS;
        ut.ut_exit.e_exit = static_cast<short>((status >> 8) & 0xff);
        ut.ut_exit.e_termination =
            (status & 0xff) == 0 ? static_cast<short>((status >> 8) & 0xff) : 0;
        utmp_settime(&ut);
        ok = pututxline(&ut) != nullptr;
    }
    endutxent();
    return ok;
}
