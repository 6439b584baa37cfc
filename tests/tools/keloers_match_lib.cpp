/*
 * Evaluating a request against a whole parsed policy, the way a policy
 * plugin built on this language would: the Defaults bound to the host
 * and the invoking user apply first (they may change the default run-as
 * user), then the rules are searched from the last to the first, and the
 * first command entry that decides ends the search, so the last
 * matching rule of the file wins. Run-as and command-bound Defaults
 * apply last.
 */
#include "tests/tools/keloers_match.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "common/alloc.h"
#include "plugins/keloers/lang/defaults.h"
#include "plugins/keloers/lang/interfaces.h"
#include "plugins/keloers/lang/match.h"
#include "plugins/keloers/lang/pwutil.h"
#include "plugins/keloers/lang/toke.h"

namespace
{

std::string member_text(const struct member *m)
{
    std::string s = m->negated ? "!" : "";
    if (m->type == ALL) return s + "ALL";
    if (m->type == COMMAND) {
        const struct kelo_command *c = member_command(m);
        return s + c->cmnd + (c->args != nullptr ? std::string(" ") + c->args : "");
    }
    return s + m->name;
}

std::string defaults_text(const struct defaults *d)
{
    static const char *const prefix[] = {"Defaults", "Defaults@", "Defaults:", "Defaults>",
                                         "Defaults!"};
    std::string s =
        d->type >= DEFAULTS && d->type <= DEFAULTS_CMND ? prefix[d->type - DEFAULTS] : "?";
    const char *sep = "";
    for (const struct member *m = d->binding.first; m != nullptr; m = m->next, sep = ",")
        s += sep + member_text(m);
    s += std::string(" ") + (d->op == 0 ? "!" : "") + d->var;
    if (d->val != nullptr)
        s += std::string(d->op == '+' ? "+=" : d->op == '-' ? "-=" : "=") + d->val;
    return s;
}

/* Whether update_defaults(what) would apply d, and note it. */
void note_applying(int what, std::vector<std::string> &out)
{
    struct defaults *d;
    tq_foreach_fwd(&defaults, d)
    {
        bool applies = false;
        switch (d->type) {
        case DEFAULTS:
            applies = (what & BIND_GENERIC) != 0;
            break;
        case DEFAULTS_HOST:
            applies = (what & BIND_HOST) != 0 && hostlist_matches(&d->binding) == MATCH_ALLOW;
            break;
        case DEFAULTS_USER:
            applies = (what & BIND_USER) != 0 &&
                      userlist_matches(kelo_user.pw, &d->binding) == MATCH_ALLOW;
            break;
        case DEFAULTS_RUNAS:
            applies =
                (what & BIND_RUNAS) != 0 && runaslist_matches(&d->binding, nullptr) == MATCH_ALLOW;
            break;
        case DEFAULTS_CMND:
            applies = (what & BIND_CMND) != 0 && cmndlist_matches(&d->binding) == MATCH_ALLOW;
            break;
        }
        if (applies) out.push_back(defaults_text(d));
    }
}

bool parse_hash(const std::string &s, unsigned int *id)
{
    return s.size() >= 2 && s[0] == '#' && kelo_strtoid(s.c_str() + 1, id);
}

struct passwd *find_user(const std::string &name, gid_t fake_gid)
{
    unsigned int id;
    if (parse_hash(name, &id)) {
        if (struct passwd *pw = kelo_getpwuid(id); pw != nullptr) return pw;
        return kelo_fakepwnam(name.c_str(), fake_gid);
    }
    return kelo_getpwnam(name.c_str());
}

struct group *find_group(const std::string &name)
{
    unsigned int id;
    if (parse_hash(name, &id)) {
        if (struct group *gr = kelo_getgrgid(id); gr != nullptr) return gr;
        return kelo_fakegrnam(name.c_str());
    }
    return kelo_getgrnam(name.c_str());
}

/* A command without "/" is looked for in PATH, as a shell would. */
std::string resolve_command(const std::string &cmnd)
{
    if (cmnd == "keloedit" || cmnd.find('/') != std::string::npos) return cmnd;
    const char *path = getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = dirs.find(':', start);
        std::string dir =
            dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string candidate = (dir.empty() ? "." : dir) + "/" + cmnd;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return cmnd;
}

/* Owned copies of the request's strings, valid while kelo_user points at them. */
struct request_storage {
    std::string name, host, shost, cmnd, base, args;
    struct stat sb {
    };
};
request_storage storage;

/*
 * Where each record stands in its list (from 1, in file order), found
 * once per parse so that a decision costs no walk over the whole file.
 */
std::unordered_map<const void *, int> positions;

template <typename Head> void number(const Head *head)
{
    int n = 0;
    for (auto *e = head->first; e != nullptr; e = e->next)
        positions[e] = ++n;
}

void number_tree()
{
    positions.clear();
    number(&userspecs);
    for (struct userspec *us = userspecs.first; us != nullptr; us = us->next) {
        number(&us->privileges);
        for (struct privilege *priv = us->privileges.first; priv != nullptr; priv = priv->next)
            number(&priv->cmndlist);
    }
}

void search_rules(match_outcome &out)
{
    struct userspec *us;
    tq_foreach_rev(&userspecs, us)
    {
        if (userlist_matches(kelo_user.pw, &us->users) != MATCH_ALLOW) continue;
        struct privilege *priv;
        tq_foreach_rev(&us->privileges, priv)
        {
            if (hostlist_matches(&priv->hostlist) != MATCH_ALLOW) continue;
            struct cmndspec *cs;
            tq_foreach_rev(&priv->cmndlist, cs)
            {
                if (runaslist_matches(&cs->runasuserlist, &cs->runasgrouplist) != MATCH_ALLOW)
                    continue;
                int verdict = cmnd_matches(cs->cmnd);
                if (verdict == MATCH_NONE) continue;
                out.verdict = verdict;
                out.userspec = positions[us];
                out.privilege = positions[priv];
                out.cmndspec = positions[cs];
                out.tags = cs->tags;
                if (verdict == MATCH_ALLOW && kelo_user.cmnd_safe != nullptr)
                    out.cmnd_safe = kelo_user.cmnd_safe;
                return;
            }
        }
    }
}

} // namespace

