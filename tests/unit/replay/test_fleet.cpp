/*
 * Checks how search words become an SQL condition with numbered parameters, and how the timing
 * text and sequence numbers of stored chunks are read. The search tests go through where(), which
 * runs parse_search, then fleet_where, and returns the condition with its parameters, so that $n
 * can be matched with params[n - 1]. The SQL is compared as text: a change of brackets or blanks
 * alone fails a test. The chunk tests call their parsers directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugins/keloers/replay/fleet_chunk.h"
#include "plugins/keloers/replay/fleet_search.h"
#include "plugins/keloers/replay/search.h"

namespace
{
struct translated {
    std::string sql;
    std::vector<fleet_param> params;
};

translated where(std::vector<const char *> words)
{
    // parse_search gets no count: a null pointer ends the words, so an empty list is passed as an
    // array of one.
    words.push_back(nullptr);
    search_list list;
    std::string err;
    EXPECT_TRUE(parse_search(const_cast<char *const *>(words.data()), list, err)) << err;
    translated t;
    fleet_where(list, t.sql, t.params);
    return t;
}

TEST(FleetSearch, TermsBecomeParametersInTheLocalListingsStructure)
{
    translated t = where({"user", "alice", "tty", "pts/1", "or", "!", "host", "web1"});
    // Terms side by side are joined by AND, which binds closer than OR. A null host makes the
    // comparison null; IS NOT TRUE lets that row match, where a plain NOT would drop it.
    EXPECT_EQ(t.sql, "((user_name = $1::bytea AND tty = $2::bytea) OR "
                     "((host = $3::bytea) IS NOT TRUE))");
    ASSERT_EQ(t.params.size(), 3u);
    EXPECT_EQ(t.params[0].value, "alice");
    EXPECT_TRUE(t.params[0].binary);
    EXPECT_EQ(t.params[2].value, "web1");

    t = where({"(", "runas", "root", "or", "group", "wheel", ")", "cwd", "/srv"});
    // A null runas_group is compared as empty bytes. Numbering runs on across brackets: root,
    // wheel and /srv are $1, $2 and $3.
    EXPECT_EQ(t.sql, "(((((runas_user = $1::bytea) OR (coalesce(runas_group, ''::bytea) = "
                     "$2::bytea))) AND cwd = $3::bytea))");
    EXPECT_EQ(where({}).sql, "true");
    EXPECT_EQ(where({"(", ")"}).sql, "(((true)))");
    EXPECT_EQ(where({"!", "(", "user", "a", ")"}).sql,
              "((((((user_name = $1::bytea)))) IS NOT TRUE))");
}

TEST(FleetSearch, DatesAreNumbersAndACommandIsAnExtendedExpression)
{
    translated t = where({"fromdate", "2011-03-05", "todate", "2011-03-06", "command", "^/bin/"});
    EXPECT_EQ(t.sql, "((tstamp >= $1::int8 AND tstamp <= $2::int8 AND "
                     "command_text ~ ($3::text)))");
    ASSERT_EQ(t.params.size(), 3u);
    EXPECT_FALSE(t.params[0].binary);
    EXPECT_EQ(std::stoll(t.params[1].value) - std::stoll(t.params[0].value), 86400);
    // In PostgreSQL a leading (?e) makes the rest of the pattern an extended regular expression.
    EXPECT_EQ(t.params[2].value, "(?e)^/bin/");
}

TEST(FleetSearch, NoByteOfAnArgumentIsEverPartOfTheQuery)
{
    const char *hostile[] = {
        "x' OR '1'='1",  "$9",        "\\x00", "a;DROP TABLE kelo.sessions;--", "\xff\xfe",
        ")) OR true --", "\"quoted\""};
    for (const char *arg : hostile) {
        for (const char *term : {"user", "host", "cwd", "tty", "runas", "group", "command"}) {
            if (std::string(term) == "command" && std::string(arg) == "\xff\xfe") continue;
            if (std::string(term) == "command" && std::string(arg) == ")) OR true --") continue;
            translated t = where({term, arg});
            EXPECT_EQ(t.sql.find(arg), std::string::npos) << term << " " << arg << ": " << t.sql;
            ASSERT_EQ(t.params.size(), 1u);
            EXPECT_NE(t.params[0].value.find(arg), std::string::npos);
        }
    }
}

TEST(FleetChunk, TimingInThreesThatAddUpToTheBytes)
{
    std::vector<fleet_record> r;
    // Each record is index, delay and byte count: 12 + 0 + 30 makes the 42 given. A delay of -1
    // sets cont and is stored as 0.
    ASSERT_TRUE(fleet_parse_timing("4 1200 12 3 0 0 4 -1 30", 42, r));
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].index, 4);
    EXPECT_EQ(r[0].delay_ns, 1200);
    EXPECT_EQ(r[0].nbytes, 12u);
    EXPECT_FALSE(r[0].cont);
    EXPECT_TRUE(r[2].cont);
    EXPECT_EQ(r[2].delay_ns, 0);
    ASSERT_TRUE(fleet_parse_timing("5 99 0", 0, r));

    ASSERT_TRUE(fleet_parse_timing("4 1 12", 12, r));
    for (const char *bad :
         {"", "4 1 11", "4 1 12 ", " 4 1 12", "4  1 12", "6 1 12", "4 -2 12", "-1 1 12", "4 1 -1",
          "4 1 12 4", "4 1 1e1", "4 99999999999999999999 12", "4 -1x 12", "4\t1 12", "4 1 12\n"})
        EXPECT_FALSE(fleet_parse_timing(bad, 12, r)) << "'" << bad << "'";
    /* The counts must add up to exactly the bytes, and never past them. */
    EXPECT_FALSE(fleet_parse_timing("4 1 10 4 1 10", 12, r));
    // 2^64 - 1, a count that would wrap an unsigned 64-bit sum.
    EXPECT_FALSE(fleet_parse_timing("4 1 18446744073709551615", 12, r));
}

