/*
 * The "log" file: parsing what a writer (or a hand) put there, and writing it.
 */
#include <cerrno>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/unique_fd.h"
#include "plugins/keloers/iolog/iolog.h"

TEST(IologLog, ParsesTheThreeLines)
{
    log_info info;
    // The first line holds time, user, target user, group and terminal. The group is empty here,
    // which is allowed, and the fourth line is ignored.
    ASSERT_EQ(iolog_parse_log("1300000000:alice:root::/dev/pts/3\n/home/alice\n/bin/ls -l\nextra\n",
                              info),
              log_status::ok);
    EXPECT_EQ(info.tstamp, 1300000000);
    EXPECT_EQ(info.user, "alice");
    EXPECT_EQ(info.runas_user, "root");
    EXPECT_EQ(info.runas_group, "");
    EXPECT_EQ(info.tty, "/dev/pts/3");
    EXPECT_EQ(info.cwd, "/home/alice");
    EXPECT_EQ(info.cmd, "/bin/ls -l");
}

TEST(IologLog, TerminalKeepsItsColonsAndLastLineNeedsNoNewline)
{
    log_info info;
    // Four colons separate the five fields, so whatever follows the fourth belongs to the
    // terminal, further colons included.
    ASSERT_EQ(iolog_parse_log("42:bob:root:wheel:host:0.0\n/\ncmd", info), log_status::ok);
    EXPECT_EQ(info.runas_group, "wheel");
    EXPECT_EQ(info.tty, "host:0.0");
    EXPECT_EQ(info.cmd, "cmd");
}

TEST(IologLog, ShortAndBadFiles)
{
    // Fewer than three lines make a short file. With three lines present, a first line that lacks
    // a field or a usable time is a bad line, which is why "\n\n\n" is bad and not short.
    struct {
        const char *text;
        log_status want;
    } cases[] = {
        {"", log_status::short_file},
        {"1:a:b:c:d\n/\n", log_status::short_file},
        {"1:a:b:c:d\n", log_status::short_file},
        {"1:a:b:c\n/\ncmd\n", log_status::bad_line},   /* three colons */
        {"0:a:b:c:d\n/\ncmd\n", log_status::bad_line}, /* time 0 */
        {"x:a:b:c:d\n/\ncmd\n", log_status::bad_line}, /* no time */
        {"99999999999999999999:a:b:c:d\n/\ncmd\n", log_status::bad_line},
        {"\n\n\n", log_status::bad_line},
        {"1:a:b:c:\n\n\n", log_status::ok}, /* empty fields are fields */
    };
    for (const auto &c : cases) {
        log_info info;
        EXPECT_EQ(iolog_parse_log(c.text, info), c.want) << c.text;
    }
}

TEST(IologLog, WriteThenReadBack)
{
    log_info info;
    info.tstamp = 1700000000;
    info.user = "alice";
    info.runas_user = "root";
    info.runas_group = "wheel";
    info.tty = "/dev/pts/1";
    info.cwd = "/tmp";
    info.cmd = std::string(10000, 'x'); /* longer than the reader's first buffer */

    // An array and not a pointer to a literal, since mkstemp() writes the chosen name over the
    // X's.
    char path[] = "/tmp/iolog-test-XXXXXX";
    unique_fd fd(mkstemp(path));
    ASSERT_TRUE(fd.valid());
    // The descriptor keeps the file alive without its name, so nothing is left behind when an
    // assertion ends the test early.
    unlink(path);
    ASSERT_TRUE(iolog_write_log(fd.get(), info));
    ASSERT_EQ(write(fd.get(), "a fourth line\n", 14), 14);
    // Both writes left the offset at the end of the file; reading has to begin at the first line.
    ASSERT_EQ(lseek(fd.get(), 0, SEEK_SET), 0);

    log_info back;
    ASSERT_EQ(iolog_read_log(fd.get(), back), static_cast<int>(log_status::ok));
    EXPECT_EQ(back.tstamp, info.tstamp);
    EXPECT_EQ(back.user, info.user);
    EXPECT_EQ(back.runas_user, info.runas_user);
    EXPECT_EQ(back.runas_group, info.runas_group);
    EXPECT_EQ(back.tty, info.tty);
    EXPECT_EQ(back.cwd, info.cwd);
    EXPECT_EQ(back.cmd, info.cmd);
}

TEST(IologLog, RefusesFieldsThatWouldShiftTheLayout)
{
    log_info base;
    base.tstamp = 1;
    std::string out;
    // The least that can be written: a time, four colons around empty fields, then an empty
    // directory line and an empty command line.
    ASSERT_TRUE(iolog_format_log(base, out));
    EXPECT_EQ(out, "1::::\n\n\n");

    // Clearing errno first keeps an EINVAL from an earlier case from passing for this one.
    auto refused = [&](log_info info) {
        errno = 0;
        return !iolog_format_log(info, out) && errno == EINVAL;
    };
    // Restarting from base leaves one bad field per case, so a refusal can be put down to that
    // field.
    log_info i = base;
    i.user = "a:b";
    EXPECT_TRUE(refused(i));
    i = base;
    i.runas_group = "g:";
    EXPECT_TRUE(refused(i));
    i = base;
    // A newline would end the line early: in the command it adds a fourth line, in the directory
    // it pushes the command off the third.
    i.cmd = "echo a\necho b";
    EXPECT_TRUE(refused(i));
    i = base;
    i.cwd = "/x\n";
    EXPECT_TRUE(refused(i));
    i = base;
    i.tstamp = -1;
    EXPECT_TRUE(refused(i));
    i = base;
    i.tty = "host:0"; /* the terminal may hold colons */
    EXPECT_TRUE(iolog_format_log(i, out));
}
