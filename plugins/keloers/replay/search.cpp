/*
 * Search expressions. The words come from the command line; every error
 * is reported with the word that caused it, and nothing is matched until
 * the whole expression has been read.
 */
#include "plugins/keloers/replay/search.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/gettext.h"
#include "plugins/keloers/iolog/iolog.h"
#include "plugins/keloers/replay/getdate.h"

namespace
{
struct keyword {
    const char *name;
    std::size_t min_len; /* the shortest prefix accepted */
    search_type type;
};

/*
 * Term keywords in the order they are tried: words starting with c are
 * tried as "cwd" before "command", words starting with t as "todate"
 * before "tty".
 */
const keyword keywords[] = {
    {"cwd", 2, ST_CWD},          {"command", 2, ST_PATTERN}, {"fromdate", 1, ST_FROMDATE},
    {"group", 1, ST_RUNASGROUP}, {"host", 1, ST_HOST},       {"runas", 1, ST_RUNASUSER},
    {"todate", 2, ST_TODATE},    {"tty", 2, ST_TTY},         {"user", 1, ST_USER},
};

/* word is a prefix of name at least min_len long (and no longer than name). */
bool abbreviates(const char *word, const char *name, std::size_t min_len)
{
    std::size_t len = std::strlen(word);
    // With min_len 2, "comm" passes for "command" and "c" does not.
    return len >= min_len && std::strncmp(word, name, len) == 0 && len <= std::strlen(name);
}

std::string strprintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Formats twice: the first pass measures, the second writes into a string of that size. The
// argument list is restarted in between because vsnprintf uses it up.
std::string strprintf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (n < 0) return fmt;
    std::string out(static_cast<std::size_t>(n), '\0');
    va_start(ap, fmt);
    std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
    va_end(ap);
    return out;
}

// Recursive descent over argv. pos and open_groups are shared by all levels of nesting, so a
// nested parse_level leaves pos just after its ")" and the outer level carries on from there. The
// first error unwinds every level through fail().
struct parser {
    char *const *argv;
    std::size_t pos = 0;
    int open_groups = 0;
    std::string err;

    bool fail(std::string msg)
    {
        err = std::move(msg);
        return false;
    }

    bool parse_level(search_list &list);
    bool parse_term(search_list &list, search_type type, const char *word);
};

// Takes the word after the keyword as its argument whatever it is, so "user or" looks for a user
// named "or". At the last word, argv[pos + 1] is the terminating null, hence the test. Texts are
// views into argv, which must outlive the list.
bool parser::parse_term(search_list &list, search_type type, const char *word)
{
    const char *arg = argv[pos + 1];
    if (arg == nullptr) return fail(strprintf(_("%s requires an argument"), word));
    search_node node;
    node.type = type;
    switch (type) {
    case ST_PATTERN:
        node.cmdre = std::make_unique<compiled_regex>();
        // On failure compiled is still false, so the destructor does not call regfree on an
        // expression that was not compiled. REG_NOSUB fits because match_term needs just yes or
        // no.
        if (regcomp(&node.cmdre->re, arg, REG_EXTENDED | REG_NOSUB) != 0)
            return fail(strprintf(_("invalid regular expression: %s"), arg));
        node.cmdre->compiled = true;
        node.text = arg; /* for a query on the central store */
        break;
    case ST_FROMDATE:
    case ST_TODATE:
        node.tstamp = get_date(arg);
        if (node.tstamp == -1) return fail(strprintf(_("could not parse date \"%s\""), arg));
        break;
    default:
        node.text = arg;
        break;
    }
    list.push_back(std::move(node));
    pos += 2;
    return true;
}

