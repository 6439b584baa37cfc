/*
 * Parses the input as a policy file, walks the tree and tears it down;
 * then parses it again through a sink that consumes every statement and
 * alias (as the editor's check-only mode does), which must reach the same
 * verdict; and a third time through a sink that drops the rules that can
 * never be root's, as the policy plugin does for its caller. The rules
 * kept then must be the same, each naming its own file and line, and are
 * listed and decided on as the plugin lists them and logs which rule
 * decided ("file:line"). "#include" of a path under "/inc/" opens the
 * input itself again, so the fuzzer reaches nested includes (and the
 * rules of one file kept among dropped ones of several); other paths do
 * not open.
 * Only the first few such opens of a parse succeed: an input including
 * itself would otherwise nest to the lexer's depth limit each time, some
 * 35 ms an input, and leave the fuzzer a hundred inputs a second (the
 * limit itself has unit tests).
 */
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include <vector>

#include "common/alloc.h"
#include "tests/tools/keloers_dump.h"
#include "plugins/keloers/lang/defaults.h"
#include "plugins/keloers/lang/hooks.h"
#include "plugins/keloers/lang/parse.h"
#include "plugins/keloers/lang/pwutil.h"
#include "plugins/keloers/lang/rule_text.h"
#include "plugins/keloers/lang/rule_walk.h"
#include "plugins/keloers/lang/toke.h"

void cleanup(int) {}
void init_envtables(void) {}
int group_plugin_query(const char *, const char *, const struct passwd *)
{
    return 0;
}

static const uint8_t *input;
static size_t input_size;
static int includes_left;

static FILE *open_input(void)
{
    if (input_size == 0) return fopen("/dev/null", "r");
    return fmemopen(const_cast<uint8_t *>(input), input_size, "r");
}

/* The names of the files opened in this parse, which rules may name. */
static std::set<std::string> opened;

FILE *open_keloers(const char *path, bool, bool *keepopen)
{
    *keepopen = false;
    if (strncmp(path, "/inc/", 5) == 0 && includes_left-- > 0) {
        opened.insert(path);
        return open_input();
    }
    errno = ENOENT;
    return nullptr;
}

int open_keloers_dir(const char *)
{
    errno = ENOENT;
    return -1;
}

FILE *open_keloers_at(int, const char *, const char *, bool *keepopen)
{
    *keepopen = false;
    errno = ENOENT;
    return nullptr;
}

static std::set<std::pair<std::string, int>> sunk_aliases;

static bool take_statement(const struct userspec *)
{
    return true;
}

static bool take_defaults(const struct defaults *)
{
    return true;
}

static enum sink_alias take_alias(const char *name, int type, const struct member *)
{
    return sunk_aliases.emplace(name, type).second ? SINK_ALIAS_TAKEN : SINK_ALIAS_DUPLICATE;
}

static const struct parse_sink consume_all = {take_statement, take_defaults, take_alias};

/* What the policy plugin drops for a caller root (kelo_user names him while parsing). */
static bool not_roots(const struct userspec *us)
{
    return caller_rules_sink.userspec(us);
}

enum class pass { whole, consumed, roots };

struct outcome {
    int rc;
    bool error;
    int line;
    std::vector<std::string> places; /* "file:line" of every rule a caller root keeps */
};

static char host[] = "web1.example.com", cmnd[] = "/usr/bin/true", base[] = "true",
            args[] = "-v /etc/hosts", root[] = "root";

/*
 * The rules of root's tree listed as -ll lists them, and the one that
 * decides a request logged as the log line names it.
 */
static void list_and_decide(void)
{
    kelo_user.host = host;
    kelo_user.cmnd = cmnd;
    kelo_user.cmnd_base = base;
    kelo_user.cmnd_args = args;
    kelo_user._runas_pw = kelo_user.pw;
    init_defaults();
    (void)update_defaults(BIND_GENERIC | BIND_HOST | BIND_USER);
    def_flag(I_FAST_GLOB) = 1;
    std::string listing;
    for (const struct userspec *us = userspecs.first; us != nullptr; us = us->next)
        for (const struct privilege *p = us->privileges.first; p != nullptr; p = p->next)
            for (const struct cmndspec *cs = p->cmndlist.first; cs != nullptr; cs = cs->next)
                listing += rule_where(us) + ": " + cmndspec_text(cs) + "\n";
    struct rule_match m = evaluate_request();
    std::string logged;
    if (m.cs != nullptr && m.verdict == MATCH_ALLOW)
        logged = "RULE=" + rule_where(m.us);
    else if (m.cs != nullptr)
        logged = "WHY=negated entry " + cmndspec_text(m.cs) + " at " + rule_where(m.us);
    if (m.cs != nullptr && listing.find(rule_where(m.us) + ": ") == std::string::npos)
        __builtin_trap(); /* the deciding rule is one of those listed */
    efree(kelo_user.cmnd_safe);
    kelo_user.cmnd_safe = nullptr;
}

/* One parse of the input, the tree walked, and what it kept. */
static bool parse_once(pass how, outcome *out)
{
    init_parser("/inc/main", true);
    includes_left = 4;
    opened = {"/inc/main"};
    FILE *fp = open_input();
    if (fp == nullptr) return false;
    parse_sink = how == pass::consumed ? &consume_all
                 : how == pass::roots  ? &caller_rules_sink
                                       : nullptr;
    sunk_aliases.clear();
    yyin = fp;
    out->rc = yyparse();
    if (out->rc == 1 && !parse_error) __builtin_trap(); /* abandoned without saying why */
    out->error = parse_error;
    out->line = errorlineno;
    /* Past the lexer's reset, as the plugin reads the tree after closing the files. */
    init_lexer();
    std::string tree = dump_tree();
    if (how == pass::consumed && !tree.empty()) __builtin_trap(); /* everything went to the sink */
    for (const struct userspec *us = userspecs.first; us != nullptr; us = us->next) {
        if (us->file == nullptr || opened.count(us->file) == 0 || us->lineno < 1)
            __builtin_trap(); /* a rule names a file that was never read */
        if (!not_roots(us)) out->places.push_back(rule_where(us));
    }
    if (how == pass::roots) list_and_decide();
    parse_sink = nullptr;
    init_parser(nullptr, true);
    fclose(fp);
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = [] {
        kelo_setpwent();
        kelo_setgrent();
        return true;
    }();
    (void)once;
    static char shost[] = "web1";
    kelo_user = {};
    kelo_user.shost = shost;
    kelo_user.name = root;
    kelo_user.pw = kelo_getpwnam(root);
    input = data;
    input_size = size;

    outcome whole{}, consumed{}, roots{};
    const bool parsed = parse_once(pass::whole, &whole) && parse_once(pass::consumed, &consumed);
    if (parsed &&
        (consumed.rc != whole.rc || consumed.error != whole.error || consumed.line != whole.line))
        __builtin_trap();
    if (parsed && parse_once(pass::roots, &roots) &&
        (roots.rc != whole.rc || roots.error != whole.error || roots.line != whole.line ||
         roots.places != whole.places))
        __builtin_trap(); /* dropping others' rules changed root's, or where they are */
    if (kelo_user.pw != nullptr) pw_delref(kelo_user.pw);
    kelo_user = {};
    return 0;
}
