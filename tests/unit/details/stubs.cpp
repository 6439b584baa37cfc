#include "stubs.h"

#include <pwd.h>

#include "kelo.h"

struct user_details user_details;
int debug_level;
const char *noexec_path = "/usr/local/libexec/kelo_noexec.so";

int stub_init_session_result = 1;
std::string stub_init_session_user;
int stub_init_session_calls;

int policy_init_session(struct passwd *pwd)
{
    stub_init_session_calls++;
    stub_init_session_user = pwd != nullptr ? pwd->pw_name : "(null)";
    return stub_init_session_result;
}

void kelo_debug(int, const char *, ...) {}

void cleanup(int) {}
