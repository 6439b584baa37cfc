/*
 * Whether a list of the policy (users, run-as users and groups, hosts,
 * commands, Defaults bindings) matches the request in kelo_user.
 *
 * List walks run from the last member to the first, and the first member
 * that decides ends the walk, so the last matching member of a list wins.
 * The public list matchers each start a new alias pass; everything they
 * reach, members of aliases included, is evaluated in that pass, which is
 * what stops alias cycles.
 */
#ifndef KELOERS_MATCH_H
#define KELOERS_MATCH_H

#include <grp.h>
#include <pwd.h>

#include "plugins/keloers/lang/interfaces.h"
#include "plugins/keloers/lang/parse.h"

#define MATCH_ALLOW 1
#define MATCH_DENY 0
#define MATCH_NONE (-1)

int userlist_matches(struct passwd *pw, struct member_list *list);
int runaslist_matches(struct member_list *user_list, struct member_list *group_list);
int hostlist_matches(struct member_list *list);
int cmndlist_matches(struct member_list *list);
int cmnd_matches(struct member *m);

/* 1 or 0; a match certifies the command in kelo_user.cmnd_safe */
int command_matches(const char *keloers_cmnd, const char *keloers_args);
int addr_matches(const char *n);
int hostname_matches(const char *shost, const char *lhost, const char *pattern);
int userpw_matches(const char *keloers_user, const char *user, const struct passwd *pw);
int group_matches(const char *keloers_group, const struct group *gr);
int usergr_matches(const char *group, const char *user, struct passwd *pw);
int netgr_matches(const char *netgr, const char *lhost, const char *shost, const char *user);

#endif
