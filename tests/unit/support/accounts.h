/*
 * The system's account tools (useradd, groupadd, userdel, groupdel) for the
 * fixtures that make real users and groups.
 */
#ifndef KELO_TEST_ACCOUNTS_H
#define KELO_TEST_ACCOUNTS_H

#include <string>
#include <vector>

namespace kelo_unit
{

/*
 * Runs argv (output discarded) and returns its exit status, or -1. While
 * the tool says it could not lock the account files (exit 1 or 10, which a
 * concurrent test's useradd causes for a few milliseconds) it is tried
 * again, for ten seconds at most: a lock that stays is a failure.
 */
int account_tool(const std::vector<std::string> &argv);

/* A name no other test process uses: stem, this process's id and a random part. */
std::string unique_name(const std::string &stem);

} // namespace kelo_unit

#endif
