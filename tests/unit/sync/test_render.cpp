/*
 * From directory entries to a policy: the order the rules come in, and
 * that nothing a hostile server can put in an entry reaches the rendered
 * policy unless it stands for exactly what the entry says.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugins/keloers/lang/timewin.h"
#include "plugins/keloers/sync/entries.h"
#include "plugins/keloers/sync/render.h"

namespace
{

using attrs = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Takes the full DN as it stands, so a test can pass a bare "cn=d" or one with a newline in it.
// Attribute names become lower-case keys, and a name given twice keeps only its last values.
dir_entry entry(const std::string &dn, const attrs &a)
{
    dir_entry e;
    e.dn = dn;
    for (const auto &[name, values] : a) {
        std::string lower = name;
        for (char &c : lower)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        e.attrs[lower] = values;
    }
    return e;
}

// A complete, valid rule that a test alters through more, so that a refusal can be traced to the
// one attribute it changed. An attribute named in more replaces the default values as a whole:
// {"keloOrder", {"1", "2"}} leaves two orders, not three.
dir_entry rule(const std::string &cn, const std::string &order, const attrs &more = {})
{
    attrs a = {{"objectClass", {"top", "keloRule"}},
               {"keloOrder", {order}},
               {"keloUser", {"alice"}},
               {"keloHost", {"ALL"}},
               {"keloCommand", {"/bin/ls"}}};
    for (const auto &m : more) {
        bool replaced = false;
        // The comma joins both assignments under the one if. Names are compared exactly here,
        // before entry() folds their case.
        for (auto &x : a)
            if (x.first == m.first) x.second = m.second, replaced = true;
        if (!replaced) a.push_back(m);
    }
    // The cn is not escaped, which lets the test of hostile content put a newline into the DN.
    return entry("cn=" + cn + ",ou=kelo,dc=test", a);
}

/* The rendered text, or "ERROR: why". */
std::string render(const std::vector<dir_entry> &in, time_t now = 0, bool drop = false,
                   entry_limits limits = {})
{
    // Runs both stages, reading the entries and then rendering them, and folds a failure of either
    // into the returned string. Callers tell the outcomes apart by the start: "ERROR: " for a
    // failure, "# dn: " for a policy, as no source is set here and so no header comes first.
    std::vector<policy_entry> entries;
    std::string error;
    if (!read_entries(in, limits, &entries, &error)) return "ERROR: " + error;
    render_options opts;
    // With the defaults, now is 0 and drop is false, so rules are rendered whatever their dates
    // and the results do not depend on the clock.
    opts.now = now;
    opts.drop_expired = drop;
    render_result r;
    if (!render_policy(entries, opts, &r, &error)) return "ERROR: " + error;
    return r.text;
}

// The entries are passed out of order on purpose: the output must follow keloOrder as a number,
// then the DN, with the alias ahead of them though it has no order.
TEST(SyncRender, OrderThenDnThenAliasesFirst)
{
    // A prefix such as {0} sorts the values of one attribute and is then removed: "{1}!bob",
    // "{0}%ops" comes out as "%ops, !bob". Values without a prefix, like the alias members, stay
    // in the order given.
    std::string text = render({
        rule("b", "20"),
        rule("a", "20", {{"keloUser", {"{1}!bob", "{0}%ops"}}}),
        rule("c", "-5", {{"keloCommand", {"{1}/bin/b x", "{0}ALL"}}, {"keloTag", {"NOPASSWD"}}}),
        entry("cn=d,ou=kelo,dc=test", {{"objectClass", {"keloDefaults"}},
                                       {"keloOrder", {"1"}},
                                       {"keloOption", {"{1}passwd_tries=4", "{0}!lecture"}},
                                       {"keloUser", {"%ops"}}}),
        entry("cn=al,ou=kelo,dc=test", {{"objectClass", {"keloAlias"}},
                                        {"keloAliasKind", {"Cmnd"}},
                                        {"keloAliasName", {"BACKUP"}},
                                        {"keloMember", {"/bin/tar", "/bin/cpio"}}}),
        rule("e", "30", {{"keloCommand", {"BACKUP"}}}),
    });
    // The orders run -5 (c), 1 (d), 20 (a, b) and 30 (e); a precedes b by DN alone. The comparison
    // is exact, down to the space at the start of each rule line and the tag repeated before each
    // command.
    EXPECT_EQ(text, "# dn: cn=al,ou=kelo,dc=test\n"
                    "Cmnd_Alias BACKUP = /bin/tar, /bin/cpio\n"
                    "# dn: cn=c,ou=kelo,dc=test\n"
                    " alice ALL = NOPASSWD: ALL, NOPASSWD: /bin/b x\n"
                    "# dn: cn=d,ou=kelo,dc=test\n"
                    "Defaults:%ops !lecture, passwd_tries=4\n"
                    "# dn: cn=a,ou=kelo,dc=test\n"
                    " %ops, !bob ALL = /bin/ls\n"
                    "# dn: cn=b,ou=kelo,dc=test\n"
                    " alice ALL = /bin/ls\n"
                    "# dn: cn=e,ou=kelo,dc=test\n"
                    " alice ALL = BACKUP\n");
}

