/*
 * The command line: the mode word, the argument vector, the environment
 * additions and the settings (in their fixed order) for a table of command
 * lines, and the warnings, usage and exit status of the refused ones.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tests/unit/frontend/child.h"
#include "compat/compat.h"
#include "src/kelo.h"
#include "src/parse_args.h"

namespace
{

using strings = std::vector<std::string>;

// Rebuilt by the parent from the child's result lines. When parse_args exits by itself no line is
// written, so mode stays 0 and the vectors stay empty; status, out and err are then all there is
// to check.
struct parsed {
    int status = -1;
    unsigned mode = 0;
    strings argv, env, settings;
    std::string network_addrs, runas_user, list_user, out, err;
    int tgetpass = 0;
};

/* Runs parse_args as PROGNAME on ARGS (argv[0] included) in a child. */
parsed parse(const strings &args, int cols = 80)
{
    // parse_args works with globals and may end the process, so each command line gets a fresh
    // child. The strdup copies provide writable arguments and are left for the child's exit to
    // release.
    child_result r = run_in_child([&](int fd) {
        std::vector<char *> av;
        for (const auto &a : args)
            av.push_back(strdup(a.c_str()));
        // Matches what main receives: a null pointer after the last argument, not counted in
        // args.size(). With empty args this null is av[0], which is why the program name is then
        // left alone.
        av.push_back(nullptr);
        if (!args.empty()) setprogname(av[0]);
        // Stands in for the user lookup. The shell becomes the command for a bare kelo, -s and -i,
        // and the column count sets where usage and help text wrap.
        user_details.shell = strdup("/bin/sh");
        user_details.ts_cols = cols;
        int nargc;
        char **nargv, **settings, **env_add;
        // Help, usage and fatal errors end the child inside this call, so the lines below are
        // written just for accepted command lines.
        int mode = parse_args(static_cast<int>(args.size()), av.data(), &nargc, &nargv, &settings,
                              &env_add);
        put_line(fd, "mode " + std::to_string(mode));
        for (int i = 0; i < nargc; i++)
            put_line(fd, std::string("argv ") + nargv[i]);
        // This line also has the key "argv", so the parent stores "not terminated" as one more
        // argument and the comparison with the expected vector fails.
        if (nargv[nargc] != nullptr) put_line(fd, "argv not terminated");
        for (char **e = env_add; *e; e++)
            put_line(fd, std::string("env ") + *e);
        for (char **s = settings; *s; s++)
            put_line(fd, std::string("set ") + *s);
        put_line(fd, std::string("runas_user ") + (runas_user ? runas_user : ""));
        put_line(fd, std::string("list_user ") + (list_user ? list_user : ""));
        put_line(fd, "tgetpass " + std::to_string(tgetpass_flags));
    });

    parsed p;
    p.status = r.status;
    p.out = r.out;
    p.err = r.err;
    std::istringstream in(r.data);
    std::string line;
    while (std::getline(in, line)) {
        auto sp = line.find(' ');
        std::string key = line.substr(0, sp),
                    val = sp == std::string::npos ? "" : line.substr(sp + 1);
        // The network_addrs test has to come before the general "set" branch. That setting depends
        // on the machine's interfaces, so it is kept out of the vector compared with fixed tables;
        // 14 is the length of "network_addrs=". A key that fits no branch fails the test instead
        // of being dropped.
        if (key == "mode")
            p.mode = static_cast<unsigned>(std::stoul(val));
        else if (key == "argv")
            p.argv.push_back(val);
        else if (key == "env")
            p.env.push_back(val);
        else if (key == "set" && val.rfind("network_addrs=", 0) == 0)
            p.network_addrs = val.substr(14);
        else if (key == "set")
            p.settings.push_back(val);
        else if (key == "runas_user")
            p.runas_user = val;
        else if (key == "list_user")
            p.list_user = val;
        else if (key == "tgetpass")
            p.tgetpass = std::stoi(val);
        else
            ADD_FAILURE() << line;
    }
    return p;
}

// One command line that parse_args must accept, with its complete result. The vectors are compared
// whole, so a missing, additional or reordered element fails the case.
struct accepted_case {
    strings args;
    unsigned mode;
    strings argv;
    // Holds the VAR=value words found before the command; a later one, such as X=y after ls,
    // belongs to the command's own arguments.
    strings env;
    strings settings; /* in the order the plugins receive them, network_addrs aside */
};

