/*
 * Checks how the parser follows #include and #includedir: which files it reads and in what order,
 * how line numbers and file names are kept across files, and what a missing, unreadable or too
 * deeply nested file does to the parse. Later tests cover the file and line stored in each rule, a
 * host callback that drops rules during the parse, and the list of sources read. The tests write
 * real files into a scratch directory, parse a main file there, and then read the global tree or
 * its dump. Other globals, such as dump_opened, parse_sink and the host name, are inputs or
 * outputs too and must be reset between tests.
 */
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "plugins/keloers/lang/parse.h"
#include "plugins/keloers/lang/toke.h"
#include "tests/unit/policy_lang/policy_test.h"

namespace
{

// Counts the entries of /proc/self/fd. The descriptor that the iteration itself holds open is part
// of the count, so the number is only good for comparing with another call, where that extra one
// cancels out.
size_t open_fds()
{
    size_t n = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/fd"))
        n++;
    return n;
}

// Gives the dump of "<user> ALL = ALL", so that expected trees can be put together by joining
// rules in reading order. It fits a single plain user name only, since the user is printed as a
// WORD.
std::string rule(const std::string &user)
{
    return "userspec [WORD(\"" + user +
           "\")]\n  privilege [ALL]\n"
           "    cmndspec ([] : []) {setenv=implied} ALL\n";
}

// Holds the scratch directory of one test and puts back the globals the parser works with.
// parse_sink is not among them: the tests that set it clear it themselves.
class Include : public ::testing::Test
{
  protected:
    // The list of opened files is global, and some tests check its exact size or that it is empty,
    // so it must start out empty.
    void SetUp() override { dump_opened.clear(); }
    void TearDown() override
    {
        init_parser(nullptr, true);
        // HostNameExpansion points this at a string literal; without the reset that host name
        // would carry over into later tests.
        kelo_user.shost = nullptr;
    }
    // Destroyed after TearDown has run, so the files still exist while the parser is being reset.
    ScratchDir dir;
};

} // namespace

TEST_F(Include, DirectoryIsReadInNameOrderSkippingDotsBackupsAndDirectories)
{
    std::string d = dir.mkdir("conf.d");
    // b is written before a, so the expected order a, b cannot come from the order of creation.
    dir.write("conf.d/b", "b ALL = ALL\n");
    dir.write("conf.d/a", "a ALL = ALL\n");
    dir.write("conf.d/b~", "backup ALL = ALL\n");
    dir.write("conf.d/c.conf", "dotted ALL = ALL\n");
    dir.write("conf.d/.hidden", "hidden ALL = ALL\n");
    // write creates the missing directory d, which makes d a subdirectory of conf.d; x inside it
    // must not be read.
    dir.write("conf.d/d/x", "subdir ALL = ALL\n");
    std::string main =
        dir.write("keloers", "first ALL = ALL\n#includedir " + d + "\nlast ALL = ALL\n");
    parsed p = parse_path(main);
    EXPECT_EQ(p.tree, rule("first") + rule("a") + rule("b") + rule("last"));
    EXPECT_EQ(p.r.result, 0);
    EXPECT_FALSE(p.r.parse_error);
    // An ASSERT, because the next lines index the vector. Two entries also mean that the skipped
    // names were not opened and that the main file is not listed.
    ASSERT_EQ(dump_opened.size(), 2U);
    EXPECT_EQ(dump_opened[0], std::make_pair(d + "/a", false));
    EXPECT_EQ(dump_opened[1], std::make_pair(d + "/b", false));
}

// Unlike a missing file named by #include, which ends the parse, a missing directory is passed
// over without an error and the rule after it is still read.
TEST_F(Include, MissingOrEmptyDirectoryIsIgnored)
{
    std::string empty = dir.mkdir("empty.d");
    parsed p = parse_path(dir.write("keloers", "#includedir " + dir.path() + "/none\n#includedir " +
                                                   empty + "\nu ALL = ALL\n"));
    EXPECT_EQ(p.tree, rule("u"));
    EXPECT_FALSE(p.r.parse_error);
}

TEST_F(Include, HostNameExpansion)
{
    // The field is a plain char pointer, hence the cast; the literal behind it must not be written
    // to.
    kelo_user.shost = const_cast<char *>("web1");
    dir.write("keloers.web1", "web ALL = ALL\n");
    dir.write("x%web1", "percent ALL = ALL\n");
    // "%h" becomes the host name, so the first path ends in keloers.web1. "%%" is no escape for a
    // single percent sign: in "x%%h" the first "%" stays and the "%h" after it is expanded, which
    // gives x%web1.
    parsed p = parse_path(dir.write("keloers", "#include " + dir.path() + "/keloers.%h\n#include " +
                                                   dir.path() + "/x%%h\n"));
    EXPECT_EQ(p.tree, rule("web") + rule("percent"));
    EXPECT_FALSE(p.r.parse_error);
}