void match_release(void)
{
    if (kelo_user._runas_pw != nullptr) pw_delref(kelo_user._runas_pw);
    if (kelo_user._runas_gr != nullptr) gr_delref(kelo_user._runas_gr);
    if (kelo_user.pw != nullptr) pw_delref(kelo_user.pw);
    efree(kelo_user.cmnd_safe);
    kelo_user = {};
    free_interfaces();
    kelo_endpwent();
    kelo_endgrent();
}

bool match_parse(const char *path, std::string *error)
{
    match_release();
    init_defaults();
    init_parser(path, false);
    FILE *fp = fopen(path, "r");
    if (fp == nullptr) {
        *error = std::string("cannot open ") + path + ": " + strerror(errno);
        return false;
    }
    yyin = fp;
    int rc = yyparse();
    init_lexer();
    fclose(fp);
    if (rc != 0 || parse_error) {
        *error = "parse error in " + std::string(errorfile != nullptr ? errorfile : path) +
                 " near line " + std::to_string(errorlineno);
        return false;
    }
    number_tree();
    return true;
}

match_outcome match_parsed(const match_request &req)
{
    match_outcome out;
    out.verdict = MATCH_NONE;
    out.tags = {TAG_UNSET, TAG_UNSET, TAG_UNSET, TAG_UNSET, TAG_UNSET};

    /* Each request starts from the file's own settings. */
    if (kelo_user._runas_pw != nullptr) pw_delref(kelo_user._runas_pw);
    if (kelo_user._runas_gr != nullptr) gr_delref(kelo_user._runas_gr);
    if (kelo_user.pw != nullptr) pw_delref(kelo_user.pw);
    efree(kelo_user.cmnd_safe);
    kelo_user = {};
    init_defaults();
    kelo_setpwent();
    kelo_setgrent();

    kelo_user.pw = find_user(req.user, 0);
    if (kelo_user.pw == nullptr) {
        out.error = "unknown user " + req.user;
        return out;
    }
    storage = {};
    storage.name = kelo_user.pw->pw_name;
    if (req.host.empty()) {
        char buf[256] = {};
        gethostname(buf, sizeof(buf) - 1);
        storage.host = buf;
    } else {
        storage.host = req.host;
    }
    storage.shost = storage.host.substr(0, storage.host.find('.'));
    storage.cmnd = req.argv.empty() ? std::string() : resolve_command(req.argv[0]);
    storage.base = storage.cmnd.substr(storage.cmnd.rfind('/') + 1);
    for (size_t i = 1; i < req.argv.size(); i++)
        storage.args += (i > 1 ? " " : "") + req.argv[i];
    kelo_user.name = storage.name.data();
    kelo_user.host = storage.host.data();
    kelo_user.shost = storage.shost.data();
    kelo_user.cmnd = storage.cmnd.data();
    kelo_user.cmnd_base = storage.base.data();
    kelo_user.cmnd_args = req.argv.size() > 1 ? storage.args.data() : nullptr;
    kelo_user.cmnd_stat = storage.cmnd != "keloedit" && stat(storage.cmnd.c_str(), &storage.sb) == 0
                              ? &storage.sb
                              : nullptr;
    if (req.interfaces == "host")
        load_interfaces();
    else
        set_interfaces(req.interfaces.c_str());

    const int early = BIND_GENERIC | BIND_HOST | BIND_USER, late = BIND_RUNAS | BIND_CMND;
    note_applying(early, out.defaults);
    update_defaults(early);

    if (!req.runas_group.empty()) {
        kelo_user._runas_gr = find_group(req.runas_group);
        if (kelo_user._runas_gr == nullptr) {
            out.error = "unknown group " + req.runas_group;
            return out;
        }
    }
    if (!req.runas_user.empty() || req.runas_group.empty()) {
        std::string who =
            !req.runas_user.empty() ? req.runas_user : std::string(def_str(I_RUNAS_DEFAULT));
        kelo_user._runas_pw = find_user(who, kelo_user.pw->pw_gid);
        if (kelo_user._runas_pw == nullptr) {
            out.error = "unknown user " + who;
            return out;
        }
    } else {
        /* Only a group was asked for: the command runs as the caller. */
        kelo_user._runas_pw = kelo_user.pw;
        pw_addref(kelo_user.pw);
    }
    out.runas = std::string(kelo_user._runas_pw->pw_name) + ":" +
                (kelo_user._runas_gr != nullptr ? kelo_user._runas_gr->gr_name : "");

    search_rules(out);

    /* Command-bound Defaults run the command matcher too; keep what the rule certified. */
    note_applying(late, out.defaults);
    update_defaults(late);
    out.ok = true;
    return out;
}

