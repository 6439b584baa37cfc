/*
 * The conversation PAM modules hold: how their messages become the front
 * end's, and that nothing read stays behind when a prompt fails.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "plugins/keloers/auth/pam.h"
#include "tests/unit/auth/support.h"

using namespace auth_test;

namespace
{

// Calls kelo_pam_conv() as a PAM module would, with talk as its context and the scripted
// conversation as the front end. talk outlives a single call, so a test can change one option
// between calls, and options set earlier stay in force.
class PamConversation : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        talk.conv = conversation::function();
        talk.passprompt = "[kelo] password for alice: ";
        talk.timeout = 42;
    }

    /* Runs the messages through the conversation; its PAM code. */
    int converse(const std::vector<std::pair<int, const char *>> &msgs)
    {
        std::vector<struct pam_message> m;
        for (const auto &[style, text] : msgs)
            m.push_back({style, text});
        // The pointers are collected only once m is complete, because a growing vector moves its
        // elements and would leave earlier pointers dangling.
        std::vector<const struct pam_message *> ptrs;
        for (auto &x : m)
            ptrs.push_back(&x);
        struct pam_response *resp = nullptr;
        const int rc = kelo_pam_conv(static_cast<int>(ptrs.size()), ptrs.data(), &resp, &talk);
        replies.clear();
        // Takes over the replies the way a module does: each string and then the array must be
        // freed. A missing string is noted as (null) to keep it apart from an empty reply.
        if (resp != nullptr) {
            for (size_t i = 0; i < msgs.size(); i++) {
                replies.push_back(resp[i].resp != nullptr ? resp[i].resp : "(null)");
                free(resp[i].resp);
            }
            free(resp);
        }
        return rc;
    }

    conversation conv;
    pam_talk talk;
    std::vector<std::string> replies;
};

} // namespace

TEST_F(PamConversation, PlainPasswordPromptBecomesOurs)
{
    conv.reply("secret");
    ASSERT_EQ(converse({{PAM_PROMPT_ECHO_OFF, "Password: "}}), PAM_SUCCESS);
    ASSERT_EQ(conv.messages().size(), 1u);
    EXPECT_EQ(conv.messages()[0].type, CONV_PROMPT_SILENT);
    // The module's own text is gone: a plain password prompt is replaced by passprompt, while
    // style and time-out are passed on.
    EXPECT_EQ(conv.messages()[0].text, "[kelo] password for alice: ");
    EXPECT_EQ(conv.messages()[0].timeout, 42);
    EXPECT_EQ(replies, std::vector<std::string>{"secret"});
    EXPECT_EQ(talk.prompts, 1u);
    EXPECT_FALSE(talk.failed);
}

TEST_F(PamConversation, ModulePromptsAreKeptUnlessOverridden)
{
    // One reply for each of the three calls. The module's text is first kept, then given a line
    // end by long_otp, and at last replaced by override, which wins although long_otp is still
    // set.
    conv.reply("123456");
    conv.reply("123456");
    conv.reply("123456");
    ASSERT_EQ(converse({{PAM_PROMPT_ECHO_OFF, "Verification code: "}}), PAM_SUCCESS);
    talk.long_otp = true;
    ASSERT_EQ(converse({{PAM_PROMPT_ECHO_OFF, "Verification code: "}}), PAM_SUCCESS);
    talk.override = true;
    ASSERT_EQ(converse({{PAM_PROMPT_ECHO_OFF, "Verification code: "}}), PAM_SUCCESS);
    EXPECT_EQ(conv.prompts(),
              (std::vector<std::string>{"Verification code: ", "Verification code: \n",
                                        "[kelo] password for alice: "}));
}