// Parses one level up to its ")" or the end of argv. The pending flags are local, so in "! ( user
// alice )" the "!" belongs to the group and not to the term inside.
bool parser::parse_level(search_list &list)
{
    bool or_pending = false, not_pending = false;
    auto flag_last = [&] {
        list.back().or_term = or_pending;
        list.back().negated = not_pending;
        or_pending = not_pending = false;
    };
    auto dangling = [&] {
        if (or_pending) return fail(_("illegal trailing \"or\""));
        if (not_pending) return fail(_("illegal trailing \"!\""));
        return true;
    };

    for (const char *word; (word = argv[pos]) != nullptr;) {
        if (std::strcmp(word, "!") == 0) {
            not_pending = true;
            pos++;
        } else if (std::strcmp(word, "(") == 0) {
            // Counts the groups open at this moment, so groups side by side do not add up; the
            // limit also bounds the recursion.
            if (open_groups >= STACK_NODE_SIZE)
                return fail(
                    strprintf(_("too many parenthesized expressions, max %d"), STACK_NODE_SIZE));
            open_groups++;
            pos++;
            list.emplace_back();
            list.back().type = ST_EXPR;
            flag_last();
            if (!parse_level(list.back().expr)) return false;
        } else if (std::strcmp(word, ")") == 0) {
            if (open_groups == 0) return fail(_("unmatched ')' in expression"));
            open_groups--;
            pos++;
            return dangling();
        } else if (abbreviates(word, "and", 1)) {
            pos++;
        } else if (abbreviates(word, "or", 1)) {
            or_pending = true;
            pos++;
        } else {
            const keyword *kw = nullptr;
            for (const keyword &k : keywords) {
                if (abbreviates(word, k.name, k.min_len)) {
                    kw = &k;
                    break;
                }
            }
            if (kw == nullptr) {
                // These fall short of the two letters that "cwd", "command", "todate" and "tty"
                // need, so they get a message of their own.
                if (std::strcmp(word, "c") == 0 || std::strcmp(word, "t") == 0)
                    return fail(strprintf(_("ambiguous expression \"%s\""), word));
                return fail(strprintf(_("unknown search term \"%s\""), word));
            }
            if (!parse_term(list, kw->type, word)) return false;
            flag_last();
        }
    }
    // Reached at the end of argv: a nested level that gets here has not met its ")".
    if (open_groups > 0) return fail(_("unmatched '(' in expression"));
    return dangling();
}

// Returns 1, 0 or -1 like match_search, which it calls back for a group; negation is left to the
// caller.
int match_term(const search_node &node, const log_info &log, std::string &err)
{
    switch (node.type) {
    case ST_EXPR:
        return match_search(node.expr, log, err);
    case ST_TTY:
        return node.text == log.tty;
    case ST_USER:
        return node.text == log.user;
    case ST_RUNASUSER:
        return node.text == log.runas_user;
    case ST_RUNASGROUP:
        return node.text == log.runas_group;
    case ST_CWD:
        return node.text == log.cwd;
    case ST_HOST:
        /* a local session carries no host: list_sessions refuses the term before */
        return 0;
    case ST_FROMDATE:
        // Both date limits are inclusive. session_files::read_log gives 0 for an unknown start
        // time, which fails a fromdate later than the epoch.
        return log.tstamp >= node.tstamp;
    case ST_TODATE:
        return log.tstamp <= node.tstamp;
    case ST_PATTERN: {
        // The match may start anywhere in the command line: "ls" matches "/bin/ls -l" and also
        // "false".
        int rc = regexec(&node.cmdre->re, log.cmd.c_str(), 0, nullptr, 0);
        if (rc == 0) return 1;
        if (rc == REG_NOMATCH) return 0;
        char buf[256];
        regerror(rc, &node.cmdre->re, buf, sizeof buf);
        err = buf;
        return -1;
    }
    }
    return 0;
}
} // namespace

// On failure, list may still hold the terms parsed before the error.
bool parse_search(char *const *argv, search_list &list, std::string &err)
{
    parser p;
    p.argv = argv;
    list.clear();
    if (p.parse_level(list)) return true;
    err = std::move(p.err);
    return false;
}

bool search_uses(const search_list &list, search_type type)
{
    for (const search_node &node : list)
        if (node.type == type || (node.type == ST_EXPR && search_uses(node.expr, type)))
            return true;
    return false;
}

int match_search(const search_list &list, const log_info &log, std::string &err)
{
    /*
     * A disjunction of conjunctions: the terms up to the next "or" term
     * must all match; the first alternative that does decides. An "or"
     * before the first term of a level has nothing to separate.
     */
    bool alternative = true;
    // For "user alice tty pts/1 or user bob" and a session of bob's: alice fails, the tty term is
    // skipped, the "or" sets alternative back to true, bob matches and the result is 1.
    for (std::size_t i = 0; i < list.size(); i++) {
        const search_node &node = list[i];
        if (node.or_term && i > 0) {
            if (alternative) return 1;
            alternative = true;
        }
        if (!alternative) continue;
        int v = match_term(node, log, err);
        // Tested before the negation, which would turn -1 into 0 and hide the error.
        if (v < 0) return -1;
        if (node.negated) v = !v;
        alternative = v != 0;
    }
    return alternative ? 1 : 0;
}
