/*
 * Login records for the command's pseudo-terminal, through the utmpx
 * interface, so that a session run under kelo shows up like a login.
 */
#include <sys/time.h>
#include <cstring>
#include <unistd.h>
#include <utmpx.h>

#include "src/kelo.h"

typedef struct utmpx kelo_utmp_t;

namespace
{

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
kelo_utmp_t *find_own_entry(const kelo_utmp_t &key)
{
    const pid_t self = getpid();
    setutxent();
    while (kelo_utmp_t *ut = getutxline(&key)) {
        if (ut->ut_type == USER_PROCESS && ut->ut_pid == self) return ut;
    }
    return nullptr;
}

} // namespace

bool utmp_login(const char *from_line, const char *to_line, const char *user)
{
    kelo_utmp_t utbuf, *old = nullptr;
    kelo_utmp_t oldbuf;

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
    const bool ok = pututxline(&utbuf) != nullptr;
    endutxent();
    return ok;
}

bool utmp_logout(const char *line, int status)
{
    kelo_utmp_t key;
    bool ok = false;

    memset(&key, 0, sizeof(key));
    set_field(key.ut_line, strip_dev(line));
    kelo_utmp_t *found = find_own_entry(key);
    if (found == nullptr) {
        setutxent();
        found = getutxline(&key);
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