TEST_F(Include, RestOfTheDirectiveLineIsScannedAfterTheFile)
{
    std::string inc = dir.write("inc", "i ALL = ALL\n");
    parsed p = parse_path(dir.write("keloers", "#include " + inc + " # note\nu ALL = ALL\n"));
    EXPECT_EQ(p.tree, rule("i") + rule("u"));
    EXPECT_FALSE(p.r.parse_error);

    /* Text after the path is ordinary text of the including file's line 2. */
    p = parse_path(dir.write("keloers", "\n#include " + inc + " b\nu ALL = ALL\n"));
    // The stray b costs only its own line: the included rule was complete before it, and parsing
    // resumes on the line after the directive.
    EXPECT_EQ(p.tree, rule("i") + rule("u"));
    EXPECT_TRUE(p.r.parse_error);
    EXPECT_EQ(p.r.errorlineno, 2);
    EXPECT_EQ(p.r.errorfile, dir.path() + "/keloers");
}

TEST_F(Include, LineNumbersResumeInTheIncludingFile)
{
    std::string ten;
    for (int i = 0; i < 10; i++)
        ten += "# line " + std::to_string(i + 1) + "\n";
    std::string inc = dir.write("inc", ten);
    std::string main = dir.write("keloers", "#include " + inc + "\nu ALL = ALL\nfoo\n");
    parsed p = parse_path(main);
    EXPECT_EQ(p.r.errorlineno, 3);
    EXPECT_EQ(p.r.errorfile, main);

    /* An error inside the included file names that file and its line. */
    inc = dir.write("inc", "a ALL = ALL\n\nbad\n");
    p = parse_path(main);
    EXPECT_EQ(p.r.errorlineno, 3);
    EXPECT_EQ(p.r.errorfile, inc);
    EXPECT_EQ(p.tree, rule("a") + rule("u"));
}

// f1 counts as level 1, below the main file. With 144 levels the innermost file f144 is read and
// its rule kept; with 145, f144 holds one more directive, which is refused, so the error names
// f144 and not f145.
TEST_F(Include, NestingStopsAtTheHundredAndFortyFifthLevel)
{
    for (int levels : {144, 145}) {
        /* f<n> includes f<n+1>; the innermost holds a rule. */
        for (int i = 1; i <= levels; i++) {
            std::string next = dir.path() + "/f" + std::to_string(i + 1);
            // The second round rewrites the files of the first, turning f144 from a rule into an
            // include of f145.
            dir.write("f" + std::to_string(i),
                      i == levels ? "deep ALL = ALL\n" : "#include " + next + "\n");
        }
        std::string main = dir.write("keloers", "#include " + dir.path() + "/f1\nu ALL = ALL\n");
        // Taken before the capture starts and compared after it has ended, so the descriptors used
        // by the capture are in neither count.
        size_t fds = open_fds();
        testing::internal::CaptureStderr();
        struct dump_result r = dump_parse_file(main.c_str(), false);
        std::string err = testing::internal::GetCapturedStderr();
        std::string tree = dump_tree();
        if (levels == 144) {
            EXPECT_FALSE(r.parse_error) << err;
            EXPECT_EQ(tree, rule("deep") + rule("u"));
        } else {
            EXPECT_TRUE(r.parse_error);
            EXPECT_NE(err.find("too many levels of includes"), std::string::npos) << err;
            EXPECT_EQ(r.errorfile, dir.path() + "/f144");
        }
        /* Every included stream is closed, also when the parse stopped inside them. */
        EXPECT_EQ(open_fds(), fds);
    }
}

TEST_F(Include, MissingFileEndsTheParseWithAMessage)
{
    std::string main =
        dir.write("keloers", "a ALL = ALL\n#include " + dir.path() + "/nope\nb ALL = ALL\n");
    testing::internal::CaptureStderr();
    struct dump_result r = dump_parse_file(main.c_str(), false);
    std::string err = testing::internal::GetCapturedStderr();
    // The rule before the directive stays in the tree, but b after it is missing, because the
    // parse stops here instead of recovering at the next line.
    EXPECT_EQ(dump_tree(), rule("a"));
    EXPECT_TRUE(r.parse_error);
    EXPECT_EQ(r.errorlineno, 2);
    EXPECT_NE(err.find(dir.path() + "/nope: No such file or directory near line 2"),
              std::string::npos)
        << err;
}

