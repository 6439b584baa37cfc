/*
 * One request against the whole parsed policy: who asks (kelo_user), to
 * run what as whom, and when. Which rule decides it is evaluate_request's
 * (rule_walk.h).
 *
 * The order a host follows: request_caller, then the Defaults bound to the
 * host and the caller (they may change the default run-as user), then
 * request_command and request_target, evaluate_request, and last the
 * Defaults bound to the run-as user and the command. request_reset forgets
 * it all.
 */
#ifndef KELOERS_LOOKUP_H
#define KELOERS_LOOKUP_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "plugins/keloers/lang/parse.h"

struct passwd;
struct stat;
struct group;

/* Releases what kelo_user holds and empties it. */
void request_reset(void);

/* The caller: pw is a reference the request takes over; host is the full name. */
void request_caller(struct passwd *pw, const char *host);

/*
 * The command as resolved ("keloedit" in edit mode) and its arguments, and
 * the status of the file it names, taken from the descriptor the command
 * was opened on (null when there is no file: no command, "keloedit", not
 * found). The name is never looked at again: command rules compare their
 * files with this status, so a name the caller re-points after the look-up
 * cannot make another file match. An empty cmnd asks for none.
 */
void request_command(const std::string &cmnd, const std::vector<std::string> &args,
                     const struct stat *sb);

/*
 * The target: user and group as typed (a name or "#id", either may be
 * null when not given; an empty name is unknown like any other). No user
 * and no group: "runas_default". Only a group: the caller keeps his own user. False with *error,
 * the message for the caller, when a name is unknown; *logged (unless null) is the same
 * untranslated.
 */
bool request_target(const char *user, const char *group, std::string *error,
                    std::string *logged = nullptr);

/* A user or group by name or "#id"; an unknown "#id" is made up. Null if unknown. */
struct passwd *lookup_user(const char *name, gid_t fake_gid);
struct group *lookup_group(const char *name);

/* The time windows are judged at: the system's clock, or what a test set (TIME_UNSET: the clock).
 */
time_t request_time(void);
void request_set_clock(time_t t);

#endif
