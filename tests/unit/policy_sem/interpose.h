/*
 * Counting stand-ins for the platform's user, group and netgroup look-ups,
 * linked into a test binary in front of the C library's. They forward to
 * the real functions; a test can also make a name resolve to another
 * account, or make a user's group list come back empty.
 */
#ifndef POLICY_SEM_INTERPOSE_H
#define POLICY_SEM_INTERPOSE_H

#include <map>
#include <string>

namespace interpose
{

/* Calls per "function:key", e.g. "getpwnam:alice", "getpwuid:1000". */
extern std::map<std::string, int> calls;
int count(const std::string &fn, const std::string &key);
/* getpwnam(asked) answers what getpwnam(real) would. */
extern std::map<std::string, std::string> pwnam_alias;
/* getgrnam(asked) answers what getgrnam(real) would. */
extern std::map<std::string, std::string> grnam_alias;
/* getgrouplist reports no groups at all for these users. */
extern std::map<std::string, bool> no_groups;
/* getgrouplist reports this many groups for these users: the primary, then 70001, 70002 ... */
extern std::map<std::string, int> many_groups;

} // namespace interpose

#endif
