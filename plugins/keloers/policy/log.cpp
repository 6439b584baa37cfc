/*
 * The record of every decision: to syslog ("syslog", "syslog_goodpri",
 * "syslog_badpri") and to "logfile" ("log_host", "log_year",
 * "loglinelen"), one line
 *   user : [reason ; ]TTY=tty ; PWD=cwd ; USER=target ; COMMAND=command args ; RULE=...
 * Control characters of the caller's text are written as \ooo, so no
 * argument can start a line of its own in a log.
 *
 * Security invariant: the log file is opened as root without following a
 * symbolic link and written only when it is a regular file owned by root.
 *
 * A line goes in whole or not at all, whatever limits the caller set: it
 * is appended under the file's lock inside a caller_shield, so that no
 * caller can stop this process while others wait for the lock, nor kill
 * it half-way through the line; a line the file-size limit would cut is
 * not begun, and a write that fails part-way (a full disk) is cut back.
 * A decision that cannot be logged there is said to the caller and to
 * syslog, and an allowed command is then refused.
 */
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include "common/caller_shield.h"
#include "common/fileops.h"
#include "common/gettext.h"
#include "common/unique_fd.h"
#include "compat/compat.h"
#include "plugins/keloers/lang/defaults.h"
#include "plugins/keloers/lang/match.h"
#include "plugins/keloers/policy/policy.h"

