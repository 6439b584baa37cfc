/*
 * Evaluating a request against a whole parsed policy, in the order the
 * policy plugin follows: the Defaults bound to the host and the invoking
 * user apply first (they may change the default run-as user), then the
 * plugin's own decision (evaluate_request) finds the entry that decides,
 * and last the run-as and command-bound Defaults apply.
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
#include "plugins/keloers/lang/pwutil.h"
#include "plugins/keloers/lang/rule_text.h"
#include "plugins/keloers/lang/rule_walk.h"
#include "plugins/keloers/lang/toke.h"

namespace
{

std::string defaults_text(const struct defaults *d)
{
    static const char *const prefix[] = {"Defaults", "Defaults@", "Defaults:", "Defaults>",
                                         "Defaults!"};
    std::string s =
        d->type >= DEFAULTS && d->type <= DEFAULTS_CMND ? prefix[d->type - DEFAULTS] : "?";
    const char *sep = "";
    for (const struct member *m = d->binding.first; m != nullptr; m = m->next, sep = ",")
        s += sep + member_text(m);
    return s + " " + defaults_setting_text(d);
}

/* The entries update_defaults(what) applies, as written. */
void note_applying(int what, std::vector<std::string> &out)
{
    struct defaults *d;
    tq_foreach_fwd(&defaults, d)
    {
        if (defaults_applies(d, what)) out.push_back(defaults_text(d));
    }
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
    struct rule_match m = evaluate_request();
    if (m.cs == nullptr) return;
    out.verdict = m.verdict;
    out.where = rule_where(m.us);
    out.userspec = positions[m.us];
    out.privilege = positions[m.priv];
    out.cmndspec = positions[m.cs];
    out.tags = m.cs->tags;
    if (m.verdict == MATCH_ALLOW && kelo_user.cmnd_safe != nullptr)
        out.cmnd_safe = kelo_user.cmnd_safe;
}

} // namespace

void match_release(void)
{
    request_reset();
    free_interfaces();
    kelo_endpwent();
    kelo_endgrent();
}

bool match_parse(const char *path, std::string *error, const char *caller)
{
    match_release();
    init_defaults();
    init_parser(path, false);
    if (caller != nullptr) {
        /* The rules that can be this caller's alone, as the plugin keeps them. */
        struct passwd *pw = lookup_user(caller, 0);
        if (pw == nullptr) {
            *error = std::string("unknown user: ") + caller;
            return false;
        }
        request_caller(pw, "");
        parse_sink = &caller_rules_sink;
    }
    FILE *fp = fopen(path, "r");
    if (fp == nullptr) {
        parse_sink = nullptr;
        *error = std::string("cannot open ") + path + ": " + strerror(errno);
        return false;
    }
    yyin = fp;
    int rc = yyparse();
    parse_sink = nullptr;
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
    request_reset();
    request_set_clock(req.now);
    init_defaults();
    kelo_setpwent();
    kelo_setgrent();

    struct passwd *pw = lookup_user(req.user.c_str(), 0);
    if (pw == nullptr) {
        out.error = "unknown user: " + req.user;
        return out;
    }
    std::string host = req.host;
    if (host.empty()) {
        char buf[256] = {};
        gethostname(buf, sizeof(buf) - 1);
        host = buf;
    }
    request_caller(pw, host.c_str());
    std::vector<std::string> args;
    if (req.argv.size() > 1) args.assign(req.argv.begin() + 1, req.argv.end());
    const std::string cmnd = req.argv.empty() ? std::string() : resolve_command(req.argv[0]);
    struct stat sb;
    const bool found = !cmnd.empty() && cmnd[0] == '/' && stat(cmnd.c_str(), &sb) == 0;
    request_command(cmnd, args, found ? &sb : nullptr);
    if (req.interfaces == "host")
        load_interfaces();
    else
        set_interfaces(req.interfaces.c_str());

    const int early = BIND_GENERIC | BIND_HOST | BIND_USER, late = BIND_RUNAS | BIND_CMND;
    note_applying(early, out.defaults);
    update_defaults(early);

    if (!request_target(req.runas_user.empty() ? nullptr : req.runas_user.c_str(),
                        req.runas_group.empty() ? nullptr : req.runas_group.c_str(), &out.error))
        return out;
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
    if (!match_parse(path, &out.error, req.caller_rules_only ? req.user.c_str() : nullptr)) {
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
        s += "where: " + out.where + "\n";
        s += "tags: nopasswd=" + tag(out.tags.nopasswd) + " noexec=" + tag(out.tags.noexec) +
             " setenv=" + tag(out.tags.setenv) + " log_input=" + tag(out.tags.log_input) +
             " log_output=" + tag(out.tags.log_output) + "\n";
    }
    if (!out.cmnd_safe.empty()) s += "command: " + out.cmnd_safe + "\n";
    for (const std::string &d : out.defaults)
        s += "default: " + d + "\n";
    return s;
}