TEST_F(PamConversation, FeedbackVisibilityAndEcho)
{
    for (int i = 0; i < 4; i++)
        conv.reply("x");
    // Selects a masked prompt in place of a silent one. visible_ok, set next, adds
    // CONV_ALLOW_NO_TTY without changing the kind. Turning feedback off again shows that the two
    // are independent.
    talk.feedback = true;
    ASSERT_EQ(converse({{PAM_PROMPT_ECHO_OFF, "Password: "}}), PAM_SUCCESS);
    talk.visible_ok = true;
    ASSERT_EQ(converse({{PAM_PROMPT_ECHO_OFF, "Password: "}}), PAM_SUCCESS);
    talk.feedback = false;
    ASSERT_EQ(converse({{PAM_PROMPT_ECHO_OFF, "Password: "}}), PAM_SUCCESS);
    /* An echoed prompt never carries the flag: with it the front end would mask it. */
    ASSERT_EQ(converse({{PAM_PROMPT_ECHO_ON, "login: "}}), PAM_SUCCESS);
    std::vector<int> types;
    for (const auto &m : conv.messages())
        types.push_back(m.type);
    EXPECT_EQ(types,
              (std::vector<int>{CONV_PROMPT_MASKED, CONV_PROMPT_MASKED | CONV_ALLOW_NO_TTY,
                                CONV_PROMPT_SILENT | CONV_ALLOW_NO_TTY, CONV_PROMPT_VISIBLE}));
    EXPECT_EQ(conv.messages().back().text, "login: ");
}

TEST_F(PamConversation, TextsGetTheirLineEnd)
{
    // Three cases in one call: a line end is added where it is missing, not doubled where it is
    // present, and a null text becomes a bare line end.
    ASSERT_EQ(converse({{PAM_ERROR_MSG, "Your account has expired"},
                        {PAM_TEXT_INFO, "Last login: today\n"},
                        {PAM_ERROR_MSG, nullptr}}),
              PAM_SUCCESS);
    ASSERT_EQ(conv.messages().size(), 3u);
    EXPECT_EQ(conv.messages()[0].type, CONV_ERROR);
    EXPECT_EQ(conv.messages()[0].text, "Your account has expired\n");
    EXPECT_EQ(conv.messages()[1].type, CONV_INFO);
    EXPECT_EQ(conv.messages()[1].text, "Last login: today\n");
    EXPECT_EQ(conv.messages()[2].text, "\n");
    // Texts ask for nothing, so their slots in the reply array stay null.
    EXPECT_EQ(replies, (std::vector<std::string>{"(null)", "(null)", "(null)"}));
}

TEST_F(PamConversation, AFailedPromptLeavesNoReply)
{
    // The first prompt succeeds, so a reply has already been read when the second one fails. It
    // must not reach the module.
    conv.reply("first");
    conv.reply(std::nullopt);
    EXPECT_EQ(converse({{PAM_PROMPT_ECHO_ON, "user: "}, {PAM_PROMPT_ECHO_OFF, "Password: "}}),
              PAM_CONV_ERR);
    EXPECT_TRUE(replies.empty()) << "PAM gets no reply vector at all";
    EXPECT_TRUE(talk.failed);
    // talk.timeout is 42, and a failure well before that must not be taken for a time-out.
    EXPECT_FALSE(talk.timed_out) << "it failed at once, not after 42 seconds";
}

TEST_F(PamConversation, UnknownStylesAndBadCallsFail)
{
    EXPECT_EQ(converse({{99, "what"}}), PAM_CONV_ERR);
    // An empty request is an error too, not a success with nothing to do.
    EXPECT_EQ(converse({}), PAM_CONV_ERR);
    struct pam_response *resp = nullptr;
    // The pointer checks are called directly, since the helper above passes a valid vector and
    // talk. First the message vector is null, then the context.
    EXPECT_EQ(kelo_pam_conv(1, nullptr, &resp, &talk), PAM_CONV_ERR);
    const struct pam_message m = {PAM_TEXT_INFO, "x"};
    const struct pam_message *mp = &m;
    EXPECT_EQ(kelo_pam_conv(1, &mp, &resp, nullptr), PAM_CONV_ERR);
}
