/*
 * Decisions as structured events (log_event.cpp), for log.cpp and the
 * command information handed to the I/O plugin.
 */
#ifndef KELOERS_POLICY_LOG_EVENT_H
#define KELOERS_POLICY_LOG_EVENT_H

#include <ctime>
#include <string>

struct policy_decision;

/* Forgets the request's decision id; the next decision_id() makes a new one. */
void new_decision_id(void);
/* The UUID of this request's decision (empty only when no random bytes could be had). */
const std::string &decision_id(void);

/* Whether decisions go out as events ("log_format" json or both, with "syslog" on). */
bool events_wanted(void);
/* Whether the text line goes to syslog ("log_format" text or both). */
bool text_wanted(void);

/* The decision's event, one JSON object. d may be null (a policy that cannot be used). */
std::string decision_event(const policy_decision *d, const std::string &reason, bool allowed,
                           const struct timespec &when);

/* Builds, frames and hands over the event at priority pri; false with the reason in why. */
bool send_decision_event(const policy_decision *d, const std::string &reason, bool allowed, int pri,
                         std::string *why);

#endif
