/*
 * Search expressions: which sessions a list of words selects, and the
 * words that are refused, with their messages.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/keloers/iolog/iolog.h"
#include "plugins/keloers/replay/getdate.h"
#include "plugins/keloers/replay/search.h"

// Runs word lists through parse_search and match_search and compares the outcome with short
// strings. Most cases go through one helper, which turns the words into a null-terminated argv,
// parses them into a search_list and tries that on four fixed sessions, so that the letters of the
// matching ones, in table order, form the result. A refused list yields its message behind "error:
// " instead, which lets selections and refusals share the helper. The nesting limit is tested on
// parse_search directly, with argument lists built at run time.
void cleanup(int) {}

namespace
{
// The first six parameters have the same type, so swapped arguments still compile: the order is
// user, run-as user, run-as group, terminal, directory, command.
log_info session(const char *user, const char *runas, const char *group, const char *tty,
                 const char *cwd, const char *cmd, time_t when)
{
    log_info l;
    l.user = user;
    l.runas_user = runas;
    l.runas_group = group;
    l.tty = tty;
    l.cwd = cwd;
    l.cmd = cmd;
    l.tstamp = when;
    return l;
}

/* The sessions, named by one letter each. */
const std::vector<std::pair<char, log_info>> &sessions()
{
    // Built once, on the first call. A bare date means local midnight, so 'c' lies exactly on the
    // bound of "todate 2011-03-10" and 'b', at noon, on that of "fromdate 2011-03-05 12:00";
    // moving either time loses the check that both ends are included.
    static const std::vector<std::pair<char, log_info>> all = {
        {'a', session("alice", "root", "", "/dev/pts/1", "/home/alice", "/usr/bin/vi /etc/motd",
                      get_date("2011-03-01"))},
        {'b', session("alice", "bob", "staff", "/dev/pts/2", "/tmp", "/bin/ls -l",
                      get_date("2011-03-05 12:00"))},
        {'c', session("bob", "root", "wheel", "/dev/pts/1", "/home/bob", "/bin/sh",
                      get_date("2011-03-10"))},
        {'d', session("carol", "root", "", "console", "/", "/usr/bin/vi /etc/hosts",
                      get_date("2011-04-01"))},
    };
    return all;
}

// Stores the pointers without copying the text, so the words must outlive the vector; string
// literals do. They must not be written through either, despite the cast.
std::vector<char *> words(std::initializer_list<const char *> list)
{
    std::vector<char *> v;
    for (const char *w : list)
        v.push_back(const_cast<char *>(w));
    // parse_search gets no count, so this null is what ends the list.
    v.push_back(nullptr);
    return v;
}

/* The letters of the sessions the words select, or "error: message". */
std::string select(std::initializer_list<const char *> list)
{
    std::vector<char *> argv = words(list);
    search_list expr;
    std::string err;
    if (!parse_search(argv.data(), expr, err)) return "error: " + err;
    std::string out;
    for (const auto &[name, log] : sessions()) {
        // Negative is a failure, zero no match, positive a match; testing only for non-zero would
        // count a failure as a selected session.
        int m = match_search(expr, log, err);
        if (m < 0) return "match error: " + err;
        if (m) out += name;
    }
    return out;
}
} // namespace