const accepted_case accepted[] = {
    {{"kelo"},
     ACTION_RUN | FLAG_SHELL | FLAG_IMPLIED_SHELL,
     {"/bin/sh"},
     {},
     {"progname=kelo", "implied_shell=true"}},
    {{"/usr/bin/kelo", "ls", "-l"}, ACTION_RUN, {"ls", "-l"}, {}, {"progname=kelo"}},
    {{"kelo", "-k"}, ACTION_INVALIDATE, {}, {}, {"progname=kelo"}},
    {{"kelo", "-k", "ls"}, ACTION_RUN, {"ls"}, {}, {"ignore_ticket=true", "progname=kelo"}},
    {{"kelo", "-K"}, ACTION_REMOVE, {}, {}, {"ignore_ticket=true", "progname=kelo"}},
    {{"kelo", "-l"}, ACTION_LIST, {}, {}, {"progname=kelo"}},
    {{"kelo", "-l", "-l"}, ACTION_LIST | FLAG_LONG_LIST, {}, {}, {"progname=kelo"}},
    {{"kelo", "-ll", "-n"},
     ACTION_LIST | FLAG_LONG_LIST | FLAG_NONINTERACTIVE,
     {},
     {},
     {"progname=kelo", "noninteractive=true"}},
    {{"kelo", "-l", "ls"}, ACTION_CHECK, {"ls"}, {}, {"progname=kelo"}},
    {{"kelo", "-l", "-U", "root", "-u", "root", "ls"},
     ACTION_CHECK,
     {"ls"},
     {},
     {"runas_user=root", "progname=kelo"}},
    {{"kelo", "-v"}, ACTION_VALIDATE, {}, {}, {"progname=kelo"}},
    {{"kelo", "-V"}, ACTION_VERSION, {}, {}, {"progname=kelo"}},
    {{"kelo", "FOO=1", "-u", "bob", "ls"},
     ACTION_RUN,
     {"ls"},
     {"FOO=1"},
     {"runas_user=bob", "progname=kelo"}},
    {{"kelo", "FOO=1", "-n", "BAR=a=b", "ls", "X=y"},
     ACTION_RUN | FLAG_NONINTERACTIVE,
     {"ls", "X=y"},
     {"FOO=1", "BAR=a=b"},
     {"progname=kelo", "noninteractive=true"}},
    {{"kelo", "--", "FOO=1"}, ACTION_RUN, {"FOO=1"}, {}, {"progname=kelo"}},
    {{"kelo", "FOO=1", "--", "BAR=2"}, ACTION_RUN, {"BAR=2"}, {"FOO=1"}, {"progname=kelo"}},
    {{"kelo", "/bin/x=y"}, ACTION_RUN, {"/bin/x=y"}, {}, {"progname=kelo"}},
    {{"kelo", "FOO=1"},
     ACTION_RUN | FLAG_SHELL | FLAG_IMPLIED_SHELL,
     {"/bin/sh"},
     {"FOO=1"},
     {"progname=kelo", "implied_shell=true"}},
    {{"kelo", "-s", "echo", "a b"},
     ACTION_RUN | FLAG_SHELL,
     {"/bin/sh", "-c", "echo a\\ b"},
     {},
     {"run_shell=true", "progname=kelo"}},
    {{"kelo", "-s", "x", "$HOME;*", "", "_-Az9"},
     ACTION_RUN | FLAG_SHELL,
     {"/bin/sh", "-c", "x \\$HOME\\;\\*  _-Az9"},
     {},
     {"run_shell=true", "progname=kelo"}},
    {{"kelo", "-s"}, ACTION_RUN | FLAG_SHELL, {"/bin/sh"}, {}, {"run_shell=true", "progname=kelo"}},
    {{"kelo", "-i"},
     ACTION_RUN | FLAG_SHELL | FLAG_LOGIN_SHELL,
     {"/bin/sh"},
     {},
     {"login_shell=true", "progname=kelo"}},
    {{"kelo", "-i", "id", "-u"},
     ACTION_RUN | FLAG_SHELL | FLAG_LOGIN_SHELL,
     {"/bin/sh", "-c", "id -u"},
     {},
     {"login_shell=true", "progname=kelo"}},
    {{"kelo", "-b", "-E", "sleep", "1"},
     ACTION_RUN | FLAG_BACKGROUND | FLAG_PRESERVE_ENV,
     {"sleep", "1"},
     {},
     {"preserve_environment=true", "progname=kelo"}},
    /* Every option that fills a setting, given in reverse: the vector keeps table order. */
    {{"kelo", "-C", "5", "-n", "-P", "-u", "#0", "-p", "Pw: %p", "-k", "-H", "-g", "#0", "-E", "-D",
      "2", "true"},
     ACTION_RUN | FLAG_NONINTERACTIVE | FLAG_PRESERVE_ENV,
     {"true"},
     {},
     {"debug_level=2", "preserve_environment=true", "runas_group=#0", "set_home=true",
      "ignore_ticket=true", "prompt=Pw: %p", "runas_user=#0", "progname=kelo",
      "preserve_groups=true", "noninteractive=true", "closefrom=5"}},
    /* The highest descriptor number a plugin's closefrom can name, and -D's bounds. */
    {{"kelo", "-C", "2147483646", "-D", "1", "true"},
     ACTION_RUN,
     {"true"},
     {},
     {"debug_level=1", "progname=kelo", "closefrom=2147483646"}},
    {{"kelo", "-e", "/etc/motd"},
     ACTION_EDIT,
     {"keloedit", "/etc/motd"},
     {},
     {"progname=kelo", "keloedit=true"}},
    {{"keloedit", "-n", "a", "b"},
     ACTION_EDIT | FLAG_NONINTERACTIVE,
     {"keloedit", "a", "b"},
     {},
     {"progname=keloedit", "noninteractive=true", "keloedit=true"}},
    {{"/usr/bin/keloedit", "-u", "root", "f"},
     ACTION_EDIT,
     {"keloedit", "f"},
     {},
     {"runas_user=root", "progname=keloedit", "keloedit=true"}},
};

