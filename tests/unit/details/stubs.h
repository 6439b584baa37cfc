/*
 * Stand-ins for the parts of kelo that the units under test call.
 */
#ifndef KELO_TESTS_DETAILS_STUBS_H
#define KELO_TESTS_DETAILS_STUBS_H

#include <string>
#include <vector>

/* What policy_init_session returns, and the user name it was last given. */
extern int stub_init_session_result;
extern std::string stub_init_session_user;
extern int stub_init_session_calls;

/* Every kelo_debug message with its level, as "level:text". */
extern std::vector<std::string> stub_debug_lines;

#endif
