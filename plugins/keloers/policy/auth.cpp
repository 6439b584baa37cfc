/*
 * Whether a request must authenticate, and as whom: the one place that
 * decides it. The authentication library then asks: the time stamp or a
 * password through PAM, and the PAM account check, which even a request
 * that needs no password passes (an expired or locked caller is refused
 * whatever the rule says).
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pwd.h>

#include "common/gettext.h"
#include "compat/compat.h"
#include "plugins/keloers/auth/options.h"
#include "plugins/keloers/lang/defaults.h"
#include "plugins/keloers/lang/pwutil.h"
#include "plugins/keloers/lang/rule_walk.h"
#include "plugins/keloers/policy/policy.h"

namespace
{

/* Whose password a request would be asked for. */
auth_whom password_of(void)
{
    if (def_flag(I_ROOTPW)) return auth_whom::root;
    if (def_flag(I_RUNASPW)) return auth_whom::runas_default;
    if (def_flag(I_TARGETPW)) return auth_whom::target;
    return auth_whom::caller;
}

/* A user by name or "#uid"; null when the database does not know it. */
struct passwd *account_named(const char *name)
{
    if (name == nullptr) return nullptr;
    if (name[0] != '#') return kelo_getpwnam(name);
    char *end = nullptr;
    errno = 0;
    unsigned long uid = strtoul(name + 1, &end, 10);
    if (errno != 0 || end == name + 1 || *end != '\0') return nullptr;
    return kelo_getpwuid(static_cast<uid_t>(uid));
}

/* Whose password proves the request; null (after saying so) when that user is unknown. */
struct passwd *account_of(auth_whom whom)
{
    struct passwd *pw = nullptr;
    switch (whom) {
    case auth_whom::nobody:
    case auth_whom::caller:
        return kelo_user.pw;
    case auth_whom::root:
        pw = kelo_getpwuid(0);
        break;
    case auth_whom::runas_default:
        pw = account_named(def_str(I_RUNAS_DEFAULT));
        break;
    case auth_whom::target:
        pw = kelo_user._runas_pw != nullptr ? kelo_user._runas_pw
                                            : account_named(def_str(I_RUNAS_DEFAULT));
        break;
    }
    if (pw == nullptr)
        say_error(_("%s: the user whose password is asked for is unknown\n"), getprogname());
    return pw;
}

} // namespace

/* "exempt_group": its members are never asked for a password, nor held to "secure_path". */
bool exempt(void)
{
    const char *group = def_str(I_EXEMPT_GROUP);
    return group != nullptr && *group != '\0' && user_in_group(kelo_user.pw, group);
}

const char *secure_path(void)
{
    return exempt() ? nullptr : def_str(I_SECURE_PATH);
}

auth_whom auth_needed(const policy_decision &d)
{
    if (policy.caller.uid == 0 || d.nopasswd || exempt()) return auth_whom::nobody;
    return password_of();
}

/*
 * For -l and -v, by "listpw" and "verifypw": "any" needs no password when
 * one of the caller's entries in force on this host has NOPASSWD, "all"
 * only when every one has, "never" never asks and "always" always does.
 */
auth_whom auth_needed_for_list(bool validate)
{
    if (policy.caller.uid == 0 || exempt()) return auth_whom::nobody;
    int mode = def_tval(validate ? I_VERIFYPW : I_LISTPW);
    if (mode == never) return auth_whom::nobody;
    if (mode == always) return password_of();
    bool some_free = false, all_free = true, seen = false;
    walk_rules(rule_order::as_written, [&](const struct rule_place &p) {
        if (!in_force(p)) return walk_step::next;
        const int tag = p.cs->tags.nopasswd;
        const bool nopasswd = tag == TAG_UNSET ? !def_flag(I_AUTHENTICATE) : tag == 1;
        seen = true;
        some_free = some_free || nopasswd;
        all_free = all_free && nopasswd;
        return walk_step::next;
    });
    bool no_password = mode == any ? some_free : seen && all_free;
    return no_password ? auth_whom::nobody : password_of();
}

bool authenticate(auth_whom whom, auth_outcome *out, const policy_decision *d)
{
    *out = auth_outcome{};
    struct passwd *account = account_of(whom);
    if (account == nullptr || kelo_user.pw == nullptr) {
        out->status = auth_status::refused;
        out->reason = "unknown user";
        return false;
    }
    auth_request req;
    req.user = policy.caller.user;
    req.uid = policy.caller.uid;
    req.account = account->pw_name;
    req.account_uid = account->pw_uid;
    /* The session is the target's; -v and -l open none. */
    req.target = kelo_user._runas_pw != nullptr ? kelo_user._runas_pw->pw_name : req.user;
    req.tty = policy.caller.tty;
    req.host = kelo_user.host != nullptr ? kelo_user.host : policy.caller.host;
    req.prompt = policy.settings.prompt;
    req.need_password = whom != auth_whom::nobody;
    req.ignore_ticket = policy.settings.ignore_ticket;
    req.noninteractive = policy.settings.noninteractive;

    auth_io io;
    io.conv = policy.conv;
    io.print = policy.print;
    io.progname = getprogname();
    io.pam_service = policy_config.pam_service;
    io.bad_try = [d](unsigned int bad) { return log_bad_tries(d, bad); };
    *out = auth_check(req, auth_options_from_defaults(), io);
    return out->status == auth_status::ok;
}

void forget_credentials(bool remove)
{
    auth_io io;
    io.conv = policy.conv;
    io.print = policy.print;
    io.progname = getprogname();
    auth_invalidate(policy.caller.user, auth_options_from_defaults(), remove, io);
}