TEST(ParseArgs, AcceptedCommandLines)
{
    for (const auto &c : accepted) {
        std::string what;
        for (const auto &a : c.args)
            what += "[" + a + "]";
        SCOPED_TRACE(what);
        parsed p = parse(c.args);
        // Stops at a refused command line, because the remaining fields would hold only defaults
        // and add misleading failures. The child's error text explains the refusal.
        ASSERT_EQ(p.status, 0) << p.err;
        EXPECT_EQ(p.mode, c.mode) << std::hex << p.mode << " != " << c.mode;
        EXPECT_EQ(p.argv, c.argv);
        EXPECT_EQ(p.env, c.env);
        EXPECT_EQ(p.settings, c.settings);
        EXPECT_EQ(p.err, "");
    }
}

// These values leave parse_args through globals rather than the settings vector, so the table
// above does not compare them. The child has to report them, as its globals are lost when it
// exits.
TEST(ParseArgs, VariablesOfTheMainFlow)
{
    parsed p = parse({"kelo", "-l", "-U", "root", "-A"});
    EXPECT_EQ(p.list_user, "root");
    EXPECT_EQ(p.tgetpass, PROMPT_ASKPASS);
    p = parse({"kelo", "-S", "-u", "daemon", "id"});
    EXPECT_EQ(p.runas_user, "daemon");
    EXPECT_EQ(p.tgetpass, PROMPT_STDIN);
}

TEST(ParseArgs, EmptyArgumentVectorRunsTheShell)
{
    // Here argc is 0 and argv holds nothing but the null terminator. The result has to equal that
    // of a bare "kelo", without argv[0] being read as a string.
    parsed p = parse({});
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.mode, unsigned{ACTION_RUN | FLAG_SHELL | FLAG_IMPLIED_SHELL});
    EXPECT_EQ(p.argv, strings{"/bin/sh"});
    EXPECT_EQ(p.settings, (strings{"progname=kelo", "implied_shell=true"}));
}

TEST(ParseArgs, ManyAssignmentsGrowTheVector)
{
    strings args{"kelo"}, env;
    // Builds V0=0 to V99=99, more than a small initial vector would hold. Comparing the whole list
    // also shows that growing it keeps the order and loses no entry.
    for (int i = 0; i < 100; i++)
        env.push_back("V" + std::to_string(i) + "=" + std::to_string(i));
    args.insert(args.end(), env.begin(), env.end());
    args.push_back("true");
    parsed p = parse(args);
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.env, env);
    EXPECT_EQ(p.argv, strings{"true"});
}