TEST(SyncRender, RunasTagsAndWindow)
{
    // The start is 09:00:00.5 at one hour ahead of UTC, which is 08:00:00.5Z. It is rounded up to
    // 08:00:01Z, so the rule does not begin early. The end gives only the hour, and 2025030117Z is
    // read as 17:00:00Z.
    std::string text = render({rule("a", "1",
                                    {{"keloRunAsUser", {"root", "#0"}},
                                     {"keloRunAsGroup", {"wheel"}},
                                     {"keloTag", {"LOG_OUTPUT", "NOPASSWD", "NOPASSWD"}},
                                     {"keloStartTime", {"20250301090000.5+0100"}},
                                     {"keloEndTime", {"2025030117Z"}},
                                     {"keloCommand", {"{0}/bin/a", "{1}/bin/b"}}})});
    // Run-as list, tags and window are written out again for each command. The doubled NOPASSWD
    // appears once, and it comes before LOG_OUTPUT although it was listed after it.
    EXPECT_EQ(text, "# dn: cn=a,ou=kelo,dc=test\n"
                    " alice ALL = (root, #0 : wheel) NOPASSWD: LOG_OUTPUT: START=20250301080001Z: "
                    "END=20250301170000Z: /bin/a, (root, #0 : wheel) NOPASSWD: LOG_OUTPUT: "
                    "START=20250301080001Z: END=20250301170000Z: /bin/b\n");
}

// Calls both stages directly because render() returns only the text, while this test also needs
// the counts and the next change.
TEST(SyncRender, ExpiredRulesAreLeftOutAndTheNextChangeIsKnown)
{
    std::vector<policy_entry> entries;
    std::string error;
    ASSERT_TRUE(read_entries({rule("old", "1", {{"keloEndTime", {"20250101000000Z"}}}),
                              rule("now", "2", {{"keloEndTime", {"20250301000000Z"}}}),
                              rule("later", "3", {{"keloStartTime", {"20250201000000Z"}}})},
                             {}, &entries, &error))
        << error;
    // At 15 January 2025, old has ended, now runs until 1 March and later starts on 1 February.
    render_options opts;
    policy_time_parse("20250115000000Z", &opts.now);
    opts.drop_expired = true;
    render_result r;
    ASSERT_TRUE(render_policy(entries, opts, &r, &error)) << error;
    // rules counts what was read and rules_written what is left after dropping. A rule that has
    // not started yet is still written, with its window, so only old is missing.
    EXPECT_EQ(r.rules, 3u);
    EXPECT_EQ(r.rules_written, 2u);
    EXPECT_EQ(r.text.find("cn=old"), std::string::npos);
    // The earliest boundary still ahead: 1 February, when later starts, comes before 1 March, when
    // now ends.
    EXPECT_EQ(policy_time_format(r.next_change), "20250201000000Z");
}

