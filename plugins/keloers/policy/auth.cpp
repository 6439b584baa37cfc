/*
 * Whether a request must authenticate, and as whom: the one place that
 * decides it. Password authentication itself is not built yet, so a
 * request that needs a password is refused with a clear message; only
 * what needs none (NOPASSWD, "!authenticate", root) goes on.
 */
#include <cstring>

#include "common/gettext.h"
#include "compat/compat.h"
#include "plugins/keloers/lang/defaults.h"
#include "plugins/keloers/lang/match.h"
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

} // namespace

auth_whom auth_needed(const policy_decision &d)
{
    if (policy.caller.uid == 0 || d.nopasswd) return auth_whom::nobody;
    return password_of();
}

/*
 * For -l and -v, by "listpw" and "verifypw": "any" needs no password when
 * one of the caller's entries on this host has NOPASSWD, "all" only when
 * every one has, "never" never asks and "always" always does.
 */
auth_whom auth_needed_for_list(bool validate)
{
    if (policy.caller.uid == 0) return auth_whom::nobody;
    int mode = def_tval(validate ? I_VERIFYPW : I_LISTPW);
    if (mode == never) return auth_whom::nobody;
    if (mode == always) return password_of();
    bool some_free = false, all_free = true, seen = false;
    struct userspec *us;
    tq_foreach_fwd(&userspecs, us)
    {
        if (userlist_matches(kelo_user.pw, &us->users) != MATCH_ALLOW) continue;
        struct privilege *priv;
        tq_foreach_fwd(&us->privileges, priv)
        {
            if (hostlist_matches(&priv->hostlist) != MATCH_ALLOW) continue;
            struct cmndspec *cs;
            tq_foreach_fwd(&priv->cmndlist, cs)
            {
                bool nopasswd = cs->tags.nopasswd == TAG_UNSET ? !def_flag(I_AUTHENTICATE)
                                                               : cs->tags.nopasswd == 1;
                seen = true;
                some_free = some_free || nopasswd;
                all_free = all_free && nopasswd;
            }
        }
    }
    bool no_password = mode == any ? some_free : seen && all_free;
    return no_password ? auth_whom::nobody : password_of();
}

bool authenticate(auth_whom whom)
{
    if (whom == auth_whom::nobody) return true;
    say_error(_("%s: a password is required, and this installation cannot ask for one yet: only "
                "NOPASSWD rules can be used\n"),
              getprogname());
    return false;
}