TEST(ParseArgs, DebugLevelNineTracesTheSettings)
{
    parsed p = parse({"kelo", "-D", "9", "-u", "root", "true"});
    ASSERT_EQ(p.status, 0);
    // The debug hook prints messages up to debug_level on standard error, after the program name
    // and a colon. Searching for single lines leaves room for other trace output at level 9.
    EXPECT_NE(p.err.find("kelo: settings: debug_level=9\n"), std::string::npos) << p.err;
    EXPECT_NE(p.err.find("kelo: settings: runas_user=root\n"), std::string::npos) << p.err;
}

TEST(ParseArgs, NetworkAddressesAreAddressSlashMaskPairs)
{
    // The list depends on the host, so the form of the entries is tested rather than their values.
    parsed p = parse({"kelo", "true"});
    ASSERT_EQ(p.status, 0);
    if (p.network_addrs.empty()) GTEST_SKIP() << "no IPv4 interface that is up and not loopback";
    std::istringstream in(p.network_addrs);
    std::string pair;
    while (in >> pair) {
        auto slash = pair.find('/');
        ASSERT_NE(slash, std::string::npos) << pair;
        unsigned char buf[4];
        EXPECT_EQ(inet_pton(AF_INET, pair.substr(0, slash).c_str(), buf), 1) << pair;
        EXPECT_EQ(inet_pton(AF_INET, pair.substr(slash + 1).c_str(), buf), 1) << pair;
        EXPECT_NE(pair.rfind("127.", 0), 0u) << "loopback listed: " << pair;
    }
    // The extraction above skips any run of blanks, so a doubled separator would go unnoticed
    // without this check.
    EXPECT_EQ(p.network_addrs.find("  "), std::string::npos);
}

struct refused_case {
    strings args;
    const char *warning; /* the line before the usage, or null for usage alone */
};

// Shared by the rows that combine two modes. Pairs that have a message of their own, such as -i
// with -s, do not use it.
const char *const EXCL =
    "Only one of the -e, -h, -i, -K, -l, -s, -v or -V options may be specified";

// The large numbers are chosen to look valid after wrapping to 32 bits: 4294967299 is 2^32 + 3 and
// would become 3, 4294967297 would become 1, and -4294967287 would become 9. For -C, 2147483647 is
// one above the highest value accepted. Leading blanks, a plus sign and trailing letters are
// refused as well.
const refused_case refused[] = {
    {{"kelo", "-l", "-v"}, EXCL},
    {{"kelo", "-v", "-e", "f"}, EXCL},
    {{"kelo", "-V", "-K"}, EXCL},
    {{"kelo", "-e", "-h"}, EXCL},
    {{"kelo", "-i", "-s"}, "you may not specify both the `-i' and `-s' options"},
    {{"kelo", "-i", "-E"}, "you may not specify both the `-i' and `-E' options"},
    {{"keloedit", "-E", "f"}, "the `-E' option is not valid in edit mode"},
    {{"kelo", "-e", "-E", "f"}, nullptr},
    {{"kelo", "-e", "FOO=1", "f"}, "you may not specify environment variables in edit mode"},
    {{"kelo", "-e"}, nullptr},
    {{"keloedit"}, nullptr},
    {{"kelo", "-C", "2", "ls"}, "the argument to -C must be a number greater than or equal to 3"},
    {{"kelo", "-C", "x", "ls"}, "the argument to -C must be a number greater than or equal to 3"},
    /* Numbers are checked whole and in range, not through a conversion that wraps. */
    {{"kelo", "-C", "5x", "ls"}, "the argument to -C must be a number greater than or equal to 3"},
    {{"kelo", "-C", "4294967299", "ls"},
     "the argument to -C must be a number greater than or equal to 3"},
    {{"kelo", "-C", "2147483647", "ls"},
     "the argument to -C must be a number greater than or equal to 3"},
    {{"kelo", "-C", " 5", "ls"}, "the argument to -C must be a number greater than or equal to 3"},
    {{"kelo", "-C", "", "ls"}, "the argument to -C must be a number greater than or equal to 3"},
    {{"kelo", "-D", "0", "ls"}, "the argument to -D must be between 1 and 9 inclusive"},
    {{"kelo", "-D", "10", "ls"}, "the argument to -D must be between 1 and 9 inclusive"},
    {{"kelo", "-D", "-4294967287", "ls"}, "the argument to -D must be between 1 and 9 inclusive"},
    {{"kelo", "-D", "4294967297", "ls"}, "the argument to -D must be between 1 and 9 inclusive"},
    {{"kelo", "-D", "+3", "ls"}, "the argument to -D must be between 1 and 9 inclusive"},
    /* An unknown option or a missing argument: the usage alone, without getopt's line. */
    {{"/usr/local/bin/kelo", "-Z", "ls"}, nullptr},
    {{"/usr/local/bin/kelo", "-u"}, nullptr},
    {{"kelo", "-u", "root", "-V"}, nullptr},
    {{"kelo", "-g", "root", "-l"}, nullptr},
    {{"kelo", "-b", "-l"}, nullptr},
    {{"kelo", "-n", "-V"}, nullptr},
    {{"kelo", "-s", "-v"}, nullptr},
    {{"kelo", "-K", "ls"}, nullptr},
    {{"kelo", "-v", "ls"}, nullptr},
    {{"kelo", "-U", "root", "-v"}, "the `-U' option may only be used with the `-l' option"},
    {{"kelo", "-A", "-S", "ls"}, "the `-A' and `-S' options may not be used together"},
    {{"kelo", "-a", "type", "ls"}, nullptr},
    {{"kelo", "-c", "class", "ls"}, nullptr},
    {{"kelo", "-r", "role", "ls"}, nullptr},
    {{"kelo", "-t", "type", "ls"}, nullptr},
};