// Each case has one fault that must stop it either when the entries are read or when the policy is
// rendered; render() reports both alike. The text in why is a fragment of the expected message,
// which shows that the case failed for its own reason and not for some other one.
TEST(SyncRender, HostileContentNeverRenders)
{
    const struct {
        const char *what;
        std::vector<dir_entry> entries;
        const char *why;
    } cases[] = {
        {"two users in one value", {rule("a", "1", {{"keloUser", {"alice, bob"}}})}, "rule"},
        {"a privilege in a command",
         {rule("a", "1", {{"keloCommand", {"/bin/ls : ALL = ALL"}}})},
         ""},
        {"a tag in a command", {rule("a", "1", {{"keloCommand", {"NOPASSWD: /bin/sh"}}})}, "rule"},
        {"a run-as list in a command", {rule("a", "1", {{"keloCommand", {"(root) /bin/sh"}}})}, ""},
        {"a window in a command",
         {rule("a", "1", {{"keloCommand", {"START=20250101000000Z: /bin/sh"}}})},
         "rule"},
        {"a second command", {rule("a", "1", {{"keloCommand", {"/bin/ls, /bin/sh"}}})}, "rule"},
        {"an include", {rule("a", "1", {{"keloUser", {"#include /etc/shadow"}}})}, "rule"},
        {"a comment swallowing the line", {rule("a", "1", {{"keloUser", {"alice # "}}})}, ""},
        {"a Defaults keyword", {rule("a", "1", {{"keloUser", {"Defaults"}}})}, ""},
        {"a newline", {rule("a", "1", {{"keloUser", {"alice ALL = ALL\nbob"}}})}, "control"},
        {"a carriage return", {rule("a", "1", {{"keloCommand", {"/bin/ls\r"}}})}, "control"},
        {"an escape sequence", {rule("a", "1", {{"keloCommand", {"/bin/ls \x1b[2J"}}})}, "control"},
        {"a C1 control", {rule("a", "1", {{"keloCommand", {"/bin/ls \xc2\x9b"}}})}, "control"},
        {"not UTF-8", {rule("a", "1", {{"keloCommand", {"/bin/ls \xff"}}})}, "UTF-8"},
        {"a DN with a newline", {rule("a\nALL ALL = ALL", "1")}, "DN"},
        {"a huge value",
         {rule("a", "1", {{"keloCommand", {"/bin/" + std::string(20000, 'x')}}})},
         "max_value_size"},
        {"an option with a second setting",
         {entry("cn=d", {{"objectClass", {"keloDefaults"}},
                         {"keloOrder", {"1"}},
                         {"keloOption", {"lecture, !authenticate"}}})},
         "more statements"},
        {"an option that is not one",
         {entry(
             "cn=d",
             {{"objectClass", {"keloDefaults"}}, {"keloOrder", {"1"}}, {"keloOption", {"= x"}}})},
         "option name"},
        {"a Defaults bound twice",
         {entry("cn=d", {{"objectClass", {"keloDefaults"}},
                         {"keloOrder", {"1"}},
                         {"keloOption", {"lecture"}},
                         {"keloUser", {"a"}},
                         {"keloHost", {"h"}}})},
         "two kinds"},
        {"an alias defining another",
         {entry("cn=al", {{"objectClass", {"keloAlias"}},
                          {"keloAliasKind", {"User"}},
                          {"keloAliasName", {"A"}},
                          {"keloMember", {"a : B = root"}}})},
         "aliases"},
        {"an alias name that is not one",
         {entry("cn=al", {{"objectClass", {"keloAlias"}},
                          {"keloAliasKind", {"User"}},
                          {"keloAliasName", {"A = x : B"}},
                          {"keloMember", {"a"}}})},
         "alias name"},
        {"an undefined alias", {rule("a", "1", {{"keloCommand", {"NOSUCH"}}})}, "alias"},
        {"two definitions of one alias",
         {entry("cn=a1", {{"objectClass", {"keloAlias"}},
                          {"keloAliasKind", {"User"}},
                          {"keloAliasName", {"A"}},
                          {"keloMember", {"a"}}}),
          entry("cn=a2", {{"objectClass", {"keloAlias"}},
                          {"keloAliasKind", {"User"}},
                          {"keloAliasName", {"A"}},
                          {"keloMember", {"b"}}})},
         "parse"},
        {"an unknown tag", {rule("a", "1", {{"keloTag", {"NOPASSWD: ALL"}}})}, "tag"},
        {"contradicting tags",
         {rule("a", "1", {{"keloTag", {"NOPASSWD", "PASSWD"}}})},
         "contradicting"},
        {"an empty window",
         {rule("a", "1",
               {{"keloStartTime", {"20250101000000Z"}}, {"keloEndTime", {"20250101000000Z"}}})},
         "before"},
        {"a time that is none", {rule("a", "1", {{"keloEndTime", {"20250230000000Z"}}})}, "time"},
        {"a missing list",
         {entry("cn=r", {{"objectClass", {"keloRule"}}, {"keloOrder", {"1"}}})},
         "missing"},
        {"an order that is no number", {rule("a", "1x")}, "integer"},
        {"two orders", {rule("a", "1", {{"keloOrder", {"1", "2"}}})}, "more than one"},
        {"two kinds",
         {rule("a", "1", {{"objectClass", {"keloRule", "keloAlias"}}})},
         "exactly one"},
        {"an empty value", {rule("a", "1", {{"keloUser", {""}}})}, "empty"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string got = render(c.entries);
        // A case that renders ends the whole test here, since there is no message to examine; the
        // trace set above names the case.
        ASSERT_EQ(got.rfind("ERROR: ", 0), 0u) << got;
        // The loop after this reads the message as unsigned char. With a signed char, bytes from
        // 0x80 up would be negative and count as control characters.
        EXPECT_NE(got.find(c.why), std::string::npos) << got;
        /* What is named in the message is escaped: no control character reaches the log. */
        for (unsigned char ch : got)
            EXPECT_FALSE(ch < 0x20 && ch != '\n') << got;
    }
}

// Checks the bound from both sides: eleven entries are refused with the setting's name in the
// message, and exactly ten are accepted.
TEST(SyncRender, TooManyEntries)
{
    std::vector<dir_entry> many;
    // The number serves as both name and order, so the entries are distinct and the count is the
    // only thing that can be wrong with them.
    for (int i = 0; i < 11; i++)
        many.push_back(rule("r" + std::to_string(i), std::to_string(i)));
    entry_limits limits;
    limits.max_entries = 10;
    EXPECT_NE(render(many, 0, false, limits).find("max_entries"), std::string::npos);
    many.pop_back();
    EXPECT_EQ(render(many, 0, false, limits).rfind("# dn: ", 0), 0u);
}

// The counterpart to the hostile cases: "alice, bob" is refused there as two users, while a\,b
// with its comma escaped is one user and has to pass. The same holds for a quoted "ALL",
// wildcards, negation and an empty argument list written as "".
TEST(SyncRender, EscapedValuesStandForOneElement)
{
    /* Written as in a file, a value may hold what the language escapes or quotes. */
    std::string text = render({rule(
        "a", "1",
        {{"keloUser", {"a\\,b", "\"ALL\"", "%:plugin_group", "+ng"}},
         {"keloHost", {"10.0.0.0/8", "web*", "!db1"}},
         {"keloCommand",
          {"/bin/echo a\\,b\\* \\:", "/usr/bin/", "keloedit /etc/*.conf", "!/bin/sh \"\""}}})});
    // Only success is checked, by the first comment line of the policy; the exact rendering of
    // these values is not compared.
    EXPECT_EQ(text.rfind("# dn: ", 0), 0u) << text;
}

// With a source set, the text opens with two header lines ahead of the first entry, the mark and
// then the source.
TEST(SyncRender, HeaderNamesTheSource)
{
    std::vector<policy_entry> entries;
    std::string error;
    ASSERT_TRUE(read_entries({rule("a", "1")}, {}, &entries, &error));
    render_options opts;
    opts.source = "ldaps://ldap1/ ou=kelo,dc=test";
    render_result r;
    ASSERT_TRUE(render_policy(entries, opts, &r, &error)) << error;
    // The macros are string literals that the compiler joins with their neighbours into one
    // prefix. rfind() from position 0 requires it at the very start of the text.
    EXPECT_EQ(r.text.rfind(REPLICA_MARK "\n" REPLICA_SOURCE "ldaps://ldap1/ ou=kelo,dc=test\n", 0),
              0u);
}

} // namespace
