/*
 * One request against the whole parsed policy: who asks (kelo_user), to
 * run what as whom, and which rule decides. The rules are searched from
 * the last to the first and the first command entry that decides ends the
 * search, so the last matching entry of the file wins; a negated entry
 * that matches last refuses.
 *
 * The order a host follows: request_caller, then the Defaults bound to the
 * host and the caller (they may change the default run-as user), then
 * request_command and request_target, lookup_rules, and last the Defaults
 * bound to the run-as user and the command. request_reset forgets it all.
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

/* What decided: MATCH_NONE with null records when no entry did. */
struct rule_match {
    int verdict;
    struct userspec *us;
    struct privilege *priv;
    struct cmndspec *cs;
};

/*
 * The search. A command entry outside its time window (judged at
 * request_time) matches nothing. Rules for which skip (unless null)
 * returns true are passed over as if the file did not have them.
 */
struct rule_match lookup_rules(bool (*skip)(const struct userspec *us) = nullptr);

/* The time windows are judged at: the system's clock, or what a test set (TIME_UNSET: the clock).
 */
time_t request_time(void);
void request_set_clock(time_t t);

#endif
