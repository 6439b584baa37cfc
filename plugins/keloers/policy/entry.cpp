/*
 * The entry points kelo calls. Each runs its work inside guarded()
 * (plugins/keloers/plugin/guarded.h), so that the library's fatal errors
 * (a failed allocation, a cache inconsistency, an over-long path) and
 * anything else thrown become a refusal instead of ending kelo. After such
 * a failure the plugin's state is not trusted again: every later request
 * is refused.
 */
#include "plugins/keloers/policy/entry.h"

#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "common/gettext.h"
#include "common/kelo_config.h"
#include "common/kelo_error.h"
#include "common/kelo_util.h"
#include "common/visible.h"
#include "compat/compat.h"
#include "plugins/keloers/lang/defaults.h"
#include "plugins/keloers/lang/parse.h"
#include "plugins/keloers/plugin/guarded.h"
#include "plugins/keloers/policy/policy.h"

policy_state policy;
plugin_config policy_config = {_PATH_KELOERS, ""};

namespace
{

/* Says why once; the plugin refuses everything from here on. */
int stopped(plugin_failure why)
{
    if (why == plugin_failure::no_memory)
        warningx("%s", U_("unable to allocate memory"));
    else if (why == plugin_failure::internal)
        warningx("%s", _("internal error in the policy plugin"));
    policy.broken = _("an internal error stopped the policy plugin");
    return -1;
}

template <typename F> int guarded(F &&work) noexcept
{
    return guarded(-1, work, stopped);
}

/* Prints through kelo when it lent its printf, else on stderr (tests). */
void vsay(int type, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));
void vsay(int type, const char *fmt, va_list ap)
{
    char *msg = nullptr;
    if (vasprintf(&msg, fmt, ap) == -1) return;
    /* The messages name files and quote policy text: escaped whoever prints them. */
    const std::string shown = visible_lines(msg);
    free(msg);
    if (policy.print != nullptr)
        policy.print(type, "%s", shown.c_str());
    else
        fputs(shown.c_str(), type == CONV_ERROR ? stderr : stdout);
}

} // namespace

void say_error(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsay(CONV_ERROR, fmt, ap);
    va_end(ap);
}

void say_info(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsay(CONV_INFO, fmt, ap);
    va_end(ap);
}

/* The program hook of the shared library: nothing of kelo's is ours to undo. */
void cleanup(int) {}

int keloers_open(unsigned int version, kelo_conv_t conversation, kelo_printf_t plugin_printf,
                 char *const settings[], char *const user_info[], char *const user_env[]) noexcept
{
    return guarded([&] {
        /* Our catalogue, under the LOCALEDIR we were built with; the current domain is kelo's. */
        kelo_bind_textdomain("keloers", false);
        policy.conv = conversation;
        policy.print = plugin_printf;
        if (plugin_printf != nullptr) kelo_printf = plugin_printf;
        if ((version >> 16) != PLUGIN_API_VERSION_MAJOR) {
            say_error(_("%s: incompatible front end major version %u, expected %u\n"), "keloers",
                      version >> 16, PLUGIN_API_VERSION_MAJOR);
            return -1;
        }
        std::string error;
        if (!parse_settings(settings, &policy.settings, &error) ||
            !parse_user_info(user_info, &policy.caller, &error)) {
            say_error("%s: %s\n", getprogname(), error.c_str());
            return -1;
        }
        for (char *const *ep = user_env; ep != nullptr && *ep != nullptr; ep++)
            policy.caller.env.emplace_back(*ep);
        /* A bad policy is remembered and refuses every request; -V still works. */
        (void)load_policy();
        return 1;
    });
}

void keloers_close(int, int error) noexcept
{
    /* Never executed: the log, which says it was allowed, must say so too. */
    if (error != 0) {
        (void)guarded([&] {
            log_not_run(error);
            return 1;
        });
    }
    /* The command has ended: its PAM session closes in the process that opened its account. */
    (void)guarded([] {
        auth_end_session();
        return 1;
    });
    policy.command_fd.reset();
}

int keloers_show_version(int as_root) noexcept
{
    return guarded([&] {
        say_info(_("Keloers policy plugin version %s\n"), PACKAGE_VERSION);
        if (as_root) {
            say_info(_("Keloers file grammar version %d\n"), GRAMMAR_VERSION);
            say_info(_("Keloers path: %s\n"), policy_config.keloers_path.c_str());
            for (const replica_info &r : policy_replicas()) {
                long long age = static_cast<long long>(time(nullptr) - r.mtime);
                say_info(_("Directory replica: %s, from %s, confirmed current %lld seconds ago\n"),
                         r.path.c_str(), r.source.c_str(), age < 0 ? 0 : age);
            }
        }
        return 1;
    });
}

int keloers_check_policy(int argc, char *const argv[], char *env_add[], char **command_info_out[],
                         char **argv_out[], char **user_env_out[]) noexcept
{
    return guarded([&] {
        return policy_check(argc, argv, env_add, command_info_out, argv_out, user_env_out);
    });
}

int keloers_list(int argc, char *const argv[], int longer, const char *list_user) noexcept
{
    return guarded([&] { return policy_list(argc, argv, longer, list_user); });
}

int keloers_validate(void) noexcept
{
    return guarded([&] {
        if (!policy.broken.empty()) {
            say_error("%s: %s\n", getprogname(), policy.broken.c_str());
            return -1;
        }
        begin_request();
        auth_outcome auth;
        const bool proved = authenticate(auth_needed_for_list(true), &auth);
        auth_finish();
        if (!proved) log_auth_failure(nullptr, auth);
        return proved ? 1 : 0;
    });
}

void keloers_invalidate(int remove) noexcept
{
    (void)guarded([&] {
        forget_credentials(remove != 0);
        return 1;
    });
}

int keloers_init_session(struct passwd *) noexcept
{
    /*
     * In the command's process: the target's PAM credentials and session
     * (whose user check_policy set), and its variables added to the
     * environment handed to kelo, in the room left for them.
     */
    return guarded([&] {
        return env_storage.empty()
                   ? auth_begin_session(nullptr, 0, env_admits)
                   : auth_begin_session(env_storage.data(), auth_env_room, env_admits);
    });
}
