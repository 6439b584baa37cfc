/*
 * Parses the input as a policy file and evaluates one fixed request
 * against every rule and every Defaults entry: all matchers and every
 * option store meet whatever member texts and values the input holds.
 * Patterns are matched without the file system ("fast_glob" is forced
 * on), so an input cannot make the run crawl the disk.
 */
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <pwd.h>

#include "common/alloc.h"
#include "plugins/keloers/lang/defaults.h"
#include "plugins/keloers/lang/interfaces.h"
#include "plugins/keloers/lang/match.h"
#include "plugins/keloers/lang/parse.h"
#include "plugins/keloers/lang/pwutil.h"
#include "plugins/keloers/lang/toke.h"

namespace
{

char host[] = "web1.example.com", shost[] = "web1", cmnd[] = "/usr/bin/true", base[] = "true",
     args[] = "-v /etc/hosts", name[] = "root";

void evaluate_all(void)
{
    struct userspec *us;
    tq_foreach_rev(&userspecs, us)
    {
        userlist_matches(kelo_user.pw, &us->users);
        struct privilege *priv;
        tq_foreach_rev(&us->privileges, priv)
        {
            hostlist_matches(&priv->hostlist);
            struct cmndspec *cs;
            tq_foreach_rev(&priv->cmndlist, cs)
            {
                runaslist_matches(&cs->runasuserlist, &cs->runasgrouplist);
                cmnd_matches(cs->cmnd);
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = [] {
        kelo_setpwent();
        kelo_setgrent();
        set_interfaces("10.1.2.3/255.255.0.0 fe80::1:2:3/64");
        return true;
    }();
    (void)once;

    FILE *fp =
        size != 0 ? fmemopen(const_cast<uint8_t *>(data), size, "r") : fopen("/dev/null", "r");
    if (fp == nullptr) return 0;
    init_defaults();
    init_parser(nullptr, true);
    yyin = fp;
    yyparse();

    kelo_user = {};
    kelo_user.pw = kelo_getpwnam(name);
    kelo_user.name = name;
    kelo_user.host = host;
    kelo_user.shost = shost;
    kelo_user.cmnd = cmnd;
    kelo_user.cmnd_base = base;
    kelo_user.cmnd_args = args;
    kelo_user._runas_pw = kelo_user.pw;
    kelo_user._runas_gr = kelo_getgrgid(0);

    update_defaults(BIND_GENERIC | BIND_HOST | BIND_USER);
    def_flag(I_FAST_GLOB) = 1;
    evaluate_all();
    update_defaults(BIND_RUNAS | BIND_CMND);
    def_flag(I_FAST_GLOB) = 1;
    evaluate_all();

    efree(kelo_user.cmnd_safe);
    if (kelo_user.pw != nullptr) pw_delref(kelo_user.pw);
    if (kelo_user._runas_gr != nullptr) gr_delref(kelo_user._runas_gr);
    kelo_user = {};
    init_parser(nullptr, true);
    init_lexer();
    fclose(fp);
    return 0;
}
