/*
 * A policy file whose last line has no newline: many editors write them,
 * and a file that is refused for it refuses every command. It must read
 * exactly as the same file with the newline, whatever the last token.
 */
#include <string>

#include <gtest/gtest.h>

#include "plugins/keloers/lang/parse.h"
#include "tests/unit/policy_lang/policy_test.h"

namespace
{

struct last_line_case {
    const char *name;
    const char *text; /* the whole file but the final newline */
};

const last_line_case last_line_cases[] = {
    {"command", "u ALL = /bin/ls"},
    {"command with arguments", "u ALL = /bin/ls -l /tmp"},
    {"command with an escaped argument", "u ALL = /bin/echo a\\,b"},
    {"directory", "u ALL = /usr/bin/"},
    {"keloedit with a file", "u ALL = keloedit /etc/motd"},
    {"ALL", "u ALL = ALL"},
    {"run-as list and tag", "u ALL = (root) NOPASSWD: /bin/ls"},
    {"command alias", "Cmnd_Alias LS = /bin/ls, /bin/cat -n"},
    {"user alias", "User_Alias ADMINS = alice, bob"},
    {"alias used last", "Cmnd_Alias LS = /bin/ls\nu ALL = LS"},
    {"Defaults flag", "Defaults !lecture"},
    {"Defaults value", "Defaults passwd_tries=3"},
    {"Defaults list value", "Defaults env_keep += HOME"},
    {"Defaults quoted value", "Defaults env_keep += \"A B\""},
    {"Defaults bound to a command", "Defaults!/bin/ls !lecture"},
    {"quoted group", "\"%wheel\" ALL = ALL"},
    {"comment", "u ALL = ALL\n# the end"},
    {"command and comment", "u ALL = /bin/ls # the end"},
    {"continued line", "u ALL = /bin/ls a \\\n b"},
};

TEST(LastLine, ReadsAsIfItEndedWithANewline)
{
    for (const auto &c : last_line_cases) {
        const parsed with = parse_text(std::string(c.text) + "\n");
        const parsed without = parse_text(c.text);
        EXPECT_FALSE(with.r.parse_error) << c.name << ": the case itself is wrong";
        EXPECT_EQ(without.tree, with.tree) << c.name;
        EXPECT_EQ(without.status, with.status) << c.name;
        EXPECT_EQ(without.r.parse_error, with.r.parse_error) << c.name;
    }
    init_parser(nullptr, true);
}

/* What is wrong with a newline is as wrong without one. */
TEST(LastLine, ErrorsStayErrors)
{
    for (const char *text : {"\"abc", "u ALL = /bin/ls \\", "Defaults x=", "u ALL ="}) {
        EXPECT_TRUE(parse_text(std::string(text) + "\n").r.parse_error) << text;
        EXPECT_TRUE(parse_text(text).r.parse_error) << text;
    }
    init_parser(nullptr, true);
}

/*
 * Each file's last line stands on its own: an included file without its
 * newline ends there, the including file goes on after the directive, and
 * a directive on the last line of a file is followed too.
 */
TEST(LastLine, IncludedFilesAndDirectives)
{
    ScratchDir dir;
    const std::string inc = dir.write("inc", "a ALL = /bin/ls -l");
    const std::string d = dir.mkdir("conf.d");
    dir.write("conf.d/b", "Defaults:b !lecture");
    dir.write("conf.d/c", "c ALL = /bin/cat");

    const parsed nested = parse_path(dir.write("main", "#include " + inc + "\nz ALL = ALL\n"));
    const parsed last_include = parse_path(dir.write("main2", "z ALL = ALL\n#include " + inc));
    const parsed last_includedir = parse_path(dir.write("main3", "z ALL = ALL\n#includedir " + d));
    const parsed reference = parse_text("a ALL = /bin/ls -l\nz ALL = ALL\n");
    const parsed reference2 = parse_text("z ALL = ALL\na ALL = /bin/ls -l\n");
    const parsed reference3 = parse_text("z ALL = ALL\nDefaults:b !lecture\nc ALL = /bin/cat\n");
    EXPECT_EQ(nested.tree, reference.tree);
    EXPECT_FALSE(nested.r.parse_error);
    EXPECT_EQ(last_include.tree, reference2.tree);
    EXPECT_FALSE(last_include.r.parse_error);
    EXPECT_EQ(last_includedir.tree, reference3.tree);
    EXPECT_FALSE(last_includedir.r.parse_error);

    /* The including file's line count is its own after the included file ended early. */
    const parsed late = parse_path(dir.write("main4", "#include " + inc + "\nz ALL = ALL\nfoo\n"));
    EXPECT_TRUE(late.r.parse_error);
    EXPECT_EQ(late.r.errorlineno, 3);
    init_parser(nullptr, true);
}

} // namespace