TEST(ParseArgs, RefusedCommandLinesWarnAndShowTheUsage)
{
    for (const auto &c : refused) {
        std::string what;
        for (const auto &a : c.args)
            what += "[" + a + "]";
        SCOPED_TRACE(what);
        parsed p = parse(c.args);
        EXPECT_EQ(p.status, 1);
        EXPECT_EQ(p.out, "");
        // Takes the part after the last slash. Without a slash rfind returns npos, and npos + 1 is
        // 0, so the whole name is used: "/usr/local/bin/kelo" and "kelo" both give "kelo".
        std::string prog = c.args[0].substr(c.args[0].rfind('/') + 1);
        std::string expect_start = c.warning ? prog + ": " + c.warning + "\nusage: " : "usage: ";
        // Comparing from the very start of standard error proves that nothing precedes the
        // expected text. A row with a null warning would fail if getopt printed its own complaint
        // first.
        EXPECT_EQ(p.err.substr(0, expect_start.size()), expect_start) << p.err;
        EXPECT_NE(p.err.find("usage: " + prog + " "), std::string::npos) << p.err;
    }
}

TEST(ParseArgs, UnknownListUserIsFatal)
{
    parsed p = parse({"kelo", "-l", "-U", "no-such-user-here"});
    EXPECT_EQ(p.status, 1);
    // The whole error output is compared, so the usage must not follow: the command line is well
    // formed and the lookup of the user is what fails.
    EXPECT_EQ(p.err, "kelo: unknown user: no-such-user-here\n");
}

TEST(ParseArgs, UnknownOptionShowsTheUsage)
{
    parsed p = parse({"kelo", "-Z"});
    EXPECT_EQ(p.status, 1);
    EXPECT_NE(p.err.find("usage: kelo [-D level] -h | -K | -k | -V\n"), std::string::npos) << p.err;
}

// The reference text for all the kelo usage tests: one line per form, with no wrapping. The
// narrow-terminal test undoes the wrapping and compares with this, so a changed option needs an
// edit here only once for those tests.
const char *const USAGE_WIDE =
    "usage: kelo [-D level] -h | -K | -k | -V\n"
    "usage: kelo -v [-AknS] [-D level] [-g groupname|#gid] [-p prompt] [-u user name|#uid]\n"
    "usage: kelo -l[l] [-AknS] [-D level] [-g groupname|#gid] [-p prompt] [-U user name] [-u user "
    "name|#uid] [-g groupname|#gid] [command]\n"
    "usage: kelo [-AbEHknPS] [-C fd] [-D level] [-g groupname|#gid] [-p prompt] [-u user "
    "name|#uid] [-g groupname|#gid] [VAR=value] [-i|-s] [<command>]\n"
    "usage: kelo -e [-AknS] [-C fd] [-D level] [-g groupname|#gid] [-p prompt] [-u user "
    "name|#uid] file ...\n";

TEST(ParseArgs, UsageLinesUnwrappedOnAWideTerminal)
{
    // A width of 1000 columns exceeds the longest usage line, so nothing is wrapped.
    parsed p = parse({"kelo", "-Z"}, 1000);
    EXPECT_EQ(p.err.substr(p.err.find("usage: ")), USAGE_WIDE);
}

