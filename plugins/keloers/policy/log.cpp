/*
 * The record of every decision: to syslog ("syslog", "syslog_goodpri",
 * "syslog_badpri") and to "logfile" ("log_host", "log_year",
 * "loglinelen"), one line
 *   user : [reason ; ]TTY=tty ; PWD=cwd ; USER=target ; COMMAND=command args ; RULE=...
 * Control characters of the caller's text are written as \ooo, so no
 * argument can start a line of its own in a log. With "log_format" json
 * or both, each decision is also an event (log_event.cpp).
 *
 * Security invariant: the log file is opened as root without following a
 * symbolic link and written only when it is a regular file owned by root.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include "common/fileops.h"
#include "common/gettext.h"
#include "common/unique_fd.h"
#include "compat/compat.h"
#include "plugins/keloers/lang/defaults.h"
#include "plugins/keloers/lang/match.h"
#include "plugins/keloers/policy/log_event.h"
#include "plugins/keloers/policy/policy.h"

namespace
{

/* syslog lines past this are cut into pieces; each piece says it continues. */
constexpr size_t SYSLOG_PIECE = 900;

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

void to_logfile(const std::string &line)
{
    const char *path = def_str(I_LOGFILE);
    if (path == nullptr) return;
    unique_fd fd = open_fd(path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK);
    if (!fd && errno == ENOENT) {
        /* A new log goes to root's group, not to the caller's, which is kelo's effective group. */
        fd = open_fd(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK, 0600);
        if (fd && fchown(fd.get(), 0, 0) != 0) fd.reset();
    }
    struct stat sb;
    if (!fd || fstat(fd.get(), &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_uid != 0) {
        say_error(_("%s: unable to write to the log file %s\n"), getprogname(), path);
        return;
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
    (void)lock_file(fd.get(), KELO_LOCK);
    for (size_t off = 0; off < text.size();) {
        ssize_t n = write(fd.get(), text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    (void)lock_file(fd.get(), KELO_UNLOCK);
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
    to_logfile(line);
    if (mail || def_flag(I_MAIL_ALWAYS)) send_mail(line);
    return delivered;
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

bool log_allowed(const policy_decision &d)
{
    return record(def_ival(I_SYSLOG_GOODPRI), &d, "", true, false);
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

void log_auth_failure(const policy_decision *d, const auth_outcome &out)
{
    /* "mail_badpass" is about passwords typed wrong, not about a missing terminal or module. */
    const bool mail = out.bad_tries > 0 && def_flag(I_MAIL_BADPASS);
    (void)record(def_ival(I_SYSLOG_BADPRI), d, out.reason, false, mail);
}