TEST_F(Include, DirectiveOnAContinuationLineIsAnError)
{
    std::string inc = dir.write("inc", "i ALL = ALL\n");
    parsed p =
        parse_path(dir.write("keloers", "u ALL = \\\n#include " + inc + "\nv ALL = ALL\nfoo\n"));
    EXPECT_TRUE(p.r.parse_error);
    EXPECT_EQ(p.r.errorlineno, 2);
    // The directive is refused before the file is opened, not after reading it.
    EXPECT_TRUE(dump_opened.empty());
    /* The directive's newline still ends its line: the next line parses, lines count on. */
    EXPECT_EQ(p.tree, rule("v"));
    EXPECT_EQ(p.r.result, 0);
}

TEST_F(Include, UnreadableFileAsAnOrdinaryUser)
{
    // Root can read files whatever their mode, so the test has to change to another user, which
    // only root can do.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
    std::string secret = dir.write("secret", "s ALL = ALL\n");
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    std::string d = dir.mkdir("locked.d");
    dir.write("locked.d/x", "x ALL = ALL\n");
    ASSERT_EQ(chmod(d.c_str(), 0700), 0);
    std::string main =
        dir.write("keloers", "#includedir " + d + "\n#include " + secret + "\nu ALL = ALL\n");
    // The other user must be able to pass through the scratch directory, or the parse would fail
    // on the main file before it reached the locked entries.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);

    // A process that has given up root cannot take it back, so the parse runs in a child, which
    // reports only through its exit status: 10 if changing the user failed, 11 or 12 if the
    // outcome was wrong.
    pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        // The groups must be changed before the user, because after setuid the process no longer
        // has the right to do so.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
        testing::internal::CaptureStderr();
        struct dump_result r = dump_parse_file(main.c_str(), false);
        std::string err = testing::internal::GetCapturedStderr();
        /* The directory is refused first, with its own message; the parse ends there. */
        bool ok = r.parse_error && r.errorlineno == 1 &&
                  err.find(d + ": Permission denied") != std::string::npos && dump_tree().empty();
        // _exit skips destructors and exit handlers, so the child does not remove the scratch
        // directory the parent still uses.
        _exit(ok ? 0 : 11);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit status to compare, so this is checked first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    /* And a single unreadable file. */
    main = dir.write("keloers", "#include " + secret + "\nu ALL = ALL\n");
    // The first parse ended at the directory and never reached the secret file, so that file gets
    // a policy and a child of its own.
    pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
        testing::internal::CaptureStderr();
        struct dump_result r = dump_parse_file(main.c_str(), false);
        std::string err = testing::internal::GetCapturedStderr();
        bool ok = r.parse_error && err.find(secret + ": Permission denied") != std::string::npos;
        _exit(ok ? 0 : 12);
    }
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

/* Each rule remembers the file and line it starts on, for the messages that name it. */
TEST_F(Include, RulesKnowTheFileAndLineTheyStartOn)
{
    std::string inc = dir.write("inc", "\n  inner ALL = \\\n    ALL\n");
    std::string main = dir.write("keloers", "# top\nfirst ALL = ALL\n\n#include " + inc +
                                                "\nlast ALL = \\\n ALL\n");
    parsed p = parse_path(main);
    ASSERT_FALSE(p.r.parse_error);
    std::vector<std::pair<std::string, int>> where;
    for (const struct userspec *us = userspecs.first; us != nullptr; us = us->next)
        where.emplace_back(us->file, us->lineno);
    const std::vector<std::pair<std::string, int>> want = {{main, 2}, {inc, 2}, {main, 5}};
    EXPECT_EQ(where, want);
}