// Several cases have a result that a wrong precedence would change. "user alice tty /dev/pts/2 or
// user bob" gives b from the first pair and c from the second; if "or" bound tighter, only b would
// be left. Likewise "! user alice or runas bob" gives c and d, plus b, whereas negating the whole
// would drop b.
TEST(Search, Selections)
{
    // The arrays behind the word lists live as long as this table because they are initialised in
    // place with it; a list assigned to an element later would dangle.
    struct {
        std::initializer_list<const char *> words;
        const char *want;
    } cases[] = {
        {{}, "abcd"},
        {{"user", "alice"}, "ab"},
        {{"u", "alice"}, "ab"},
        {{"user", "alice", "or", "user", "bob"}, "abc"}, /* both users' sessions */
        {{"user", "alice", "o", "user", "carol"}, "abd"},
        {{"user", "alice", "tty", "/dev/pts/1"}, "a"},
        {{"user", "alice", "and", "tty", "/dev/pts/1"}, "a"},
        {{"user", "alice", "tty", "/dev/pts/2", "or", "user", "bob"}, "bc"}, /* and binds tighter */
        {{"user", "bob", "or", "user", "alice", "tty", "/dev/pts/2"}, "bc"},
        {{"(", "user", "alice", "or", "user", "bob", ")", "tty", "/dev/pts/1"}, "ac"},
        {{"!", "user", "root"}, "abcd"},
        {{"!", "runas", "root"}, "b"},
        {{"!", "(", "user", "alice", "or", "user", "bob", ")"}, "d"},
        {{"!", "user", "alice", "or", "runas", "bob"}, "bcd"},
        {{"user", "alice", "!", "group", "staff"}, "a"},
        {{"group", "wheel", "or", "group", "staff"}, "bc"},
        {{"g", ""}, "ad"}, /* the empty run-as group */
        {{"cwd", "/tmp"}, "b"},
        {{"cw", "/"}, "d"},
        {{"tt", "console"}, "d"},
        {{"command", "^/usr/bin/vi"}, "ad"},
        {{"co", "hosts$"}, "d"},
        {{"comm", "l"}, "b"},
        {{"fromdate", "2011-03-05"}, "bcd"},
        {{"f", "2011-03-05 12:00", "todate", "2011-03-10"}, "bc"}, /* both ends included */
        {{"to", "2011-03-04"}, "a"},
        {{"todate", "2011-03-04", "or", "fromdate", "2011-03-20"}, "ad"},
        {{"(", ")"}, "abcd"},
        {{"(", "(", "user", "carol", ")", ")"}, "d"},
        {{"or", "user", "bob"}, "c"}, /* an or with nothing before it separates nothing */
        {{"user", "alice", "or", "or", "user", "bob"}, "abc"},
        {{"runas", "root", "r", "nobody", "or", "cwd", "/"}, "d"},
    };
    for (const auto &c : cases) {
        std::string joined;
        for (const char *w : c.words)
            joined += std::string(w) + " ";
        EXPECT_EQ(select(c.words), c.want) << joined;
    }
}

// Messages quote the word as typed, so "fr" is reported as "fr". An abbreviation must fit one
// keyword: "c" could be command or cwd, "t" tty or todate.
TEST(Search, Refusals)
{
    struct {
        std::initializer_list<const char *> words;
        const char *want;
    } cases[] = {
        {{"c", "x"}, "error: ambiguous expression \"c\""},
        {{"t", "x"}, "error: ambiguous expression \"t\""},
        {{"x"}, "error: unknown search term \"x\""},
        {{"users", "x"}, "error: unknown search term \"users\""}, /* longer than the keyword */
        {{"ct", "x"}, "error: unknown search term \"ct\""},
        {{""}, "error: unknown search term \"\""},
        {{"user"}, "error: user requires an argument"},
        {{"fr"}, "error: fr requires an argument"},
        {{"user", "a", "("}, "error: unmatched '(' in expression"},
        {{"(", "user", "a"}, "error: unmatched '(' in expression"},
        {{")"}, "error: unmatched ')' in expression"},
        {{"(", "user", "a", ")", ")"}, "error: unmatched ')' in expression"},
        {{"user", "a", "or"}, "error: illegal trailing \"or\""},
        {{"user", "a", "!"}, "error: illegal trailing \"!\""},
        {{"(", "user", "a", "or", ")"}, "error: illegal trailing \"or\""},
        {{"(", "!", ")"}, "error: illegal trailing \"!\""},
        {{"command", "("}, "error: invalid regular expression: ("},
        {{"fromdate", "the day after"}, "error: could not parse date \"the day after\""},
        {{"todate", "feb 30"}, "error: could not parse date \"feb 30\""},
    };
    // The first word labels a failure, so a list in this table must not be empty.
    for (const auto &c : cases)
        EXPECT_EQ(select(c.words), c.want) << *c.words.begin();
}

TEST(Search, GroupDepth)
{
    // Depth 2 gives "( ( user carol ) )". The message comes back without the "error: " prefix, as
    // select is not involved.
    auto nested = [](int depth) {
        std::vector<const char *> w(depth, "(");
        w.push_back("user");
        w.push_back("carol");
        for (int i = 0; i < depth; i++)
            w.push_back(")");
        std::vector<char *> argv;
        for (const char *s : w)
            argv.push_back(const_cast<char *>(s));
        argv.push_back(nullptr);
        search_list expr;
        std::string err;
        bool ok = parse_search(argv.data(), expr, err);
        return ok ? std::string("ok") : err;
    };
    // The last accepted depth and the first refused one, so a limit shifted by one fails here.
    EXPECT_EQ(nested(32), "ok");
    EXPECT_EQ(nested(33), "too many parenthesized expressions, max 32");
}