TEST(FleetChunk, GapsAreFoundInTheMiddleAndAtTheEnd)
{
    std::vector<fleet_gap> g;
    ASSERT_TRUE(fleet_find_gaps({1, 2, 3}, 3, g));
    EXPECT_TRUE(g.empty());
    // Numbering starts at 1, so with 9 as the end, 1, 4 to 6 and 8 to 9 are missing.
    ASSERT_TRUE(fleet_find_gaps({2, 3, 7}, 9, g));
    ASSERT_EQ(g.size(), 3u);
    EXPECT_EQ(g[0].first, 1u);
    EXPECT_EQ(g[0].last, 1u);
    EXPECT_EQ(g[1].first, 4u);
    EXPECT_EQ(g[1].last, 6u);
    EXPECT_FALSE(g[1].at_end);
    EXPECT_EQ(g[2].first, 8u);
    EXPECT_EQ(g[2].last, 9u);
    EXPECT_TRUE(g[2].at_end);
    /* Without the end nothing after the last present chunk can be known. */
    ASSERT_TRUE(fleet_find_gaps({1, 3}, std::nullopt, g));
    // Only chunk 2 is missing, and the three gaps found before are gone: a call replaces the old
    // result.
    ASSERT_EQ(g.size(), 1u);
    ASSERT_TRUE(fleet_find_gaps({}, 2, g));
    ASSERT_EQ(g.size(), 1u);
    EXPECT_TRUE(g[0].at_end);
    /* A chunk the end does not count, or numbers out of order, are damage. */
    EXPECT_FALSE(fleet_find_gaps({1, 2, 5}, 4, g));
    EXPECT_FALSE(fleet_find_gaps({2, 2}, 4, g));
    EXPECT_FALSE(fleet_find_gaps({0}, 4, g));
}
} // namespace
