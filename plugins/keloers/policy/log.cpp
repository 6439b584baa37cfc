/*
 * The record of every decision: to syslog ("syslog", "syslog_goodpri",
 * "syslog_badpri") and to "logfile" ("log_host", "log_year",
 * "loglinelen"), one line
 *   user : [reason ; ]TTY=tty ; PWD=cwd ; USER=target ; COMMAND=command args ; RULE=...
 * Control characters of the caller's text (C0, DEL and C1, raw or in
 * UTF-8) are written as \ooo, so no argument can start a line of its own
 * in a log or steer the terminal it is read on, and no field can contain
 * the separator " ; " (see escape).
 * With "log_format" json or both, each decision is also an event
 * (log_event.cpp).
 *
 * Security invariant: the log file is opened as root through the trust
 * check (common/trust.h): never through a symbolic link at its last name,
 * created exclusively when missing, and written only when it and every
 * directory on its way are root's alone.
 *
 * A line goes in whole or not at all, whatever limits the caller set: it
 * is appended under the file's lock inside a caller_shield, so that no
 * caller can stop this process while others wait for the lock, nor kill
 * it half-way through the line; a line the file-size limit would cut is
 * not begun, and a write that fails part-way (a full disk) is cut back.
 * A decision that cannot be logged there is said to the caller and to
 * syslog, and an allowed command is then refused. An allowed command that
 * kelo then fails to run (its close reports an error) gets a second line
 * saying so.
 */
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <string>
#include <syslog.h>
#include <unistd.h>

#include "common/caller_shield.h"
#include "common/fileops.h"
#include "common/gettext.h"
#include "common/trust.h"
#include "common/unique_fd.h"
#include "compat/compat.h"
#include "plugins/keloers/lang/defaults.h"
#include "plugins/keloers/lang/rule_text.h"
#include "plugins/keloers/lang/match.h"
#include "plugins/keloers/policy/log_event.h"
#include "plugins/keloers/policy/policy.h"
#include "plugins/keloers/trust/trust_text.h"

namespace
{

/* syslog lines past this are cut into pieces; each piece says it continues. */
constexpr size_t SYSLOG_PIECE = 900;
/* How long the log file's lock is waited for: its holders hold it for one write. */
constexpr int LOCK_WAIT_MS = 10000;

/*
 * The length of the well-formed UTF-8 sequence at the start of s (no
 * overlong form, no surrogate, nothing past U+10FFFF), 0 if there is none;
 * *cp is its code point.
 */
size_t utf8_sequence(std::string_view s, char32_t *cp)
{
    const auto b0 = static_cast<unsigned char>(s[0]);
    size_t len;
    char32_t min;
    if (b0 >= 0xc2 && b0 <= 0xdf)
        len = 2, min = 0x80, *cp = b0 & 0x1f;
    else if (b0 >= 0xe0 && b0 <= 0xef)
        len = 3, min = 0x800, *cp = b0 & 0x0f;
    else if (b0 >= 0xf0 && b0 <= 0xf4)
        len = 4, min = 0x10000, *cp = b0 & 0x07;
    else
        return 0;
    if (s.size() < len) return 0;
    for (size_t i = 1; i < len; i++) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xc0) != 0x80) return 0;
        *cp = (*cp << 6) | (b & 0x3f);
    }
    if (*cp < min || *cp > 0x10ffff || (*cp >= 0xd800 && *cp <= 0xdfff)) return 0;
    return len;
}

void octal(std::string *out, unsigned char c)
{
    char buf[8];
    snprintf(buf, sizeof(buf), "\\%03o", c);
    *out += buf;
}

/*
 * One field's text from the caller: C0 controls, DEL, the backslash and
 * the C1 controls (the bytes 0x80 to 0x9f that are not part of a longer
 * UTF-8 character, and the UTF-8 forms of U+0080 to U+009F) are written as
 * \ooo, every byte of them; other UTF-8 characters and bytes stay. A ";"
 * at the start of the field or after a blank is written as \073, so that
 * " ; " in a line is only ever the separator of two fields.
 */
