/*
 * The structured record of a decision: one event, "@cee:" and a JSON
 * object, to the local syslog daemon's event socket ("log_socket") when
 * "log_format" is "json" or "both". The fields are those of the log line,
 * by name, with the caller's bytes as they were (see event_json.h for how
 * bytes that are not UTF-8 travel); the host and a per-decision UUID make
 * it unique across a fleet, so that a copy delivered twice is stored once.
 *
 * Security invariant: an allowed command whose event was not handed over
 * is refused (log.cpp), so no command runs without its record; the event
 * socket is used only when its listener is root's (event_sink.h).
 */
#include <cerrno>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "common/kelo_config.h"
#include "plugins/keloers/events/event_json.h"
#include "plugins/keloers/events/event_record.h"
#include "plugins/keloers/events/event_sink.h"
#include "plugins/keloers/lang/defaults.h"
#include "plugins/keloers/lang/match.h"
#include "plugins/keloers/lang/rule_text.h"
#include "plugins/keloers/policy/log_event.h"
#include "plugins/keloers/policy/policy.h"

namespace
{
std::string request_id;

std::string terminal_name(void)
{
    const std::string &tty = policy.caller.tty;
    if (tty.empty()) return "unknown";
    return tty.compare(0, 5, "/dev/") == 0 ? tty.substr(5) : tty;
}
} // namespace

void new_decision_id(void)
{
    request_id.clear();
}

const std::string &decision_id(void)
{
    if (request_id.empty() && !event_uuid(request_id)) request_id.clear();
    return request_id;
}

bool events_wanted(void)
{
    const int fmt = def_tval(I_LOG_FORMAT);
    return def_ival(I_SYSLOG) != 0 && (fmt == log_json || fmt == log_both) &&
           def_str(I_LOG_SOCKET) != nullptr;
}

bool text_wanted(void)
{
    return def_tval(I_LOG_FORMAT) != log_json;
}

std::string decision_event(const policy_decision *d, const std::string &reason, bool allowed,
                           const struct timespec &when)
{
    event_json ev;
    ev.number("kelo", 1);
    ev.text("type", "decision");
    ev.text("id", decision_id());
    ev.bytes("host", policy.caller.host);
    ev.number("time", when.tv_sec);
    ev.number("nsec", when.tv_nsec);
    ev.bytes("user", policy.caller.user);
    ev.number("uid", policy.caller.uid);
    ev.bytes("tty", terminal_name());
    ev.bytes("cwd", policy.caller.cwd.empty() ? "unknown" : policy.caller.cwd);
    ev.boolean("allowed", allowed);
    if (!reason.empty()) ev.bytes("reason", reason);
    if (d != nullptr) {
        ev.bytes("runas_user", d->runas_user);
        if (!d->runas_group.empty()) ev.bytes("runas_group", d->runas_group);
        ev.bytes("command", command_name(*d));
        ev.list("args", d->args);
        if (d->rule.cs != nullptr && d->rule.verdict == MATCH_ALLOW)
            ev.bytes("rule", rule_where(d->rule.us));
        else if (d->rule.cs != nullptr)
            ev.bytes("why", "negated entry " + cmndspec_text(d->rule.cs) + " at " +
                                rule_where(d->rule.us));
        else if (!d->matched.empty())
            ev.bytes("why", "no rule matched");
    }
    return ev.finish();
}

bool send_decision_event(const policy_decision *d, const std::string &reason, bool allowed, int pri,
                         std::string *why)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (decision_id().empty()) {
        *why = std::strerror(errno != 0 ? errno : EIO);
        return false;
    }
    std::string record;
    if (!event_frame(record, def_ival(I_SYSLOG) | pri, now, policy.caller.host, "kelo", getpid(),
                     decision_event(d, reason, allowed, now))) {
        *why = "the record would be longer than the " + std::to_string(event_record_max) +
               " bytes a record may have";
        return false;
    }
    const char *path = def_str(I_LOG_SOCKET);
    if (!event_deliver(path, record)) {
        const int err = errno;
        *why = std::string(path) + ": " +
               (err == EPERM ? "the socket's listener is not root's" : std::strerror(err));
        return false;
    }
    return true;
}
