/*
 * Supplies the globals and functions that the units under test link against. Calls to
 * policy_init_session and kelo_debug are recorded in the stub variables, which tests read and
 * reset themselves.
 */
#include "tests/unit/details/stubs.h"

#include <pwd.h>
#include <cstdarg>
#include <cstdio>

#include "src/kelo.h"

struct user_details user_details;
int debug_level;
/* The ban library as built: a real, root-owned file when the tests run as root. */
const char *noexec_path = KELO_TEST_NOEXEC_LIB;

int stub_init_session_result = 1;
std::string stub_init_session_user;
int stub_init_session_calls;

int policy_init_session(struct passwd *pwd)
{
    stub_init_session_calls++;
    stub_init_session_user = pwd != nullptr ? pwd->pw_name : "(null)";
    return stub_init_session_result;
}

std::vector<std::string> stub_debug_lines;

void kelo_debug(int level, const char *fmt, ...)
{
    // vsnprintf cuts a longer message to 1023 characters and still terminates it.
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    stub_debug_lines.push_back(std::to_string(level) + ":" + buf);
}

void cleanup(int) {}
