/*
 * What kelo hands the policy plugin at open: every malformed entry of the
 * settings and user information is refused with the entry named, and a
 * refused open returns -1 instead of ending the process.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugins/keloers/policy/entry.h"
#include "plugins/keloers/policy/policy.h"

namespace
{

/* A null-terminated vector over the strings, valid while they are. */
std::vector<char *> vec(const std::vector<std::string> &strings)
{
    // The pointers lead into the strings' own buffers, so the argument must outlive the result and
    // stay unchanged. An empty list gives a vector with just the terminator.
    std::vector<char *> v;
    for (const std::string &s : strings)
        v.push_back(const_cast<char *>(s.c_str()));
    v.push_back(nullptr);
    return v;
}

TEST(Settings, MalformedEntriesAreRefused)
{
    const struct {
        std::vector<std::string> entries;
        std::string error; /* empty: accepted */
    } cases[] = {
        {{"runas_user=bob", "login_shell=true", "closefrom=5", "progname=kelo"}, ""},
        {{"some_future_setting=1"}, ""},
        {{"noequals"}, "invalid setting: noequals"},
        {{"=true"}, "invalid setting: =true"},
        {{"login_shell=maybe"}, "invalid setting: login_shell=maybe"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> strings = c.entries;
        std::vector<char *> v = vec(strings);
        policy_settings out;
        std::string error;
        // An empty error text in the table doubles as the expected success, and error starts empty
        // in each round, so an accepted vector must also leave it untouched.
        EXPECT_EQ(parse_settings(v.data(), &out, &error), c.error.empty()) << c.entries[0];
        EXPECT_EQ(error, c.error);
    }
    std::vector<std::string> strings = {"runas_user=#0", "preserve_environment=true"};
    std::vector<char *> v = vec(strings);
    policy_settings out;
    std::string error;
    ASSERT_TRUE(parse_settings(v.data(), &out, &error));
    // The user stays as the text "#0"; this step does not turn it into a number.
    EXPECT_EQ(out.runas_user, "#0");
    EXPECT_TRUE(out.preserve_environment);
}

TEST(UserInfo, MalformedEntriesAreRefused)
{
    // The base is complete and valid, so the extra entry alone decides the outcome. The bad uid
    // entries follow a good one, which shows that a repeated name is still checked.
    const std::vector<std::string> base = {"user=kt", "uid=1000", "gid=1000"};
    // 4294967295 is 2^32 - 1, the value of -1 as a 32-bit uid, which system calls such as chown
    // take as "no change"; it is refused in both spellings. The groups cases show that one empty
    // or non-numeric item spoils the whole list, and 9999999999 does not fit in 32 bits.
    const struct {
        std::string extra;
        std::string error;
    } cases[] = {
        {"groups=1000,27,4", ""},
        {"uid=12x", "invalid user information: uid=12x"},
        {"uid=-1", "invalid user information: uid=-1"},
        {"uid=4294967295", "invalid user information: uid=4294967295"},
        {"groups=1,,2", "invalid user information: groups=1,,2"},
        {"groups=1,x", "invalid user information: groups=1,x"},
        {"lines=9999999999", "invalid user information: lines=9999999999"},
        {"tty", "invalid user information: tty"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> strings = base;
        strings.push_back(c.extra);
        std::vector<char *> v = vec(strings);
        policy_caller out;
        std::string error;
        EXPECT_EQ(parse_user_info(v.data(), &out, &error), c.error.empty()) << c.extra;
        EXPECT_EQ(error, c.error);
    }
    // Each entry is well formed but uid is absent, so the message describes what is lacking
    // instead of quoting an entry.
    std::vector<std::string> strings = {"user=kt", "gid=5"};
    std::vector<char *> v = vec(strings);
    policy_caller out;
    std::string error;
    EXPECT_FALSE(parse_user_info(v.data(), &out, &error));
    EXPECT_EQ(error, "the user information lacks the caller's user, uid or gid");
}

TEST(Open, RefusesMalformedVectorsWithoutEnding)
{
    std::vector<std::string> settings = {"progname=kelo"}, info = {"user=kt", "uid=x", "gid=0"};
    // The vectors point into settings and info, which therefore stay alive for both calls; vec({})
    // may take a temporary because it holds no string pointers.
    std::vector<char *> s = vec(settings), i = vec(info), e = vec({});
    testing::internal::CaptureStderr();
    int rc = keloers_open(PLUGIN_API_VERSION, nullptr, nullptr, s.data(), i.data(), e.data());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, "kelo: invalid user information: uid=x\n");
    testing::internal::CaptureStderr();
    // The major version sits above the low 16 bits: 0x20000 >> 16 is 2. The malformed uid is still
    // in the vector, so the version message must appear despite it. That this second call runs at
    // all shows the first refusal did not end the process.
    rc = keloers_open(0x20000, nullptr, nullptr, s.data(), i.data(), e.data());
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, -1);
    EXPECT_NE(err.find("incompatible front end major version 2"), std::string::npos) << err;
}

} // namespace