// Undoes the wrapping and compares the result with the wide text, so no break positions are
// written down for the three widths. That the text comes back unchanged shows that wrapping
// replaces single blanks and neither drops nor splits a word.
TEST(ParseArgs, UsageWrapsAtTheTerminalWidthUnderTheProgramName)
{
    for (int cols : {40, 60, 80}) {
        SCOPED_TRACE(cols);
        parsed p = parse({"kelo", "-Z"}, cols);
        std::string usage = p.err.substr(p.err.find("usage: "));
        std::istringstream in(usage);
        std::string line, rejoined;
        int continued = 0;
        while (std::getline(in, line)) {
            EXPECT_LE(line.size(), static_cast<size_t>(cols)) << line;
            if (line.rfind("usage: kelo", 0) == 0) {
                // getline has removed the newline, so it is put back between usage forms, and the
                // last one is added in the final comparison.
                rejoined += (rejoined.empty() ? "" : "\n") + line;
            } else {
                /* continuation lines hang 12 blanks deep: "kelo" plus 8 */
                ASSERT_EQ(line.substr(0, 12), std::string(12, ' ')) << line;
                // Together with the check above this makes the indent exactly 12. A shorter line
                // has already failed there, so the index stays within the string.
                ASSERT_NE(line[12], ' ') << line;
                rejoined += " " + line.substr(12);
                continued++;
            }
        }
        // Without a continuation line the comparison below would pass without having tested any
        // wrapping, so each width must produce at least one.
        EXPECT_GT(continued, 0);
        EXPECT_EQ(rejoined + "\n", USAGE_WIDE);
    }
}

TEST(ParseArgs, KeloeditUsageIsTheEditLineAlone)
{
    // No file is given, which is enough to get the usage. Comparing all of standard error shows
    // that neither a warning nor the kelo forms come with it.
    parsed p = parse({"keloedit"}, 1000);
    EXPECT_EQ(p.err, "usage: keloedit [-AknS] [-C fd] [-D level] [-g groupname|#gid] [-p prompt] "
                     "[-u user name|#uid] file ...\n");
}

TEST(ParseArgs, HelpGoesToStandardOutputAndExitsZero)
{
    parsed p = parse({"kelo", "-h"}, 1000);
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.err, "");
    // rfind with start position 0 can match only at the beginning, so 0 means the output starts
    // with this text: title, blank line, the usage forms, blank line, then the option list with -a
    // first.
    EXPECT_EQ(p.out.rfind("kelo - execute a command as another user\n\n" + std::string(USAGE_WIDE) +
                              "\nOptions:\n  -a type       use specified BSD authentication type\n",
                          0),
              0u)
        << p.out;
    EXPECT_NE(p.out.find("\n  -l[l] command list user's available commands\n"), std::string::npos);
    std::string tail = "  --            stop processing command line arguments\n";
    EXPECT_EQ(p.out.substr(p.out.size() - tail.size()), tail);
    int entries = 0;
    // An entry starts with a newline, two blanks and a dash. Descriptions are not wrapped at this
    // width, and the closing "--" entry counts too. A new option changes the total expected below.
    for (size_t at = p.out.find("\n  -"); at != std::string::npos; at = p.out.find("\n  -", at + 1))
        entries++;
    EXPECT_EQ(entries, 22);
}

TEST(ParseArgs, HelpWrapsDescriptionsUnderSixteenColumns)
{
    // At 50 columns the first -P line ends at 16 + 32 = 48 characters; adding " setting" would
    // make it 56, so that word moves to the next line, under the start of the description.
    parsed p = parse({"kelo", "-h"}, 50);
    EXPECT_EQ(p.status, 0);
    /* 16 + "preserve group vector instead of setting to target's" does not fit in 50 */
    EXPECT_NE(p.out.find("  -P            preserve group vector instead of\n" +
                         std::string(16, ' ') + "setting to target's\n"),
              std::string::npos)
        << p.out;
}

TEST(ParseArgs, KeloeditHelpHasTheEditTitle)
{
    parsed p = parse({"keloedit", "-h"}, 1000);
    EXPECT_EQ(p.status, 0);
    // The program name alone selects the edit title and, right after it, the edit usage; no -e is
    // given.
    EXPECT_EQ(p.out.rfind("keloedit - edit files as another user\n\nusage: keloedit [-AknS]", 0),
              0u)
        << p.out;
}

} // namespace
