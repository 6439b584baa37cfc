/*
 * The escapes of the log path templates.
 */
#include <string>

#include <gtest/gtest.h>

#include "plugins/keloers/io/io_expand.h"

namespace
{
io_escapes sample()
{
    io_escapes e;
    e.user = "alice";
    e.group = "staff";
    e.runas_user = "root";
    e.runas_group = "wheel";
    e.hostname = "box";
    e.command = "ls";
    e.seq = "00/00/2Z";
    e.when.tm_year = 2024 - 1900;
    e.when.tm_mon = 2;
    e.when.tm_mday = 9;
    e.when.tm_hour = 7;
    e.when.tm_min = 5;
    return e;
}

std::string expand(const std::string &tmpl, const io_escapes &e = sample())
{
    std::string out, why;
    if (!io_expand(tmpl, e, out, why)) return "error: " + why;
    return out;
}
} // namespace

TEST(IoExpand, Escapes)
{
    struct {
        const char *tmpl, *want;
    } cases[] = {
        {"%{seq}", "00/00/2Z"},
        {"/var/log/kelo-io", "/var/log/kelo-io"},
        {"%{user}/%{seq}", "alice/00/00/2Z"},
        {"%{group}-%{runas_user}-%{runas_group}", "staff-root-wheel"},
        {"%{hostname}/%{command}", "box/ls"},
        {"%Y%m%d/%H%M-%{user}", "20240309/0705-alice"},
        {"100%%/%{user}", "100%/alice"},
        {"%%{user}", "%{user}"}, /* an escaped escape stays text */
        {"a%", "a%"},            /* a lone % at the end is text */
        {"a//b/", "a/b"},        /* empty components are dropped */
        {"/", "error: the path would be empty"},
        {"%{bogus}", "error: unknown escape %{bogus}"},
        {"%{user", "error: unterminated escape in the log path"},
        {"a/../b", "error: a path component would be \".\" or \"..\""},
        {"./a", "error: a path component would be \".\" or \"..\""},
        {"a\tb", "error: the path would hold a control character"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(expand(c.tmpl), c.want) << c.tmpl;
    EXPECT_EQ(expand("a/" + std::string(256, 'x')), "error: a path component would be too long");
    EXPECT_EQ(expand(std::string(255, 'x')), std::string(255, 'x'));
}

TEST(IoExpand, ValuesCannotLeaveTheDirectoryOrBecomeFormats)
{
    io_escapes e = sample();
    struct {
        const char *user, *want;
    } cases[] = {
        {"../../etc", "d/.._.._etc"}, /* "/" goes, so ".." is no component */
        {"..", "d/__"},
        {".", "d/_"},
        {"a\nb\x7f", "d/a_b_"},
        {"%Y%%", "d/%Y%%"}, /* a value is never read by strftime */
        {"", "d"},          /* an empty value leaves no empty component */
    };
    for (const auto &c : cases) {
        e.user = c.user;
        EXPECT_EQ(expand("d/%{user}", e), c.want) << c.user;
    }
    /* A value next to template text can still make "..": caught as a whole. */
    e.user = ".";
    EXPECT_EQ(expand("%{user}.", e), "_.");
    e.command = "x";
    EXPECT_EQ(expand("..%{command}", e), "..x");
}

TEST(IoExpand, SeqOnlyWhereAllocated)
{
    io_escapes e = sample();
    e.seq.clear();
    EXPECT_EQ(expand("/var/%{seq}", e), "error: %{seq} is only allowed in iolog_file");
    EXPECT_TRUE(io_wants_seq("x/%{seq}"));
    EXPECT_FALSE(io_wants_seq("x/%%{seq}"));
    EXPECT_FALSE(io_wants_seq("%{user}"));
}