/* A host deciding for one caller drops the rules that cannot be that caller's. */
TEST_F(Include, AHostMayDropRulesWhileParsing)
{
    // The first callback receives a parsed rule and returns true to have it dropped. One member
    // that is "a", or that is not a plain word, is enough to keep the rule, since a group such as
    // %g may contain the caller.
    static const struct parse_sink only_a = {
        [](const struct userspec *us) {
            for (const struct member *m = us->users.first; m != nullptr; m = m->next)
                if (m->type != WORD || std::string(m->name) == "a") return false;
            return true;
        },
        nullptr, nullptr};
    parse_sink = &only_a;
    std::string main = dir.write("keloers", "b ALL = ALL\nDefaults:b !lecture\na ALL = ALL\n"
                                            "b, c ALL = ALL\n%g ALL = ALL\nb ALL = ALL\n");
    parsed p = parse_path(main);
    // Cleared right after the parse and before the first ASSERT, which could leave the test early
    // with the callback still set.
    parse_sink = nullptr;
    ASSERT_FALSE(p.r.parse_error);
    std::vector<int> lines;
    for (const struct userspec *us = userspecs.first; us != nullptr; us = us->next)
        lines.push_back(us->lineno);
    EXPECT_EQ(lines, (std::vector<int>{3, 5}));
    // The callback sees rules only, so the Defaults entry bound to b stays although b's rules are
    // gone.
    ASSERT_NE(defaults.first, nullptr);
    EXPECT_STREQ(defaults.first->binding.first->name, "b");
}

/*
 * The file a kept rule names must be its own for as long as the tree lives,
 * whatever was dropped around it: a rule of the same shape right after a
 * dropped one, a small rule after a large dropped one, and the dropped ones
 * that follow and reuse their memory. In the main file, an included file
 * and the files of an include directory.
 */
TEST_F(Include, RulesKeptAmongDroppedOnesKeepTheirFileName)
{
    static const struct parse_sink drop_b = {
        [](const struct userspec *us) { return std::string(us->users.first->name) == "b"; },
        nullptr, nullptr};
    // One long line with three commands and two run-as lists, so that it takes far more memory
    // than the short rules beside it.
    std::string big = "b ALL = (root) /usr/bin/a-rather-long-command-name --with many arguments, "
                      "/usr/bin/another-long-command --and more of them, (bin) /bin/x y z\n";
    std::string body = "b ALL = ALL\n"
                       "c ALL = ALL\n" +
                       big + "a ALL = ALL\n" + big + big + "Defaults:b !lecture\n" + big;
    std::string incdir = dir.mkdir("inc.d");
    std::string d1 = dir.write("inc.d/one", body);
    std::string d2 = dir.write("inc.d/two", "Defaults env_reset\n" + body);
    std::string inc = dir.write("inc", body + "#includedir " + incdir + "\n" + body);
    std::string main =
        dir.write("keloers", "Defaults env_reset\n" + body + "#include " + inc + "\n" + body);
    parse_sink = &drop_b;
    parsed p = parse_path(main);
    parse_sink = nullptr;
    ASSERT_FALSE(p.r.parse_error);

    std::vector<std::pair<std::string, int>> where;
    for (const struct userspec *us = userspecs.first; us != nullptr; us = us->next)
        where.emplace_back(us->file, us->lineno);
    const std::vector<std::pair<std::string, int>> want = {
        {main, 3}, {main, 5}, {inc, 2},  {inc, 4},  {d1, 2},    {d1, 4},
        {d2, 3},   {d2, 5},   {inc, 11}, {inc, 13}, {main, 12}, {main, 14},
    };
    EXPECT_EQ(where, want);
}

/*
 * The files and include directories a parse read stay known after it, for
 * the host to tell which files are the policy's: directories also when
 * they are empty or missing (a file put there later is read next time).
 */
TEST_F(Include, TheFilesAndDirectoriesReadAreKnownUntilTheNextParse)
{
    std::string full = dir.mkdir("full.d"), empty = dir.mkdir("empty.d");
    // File b is empty and adds nothing to the tree, but it was read and so must be listed.
    std::string a = dir.write("full.d/a", "a ALL = ALL\n"), b = dir.write("full.d/b", "");
    std::string inc = dir.write("inc", "#includedir " + full + "\n");
    std::string missing = dir.path() + "/missing.d";
    std::string main = dir.write("keloers", "#include " + inc + "\n#includedir " + empty +
                                                "\n#includedir " + missing + "\n");
    parsed p = parse_path(main);
    ASSERT_FALSE(p.r.parse_error);
    std::vector<std::pair<std::string, bool>> seen;
    for (const parse_source &src : parse_sources())
        seen.emplace_back(src.path, src.directory);
    // The order is that of reading, with a directory ahead of the files found in it. The main file
    // is not in the list.
    const std::vector<std::pair<std::string, bool>> want = {
        {inc, false}, {full, true}, {a, false}, {b, false}, {empty, true}, {missing, true}};
    EXPECT_EQ(seen, want);
    // A reset empties the list as well, so a host that needs the sources must use or copy them
    // before it.
    init_parser(nullptr, true);
    EXPECT_TRUE(parse_sources().empty());
}
