/*
 * Prompt texts, insults and the lecture.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "plugins/keloers/auth/auth.h"
#include "plugins/keloers/auth/insults.h"
#include "plugins/keloers/auth/lecture.h"
#include "plugins/keloers/auth/prompt.h"
#include "plugins/keloers/auth/timestamp.h"
#include "tests/unit/auth/support.h"

using namespace auth_test;

namespace
{

// In this order they fill %u, %U, %H and %p; %h is the third one up to its first dot.
const prompt_names names = {"alice", "bob", "web1.example.org", "root"};

struct expansion {
    const char *fmt;
    const char *expected;
};

} // namespace

TEST(Prompt, EscapesExpand)
{
    // Unknown escapes and a lone % at the end stay as written. In %%%p the first two characters
    // give one percent sign and the rest gives root, hence %root.
    const expansion cases[] = {
        {"Password:", "Password:"},
        {"[kelo] password for %p: ", "[kelo] password for root: "},
        {"%u as %U on %h (%H)", "alice as bob on web1 (web1.example.org)"},
        {"100%% sure", "100% sure"},
        {"%%u", "%u"},
        {"%x and %", "%x and %"},
        {"%%%p", "%root"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(expand_prompt(c.fmt, names), c.expected) << c.fmt;
}

TEST(Prompt, NamesAreNotExpandedAgain)
{
    // Each name looks like an escape. A second pass over the result would turn the %p that came
    // from %u into %u, and shrink h%% to h%.
    const prompt_names odd = {"%p", "%U", "h%%", "%u"};
    EXPECT_EQ(expand_prompt("%u %U %H %p", odd), "%p %U h%% %u");
}

TEST(Prompt, ShortHostIsTheFirstLabel)
{
    // Without a dot the whole name is the short one.
    const prompt_names plain = {"a", "b", "localhost", "c"};
    EXPECT_EQ(expand_prompt("%h", plain), "localhost");
}

TEST(Prompt, OnlyThePlainPasswordPromptIsReplaced)
{
    EXPECT_TRUE(is_plain_password_prompt("Password: "));
    EXPECT_TRUE(is_plain_password_prompt("Password:"));
    EXPECT_FALSE(is_plain_password_prompt("Verification code: "));
    // Ends like the plain prompt but asks for something else, so a match on part of the text would
    // be wrong.
    EXPECT_FALSE(is_plain_password_prompt("New password: "));
    EXPECT_FALSE(is_plain_password_prompt(""));
}

TEST(Insults, EachIsTextOfItsOwn)
{
    std::set<std::string> seen;
    for (size_t i = 0; i < insult_count(); i++) {
        const std::string text = insult(i);
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(text.find('%'), std::string::npos) << "printed as a format: " << text;
        seen.insert(text);
    }
    // A set drops duplicates, so equal sizes mean that no two insults are the same.
    EXPECT_EQ(seen.size(), insult_count());
    EXPECT_TRUE(seen.count(random_insult()));
}

// Opens a real store in a scratch directory, because the note that a user has seen the lecture is
// kept there.
class Lecture : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::string why;
        ASSERT_TRUE(store.open(dir.sub("ts"), 0, &why)) << why;
        io.conv = conversation::function();
    }
    scratch_dir dir;
    ts_store store;
    conversation conv;
    auth_io io;
    auth_options opts;
};

TEST_F(Lecture, OnceIsShownOncePerUser)
{
    opts.lecture = 1;
    show_lecture(opts, store, "alice", io);
    ASSERT_EQ(conv.messages().size(), 1u);
    EXPECT_EQ(conv.messages()[0].type, CONV_ERROR);
    EXPECT_EQ(conv.output(), lecture_text(""));
    show_lecture(opts, store, "alice", io);
    EXPECT_EQ(conv.messages().size(), 1u);
    // Another user still gets it, so the note is kept for each user and not for the whole store.
    show_lecture(opts, store, "bob", io);
    EXPECT_EQ(conv.messages().size(), 2u);
    /* Forgetting the time stamps does not bring the lecture back. */
    store.invalidate("alice", true);
    show_lecture(opts, store, "alice", io);
    EXPECT_EQ(conv.messages().size(), 2u);
}

TEST_F(Lecture, AlwaysAndNever)
{
    opts.lecture = 2;
    show_lecture(opts, store, "alice", io);
    show_lecture(opts, store, "alice", io);
    EXPECT_EQ(conv.messages().size(), 2u);
    opts.lecture = 0;
    // A name not used before, so it is the setting and no earlier note that keeps the lecture
    // away.
    show_lecture(opts, store, "carol", io);
    EXPECT_EQ(conv.messages().size(), 2u);
}

TEST_F(Lecture, FileReplacesTheTextAndABadOneDoesNot)
{
    write_file(dir.sub("lecture"), "Be careful out there.\n");
    EXPECT_EQ(lecture_text(dir.sub("lecture")), "Be careful out there.\n");
    EXPECT_EQ(lecture_text(dir.sub("missing")), lecture_text(""));
    // Reading this device to its end would never finish, so the file's type or size has to stop
    // it. The directory below falls back to the same text.
    EXPECT_EQ(lecture_text("/dev/zero"), lecture_text("")) << "a device is no lecture";
    EXPECT_EQ(lecture_text(dir.path()), lecture_text(""));
}

TEST_F(Lecture, WithoutAUsableStoreItIsShownEachTime)
{
    // Never opened, so it can neither hold nor report a note. The lecture is then repeated, not
    // left out.
    ts_store none;
    opts.lecture = 1;
    show_lecture(opts, none, "alice", io);
    show_lecture(opts, none, "alice", io);
    EXPECT_EQ(conv.messages().size(), 2u);
}