namespace
{

/* syslog lines past this are cut into pieces; each piece says it continues. */
constexpr size_t SYSLOG_PIECE = 900;
/* How long the log file's lock is waited for: its holders hold it for one write. */
constexpr int LOCK_WAIT_MS = 10000;

std::string escape(std::string_view s)
{
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f || c == '\\') {
            char buf[8];
            snprintf(buf, sizeof(buf), "\\%03o", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void to_syslog(int pri, const std::string &msg)
{
    int facility = def_ival(I_SYSLOG);
    if (facility == 0) return;
    openlog("kelo", 0, facility);
    for (size_t start = 0; start < msg.size() || start == 0;) {
        std::string piece = msg.substr(start, SYSLOG_PIECE);
        syslog(pri, start == 0 ? "%s" : "(command continued) %s", piece.c_str());
        start += SYSLOG_PIECE;
        if (start >= msg.size()) break;
    }
    closelog();
}

/* Breaks text at blanks so no line is longer than width (0: no wrapping). */
std::string wrap(const std::string &text, int width)
{
    if (width <= 0 || text.size() <= static_cast<size_t>(width)) return text + "\n";
    std::string out;
    size_t start = 0, limit = static_cast<size_t>(width);
    const std::string indent = "    ";
    while (text.size() - start > limit) {
        size_t cut = text.rfind(' ', start + limit);
        if (cut == std::string::npos || cut <= start) cut = text.find(' ', start + limit);
        if (cut == std::string::npos) break;
        out += text.substr(start, cut - start) + "\n" + indent;
        start = cut + 1;
        limit = static_cast<size_t>(width) > indent.size() + 1
                    ? static_cast<size_t>(width) - indent.size()
                    : 1;
    }
    return out + text.substr(start) + "\n";
}

/* The lock, waited for boundedly: only a hung disk holds it long. */
bool lock_boundedly(int fd)
{
    for (long waited_us = 0, pause_us = 100;; waited_us += pause_us) {
        if (lock_file(fd, KELO_TLOCK)) return true;
        if (errno != EAGAIN && errno != EACCES && errno != EINTR) return false;
        if (waited_us >= LOCK_WAIT_MS * 1000L) {
            errno = ETIMEDOUT;
            return false;
        }
        struct timespec ts = {0, pause_us * 1000};
        nanosleep(&ts, nullptr);
        if (pause_us < 5000) pause_us *= 2;
    }
}

/* Appends text to fd (opened with O_APPEND) whole, or leaves the file as it was; errno on failure.
 */
bool append_whole(int fd, const std::string &text)
{
    if (!caller_shield::time_to_spare()) return false;
    caller_shield shield;
    if (!lock_boundedly(fd)) return false;
    bool ok = false;
    int err = 0;
    struct stat sb;
    struct rlimit rl;
    if (fstat(fd, &sb) != 0) {
        err = errno;
    } else if (getrlimit(RLIMIT_FSIZE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
               static_cast<rlim_t>(sb.st_size) + text.size() > rl.rlim_cur) {
        err = EFBIG;
    } else {
        size_t off = 0;
        while (off < text.size()) {
            ssize_t n = write(fd, text.data() + off, text.size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                err = n == 0 ? EIO : errno;
                break;
            }
            off += static_cast<size_t>(n);
        }
        ok = off == text.size();
        struct stat now;
        if (!ok && fstat(fd, &now) == 0 && now.st_size > sb.st_size &&
            ftruncate(fd, sb.st_size) != 0) {
            /* Then the line stays cut; the caller and syslog are told. */
        }
    }
    (void)lock_file(fd, KELO_UNLOCK);
    errno = err;
    return ok;
}

bool to_logfile(const std::string &line)
{
    const char *path = def_str(I_LOGFILE);
    if (path == nullptr) return true;
    unique_fd fd = open_fd(path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK);
    if (!fd && errno == ENOENT) {
        /* A new log goes to root's group, not to the caller's, which is kelo's effective group. */
        fd = open_fd(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK, 0600);
        if (fd && fchown(fd.get(), 0, 0) != 0) fd.reset();
    }
    struct stat sb;
    if (!fd || fstat(fd.get(), &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_uid != 0) {
        say_error(_("%s: unable to write to the log file %s\n"), getprogname(), path);
        return false;
    }
    char date[64];
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    strftime(date, sizeof(date), def_flag(I_LOG_YEAR) ? "%b %e %H:%M:%S %Y" : "%b %e %H:%M:%S",
             &tm);
    std::string text = std::string(date) + " : " + escape(policy.caller.user) + " : ";
    if (def_flag(I_LOG_HOST)) text += "HOST=" + escape(kelo_user.host) + " : ";
    text = wrap(text + line, def_ival(I_LOGLINELEN));
    if (append_whole(fd.get(), text)) return true;
    const char *cause = errno == ETIMEDOUT ? _("locked by another process for too long")
                        : errno == ETIME   ? _("too little processor time left")
                                           : strerror(errno);
    const std::string why = std::string(path) + ": " + cause;
    say_error(_("%s: unable to write to the log file %s\n"), getprogname(), why.c_str());
    to_syslog(def_ival(I_SYSLOG_BADPRI), escape(policy.caller.user) + " : " +
                                             "unable to write to the log file " + escape(why));
    return false;
}

std::string terminal(void)
{
    std::string tty = policy.caller.tty;
    if (tty.empty()) return "unknown";
    return tty.compare(0, 5, "/dev/") == 0 ? tty.substr(5) : tty;
}

bool record(int pri, const std::string &line, bool mail)
{
    to_syslog(pri, escape(policy.caller.user) + " : " + line);
    const bool logged = to_logfile(line);
    if (mail || def_flag(I_MAIL_ALWAYS)) send_mail(line);
    return logged;
}

} // namespace

std::string log_line(const policy_decision *d, const std::string &reason)
{
    std::string line;
    if (!reason.empty()) line += escape(reason) + " ; ";
    line += "TTY=" + escape(terminal()) +
            " ; PWD=" + escape(policy.caller.cwd.empty() ? "unknown" : policy.caller.cwd);
    if (d == nullptr) return line;
    line += " ; USER=" + escape(d->runas_user);
    if (!d->runas_group.empty()) line += " ; GROUP=" + escape(d->runas_group);
    line += " ; COMMAND=" + escape(d->matched);
    for (const std::string &a : d->args)
        line += " " + escape(a);
    if (d->rule.cs != nullptr && d->rule.verdict == MATCH_ALLOW)
        line += " ; RULE=" + escape(rule_where(d->rule.us));
    else if (d->rule.cs != nullptr)
        line += " ; WHY=negated entry " + escape(cmndspec_text(d->rule.cs)) + " at " +
                escape(rule_where(d->rule.us));
    else if (!d->matched.empty())
        line += " ; WHY=no rule matched";
    return line;
}

bool log_allowed(const policy_decision &d)
{
    return record(def_ival(I_SYSLOG_GOODPRI), log_line(&d, ""), false);
}

void log_denied(const policy_decision &d, const std::string &reason, mail_event event)
{
    bool mail = (event == mail_event::bad_pass && def_flag(I_MAIL_BADPASS)) ||
                (event == mail_event::no_user && def_flag(I_MAIL_NO_USER)) ||
                (event == mail_event::no_host && def_flag(I_MAIL_NO_HOST)) ||
                (event == mail_event::no_perms && def_flag(I_MAIL_NO_PERMS));
    record(def_ival(I_SYSLOG_BADPRI), log_line(&d, reason), mail);
}

void log_problem(const std::string &message)
{
    record(def_ival(I_SYSLOG_BADPRI), log_line(nullptr, message), false);
}

void log_auth_failure(const policy_decision *d, const auth_outcome &out)
{
    /* "mail_badpass" is about passwords typed wrong, not about a missing terminal or module. */
    const bool mail = out.bad_tries > 0 && def_flag(I_MAIL_BADPASS);
    record(def_ival(I_SYSLOG_BADPRI), log_line(d, out.reason), mail);
}
