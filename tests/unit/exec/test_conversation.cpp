/* The conversation service and the printf hook, with prompts read from stdin. */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "src/kelo.h"

namespace
{

/* Standard input from a pipe holding input, and -S in effect, while alive. */
class StdinFeed
{
  public:
    // The whole input is written before anyone reads, so it must fit in the pipe's buffer or the
    // constructor would block. With the write end closed, a reader that runs past the input gets
    // end of file instead of waiting.
    explicit StdinFeed(const std::string &input)
    {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        EXPECT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
        close(fds[1]);
        saved_ = dup(STDIN_FILENO);
        EXPECT_EQ(dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
        close(fds[0]);
        tgetpass_flags = PROMPT_STDIN;
    }
    ~StdinFeed()
    {
        dup2(saved_, STDIN_FILENO);
        close(saved_);
        tgetpass_flags = 0;
    }
    StdinFeed(const StdinFeed &) = delete;
    StdinFeed &operator=(const StdinFeed &) = delete;

  private:
    int saved_ = -1;
};

TEST(Conversation, RepliesAreCopiesInMessageOrder)
{
    // Two prompts share one stream: the first takes the bytes up to the first newline and the
    // second carries on from there, past the CONV_INFO message, which reads nothing.
    StdinFeed feed("first secret\nsecond\n");
    const kelo_conv_message msgs[] = {
        {CONV_PROMPT_SILENT, 0, "Password: "},
        {CONV_INFO, 0, nullptr},
        {CONV_PROMPT_VISIBLE, 0, "Name: "},
    };
    kelo_conv_reply replies[3] = {};
    ASSERT_EQ(kelo_conversation(3, msgs, replies), 0);
    ASSERT_NE(replies[0].reply, nullptr);
    EXPECT_STREQ(replies[0].reply, "first secret");
    EXPECT_EQ(replies[1].reply, nullptr);
    ASSERT_NE(replies[2].reply, nullptr);
    EXPECT_STREQ(replies[2].reply, "second");
    free(replies[0].reply);
    free(replies[2].reply);
}

TEST(Conversation, ZeroesThePromptBufferAfterCopying)
{
    // The first line is used up by the direct tgetpass call, which only serves to get the buffer's
    // address; hunter2 is left for the conversation.
    StdinFeed feed("x\nhunter2\n");
    /* Every prompt reads into the same static buffer; keep a view of it. */
    const char *buffer = tgetpass(nullptr, 0, PROMPT_STDIN);
    ASSERT_NE(buffer, nullptr);
    const kelo_conv_message msgs[] = {{CONV_PROMPT_SILENT, 0, nullptr}};
    kelo_conv_reply replies[1] = {};
    ASSERT_EQ(kelo_conversation(1, msgs, replies), 0);
    EXPECT_STREQ(replies[0].reply, "hunter2");
    // Eight bytes cover the 7 letters of hunter2 and its terminator. The explicit length matters,
    // as a C string comparison would stop at the first zero byte and miss letters left behind it.
    EXPECT_EQ(std::string(buffer, 8), std::string(8, '\0'));
    free(replies[0].reply);
}

TEST(Conversation, FailureTakesBackEveryEarlierReply)
{
    // Each case answers the first prompt with secret and then fails on the second message: by its
    // type, by an empty pipe, or by bytes with no newline after them.
    const struct {
        const char *name;
        int second_type;
        std::string input;
    } cases[] = {
        {"unknown kind", 9, "secret\nmore\n"},
        {"prompt hits end of input", CONV_PROMPT_SILENT, "secret\n"},
        {"prompt without line end", CONV_PROMPT_MASKED, "secret\nunterminated"},
    };
    for (const auto &c : cases) {
        StdinFeed feed(c.input);
        const kelo_conv_message msgs[] = {
            {CONV_PROMPT_SILENT, 0, "Password: "},
            {c.second_type, 0, "Again: "},
        };
        kelo_conv_reply replies[2] = {};
        EXPECT_EQ(kelo_conversation(2, msgs, replies), -1) << c.name;
        EXPECT_EQ(replies[0].reply, nullptr) << c.name;
        EXPECT_EQ(replies[1].reply, nullptr) << c.name;
    }
}

TEST(Conversation, TextMessagesNeedNoReply)
{
    const kelo_conv_message msgs[] = {
        {CONV_INFO, 0, nullptr},
        {CONV_ERROR, 0, nullptr},
        {CONV_INFO, 0, ""},
    };
    kelo_conv_reply replies[3] = {};
    EXPECT_EQ(kelo_conversation(3, msgs, replies), 0);
    for (const auto &r : replies)
        EXPECT_EQ(r.reply, nullptr);
}

TEST(KeloPrintf, OnlyTheTwoExactTypesPrint)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The result is the number of characters printed: answer=42 and its newline make 10, oops !
    // and its newline 7.
    EXPECT_EQ(_kelo_printf(CONV_INFO, "%s=%d\n", "answer", 42), 10);
    EXPECT_EQ(_kelo_printf(CONV_ERROR, "oops %c\n", '!'), 7);
    // A flag added to CONV_ERROR is enough for a refusal, so the type has to match as a whole
    // value.
    for (const int type : {CONV_ERROR | CONV_ALLOW_NO_TTY, CONV_PROMPT_SILENT, 0, -1}) {
        errno = 0;
        EXPECT_EQ(_kelo_printf(type, "never\n"), -1) << type;
        EXPECT_EQ(errno, EINVAL) << type;
    }
    fflush(stdout);
    fflush(stderr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "answer=42\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "oops !\n");
}

} // namespace