std::string escape(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        char32_t cp = 0;
        size_t len = c >= 0x80 ? utf8_sequence(s.substr(i), &cp) : 0;
        if (len > 0) {
            for (size_t j = 0; j < len; j++) {
                if (cp <= 0x9f)
                    octal(&out, static_cast<unsigned char>(s[i + j]));
                else
                    out += s[i + j];
            }
            i += len;
            continue;
        }
        if (c < 0x20 || c == 0x7f || c == '\\' || (c >= 0x80 && c <= 0x9f) ||
            (c == ';' && (i == 0 || s[i - 1] == ' ')))
            octal(&out, c);
        else
            out += static_cast<char>(c);
        i++;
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
    /* A new log goes to root's group, not to the caller's, which is kelo's effective group. */
    trust_report r;
    unique_fd fd = trust_append(path, 0600, r);
    if (!fd) {
        say_error(_("%s: unable to write to the log file %s\n"), getprogname(),
                  trust_text(r, path).c_str());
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

/*
 * One decision to every place that records it. With events wanted the
 * event goes first: when it cannot be handed over, the text line says so
 * and goes to syslog whatever "log_format" says, so that the failure is
 * never silent, and false tells the caller to refuse.
 */
bool record(int pri, const policy_decision *d, const std::string &reason, bool allowed, bool mail)
{
    std::string line = log_line(d, reason);
    bool text = text_wanted();
    bool delivered = true;
    if (events_wanted()) {
        std::string why;
        delivered = send_decision_event(d, reason, allowed, pri, &why);
        if (!delivered) {
            say_error(_("%s: unable to log the decision: %s\n"), getprogname(), why.c_str());
            const std::string failure = "unable to log the decision: " + why;
            line = log_line(d, reason.empty() ? failure : reason + " ; " + failure);
            if (allowed) pri = def_ival(I_SYSLOG_BADPRI);
            text = true;
        }
    }
    if (text) to_syslog(pri, escape(policy.caller.user) + " : " + line);
    const bool logged = to_logfile(line);
    if (allowed && delivered && !logged && events_wanted()) {
        /* The event said allowed, but the command is refused now: a second event says so. */
        std::string why;
        new_decision_id();
        (void)send_decision_event(d, "unable to write to the log file", false,
                                  def_ival(I_SYSLOG_BADPRI), &why);
    }
    if (mail || def_flag(I_MAIL_ALWAYS)) send_mail(line);
    return logged && delivered;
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
    line += " ; COMMAND=" + escape(command_name(*d));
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

namespace
{

/* The request last allowed, until its command is known to have run or not. */
std::optional<policy_decision> allowed_request;

} // namespace

bool log_allowed(const policy_decision &d)
{
    allowed_request = d;
    return record(def_ival(I_SYSLOG_GOODPRI), &d, "", true, false);
}

void log_not_run(int err)
{
    if (!allowed_request) return;
    const char *why = strerrordesc_np(err);
    const std::string reason =
        std::string("command not run: ") + (why != nullptr ? why : std::to_string(err).c_str());
    /* The allowed event stays as it was sent: a second one, refused, says what came of it. */
    new_decision_id();
    (void)record(def_ival(I_SYSLOG_BADPRI), &*allowed_request, reason, false, false);
    allowed_request.reset();
}

void log_denied(const policy_decision &d, const std::string &reason, mail_event event)
{
    bool mail = (event == mail_event::bad_pass && def_flag(I_MAIL_BADPASS)) ||
                (event == mail_event::no_user && def_flag(I_MAIL_NO_USER)) ||
                (event == mail_event::no_host && def_flag(I_MAIL_NO_HOST)) ||
                (event == mail_event::no_perms && def_flag(I_MAIL_NO_PERMS));
    (void)record(def_ival(I_SYSLOG_BADPRI), &d, reason, false, mail);
}

void log_problem(const std::string &message)
{
    (void)record(def_ival(I_SYSLOG_BADPRI), nullptr, message, false, false);
}

bool log_bad_tries(const policy_decision *d, unsigned int bad)
{
    const std::string count = std::to_string(bad) + (bad == 1 ? " incorrect password attempt"
                                                              : " incorrect password attempts");
    /*
     * Only the text records: the decision's one event comes when the
     * request ends, with every attempt counted.
     */
    const std::string line = log_line(d, count);
    if (text_wanted())
        to_syslog(def_ival(I_SYSLOG_BADPRI), escape(policy.caller.user) + " : " + line);
    return to_logfile(line);
}

void log_auth_failure(const policy_decision *d, const auth_outcome &out)
{
    /* "mail_badpass" is about passwords typed wrong, not about a missing terminal or module. */
    const bool mail = out.bad_tries > 0 && def_flag(I_MAIL_BADPASS);
    (void)record(def_ival(I_SYSLOG_BADPRI), d, out.reason, false, mail);
}