match_outcome match_policy(const char *path, const match_request &req)
{
    match_outcome out;
    if (!match_parse(path, &out.error)) {
        out.verdict = MATCH_NONE;
        return out;
    }
    return match_parsed(req);
}

std::string format_outcome(const match_outcome &out)
{
    if (!out.ok) return "error: " + out.error + "\n";
    auto tag = [](int v) -> std::string {
        return v == TAG_UNSET ? "unset" : v == IMPLIED_BY_ALL ? "implied" : std::to_string(v);
    };
    std::string s = "verdict: ";
    s += out.verdict == MATCH_ALLOW ? "ALLOW" : out.verdict == MATCH_DENY ? "DENY" : "NONE";
    s += "\nrunas: " + out.runas + "\n";
    if (out.userspec != 0) {
        s += "rule: " + std::to_string(out.userspec) + " privilege " +
             std::to_string(out.privilege) + " command " + std::to_string(out.cmndspec) + "\n";
        s += "tags: nopasswd=" + tag(out.tags.nopasswd) + " noexec=" + tag(out.tags.noexec) +
             " setenv=" + tag(out.tags.setenv) + " log_input=" + tag(out.tags.log_input) +
             " log_output=" + tag(out.tags.log_output) + "\n";
    }
    if (!out.cmnd_safe.empty()) s += "command: " + out.cmnd_safe + "\n";
    for (const std::string &d : out.defaults)
        s += "default: " + d + "\n";
    return s;
}
