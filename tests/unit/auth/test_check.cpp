/*
 * A request's authentication against real PAM: real users with real
 * passwords checked by pam_unix, service files of the tests' own, the
 * time-stamp directory in a scratch folder, and the front end's
 * conversation played by a script.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "plugins/keloers/auth/auth.h"
#include "plugins/keloers/auth/insults.h"
#include "tests/unit/auth/support.h"

using namespace auth_test;

namespace
{

constexpr const char *password = "correct horse 42";

// Each test has its own user, service file and time-stamp directory, while conv, opts, req and the
// records under dir last through the whole test. A second check() therefore meets what the first
// one left behind, which is how the tests tell a remembered password from a new one.
class Check : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The skip leaves SetUp() at once and the test body does not run, but TearDown() still
        // does, with user and service null.
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        user = std::make_unique<test_user>(password);
        log = dir.sub("pam.log");
        script = dir.sub("items.sh");
        // Appends one line for each PAM step that runs it. PAM_TYPE tells the steps apart, for
        // instance auth, open_session and close_session, and the tests search the log for them.
        // The file must be executable for pam_exec.
        write_file(script,
                   "#!/bin/sh\necho \"$PAM_TYPE user=$PAM_USER ruser=$PAM_RUSER "
                   "tty=$PAM_TTY rhost=$PAM_RHOST\" >> " +
                       log + "\n",
                   0755);
        // The logging modules are optional, so pam_unix decides the outcome, and nodelay spares
        // the pause after a wrong password.
        use_service("auth optional pam_exec.so quiet " + script + "\n" +
                    "auth required pam_unix.so nodelay\n"
                    "account required pam_unix.so\n"
                    "session required pam_unix.so\n"
                    "session optional pam_exec.so quiet " +
                    script + "\n");
        io.conv = conversation::function();
        // Only the name is chosen here. One test relies on the directory not existing after a
        // check, another puts a symbolic link in its place.
        opts.timestampdir = dir.sub("ts");
        // Without a lecture, output() holds just the messages a test provokes, so it can be
        // compared in full.
        opts.lecture = 0;
        req.user = req.account = user->name();
        req.uid = req.account_uid = user->uid();
        req.target = "root";
        req.tty = "/dev/pts/77";
        req.host = "web1.example.org";
    }

    // Covers the tests that call auth_check() themselves, also when an assertion ends them early.
    // After check() it is a second call, so auth_finish() has to accept being called again.
    void TearDown() override { auth_finish(); }

    void use_service(const std::string &text)
    {
        // The new file is written before the assignment destroys the old object and its file.
        // Their names differ through the counter, so the two do not clash.
        service = std::make_unique<pam_service>(text);
        io.pam_service = service->name();
    }

    // One request from start to end. Finishing each time means that only the files on disk carry
    // over to the next check. A test that needs a session must call auth_check() directly, because
    // the session is opened between the two calls.
    auth_outcome check()
    {
        const auth_outcome out = auth_check(req, opts, io);
        auth_finish();
        return out;
    }

    // Members are destroyed in reverse order, so the scratch directory, which holds the script and
    // the log, goes last.
    scratch_dir dir;
    std::unique_ptr<test_user> user;
    std::unique_ptr<pam_service> service;
    std::string log, script;
    conversation conv;
    auth_io io;
    auth_options opts;
    auth_request req;
};

} // namespace

TEST_F(Check, RightPasswordThenTheTimeStampSparesThePrompt)
{
    opts.passprompt = "[kelo] password for %p on %h: ";
    conv.reply(password);
    auth_outcome out = check();
    ASSERT_EQ(out.status, auth_status::ok) << out.reason;
    // %p became the user's name and %h the host up to its first dot.
    EXPECT_EQ(conv.prompts(),
              std::vector<std::string>{"[kelo] password for " + user->name() + " on web1: "});
    EXPECT_EQ(conv.messages()[0].type, CONV_PROMPT_SILENT);
    // The test sets no time-out, so this is what the default options yield.
    EXPECT_EQ(conv.messages()[0].timeout, 300);
    EXPECT_FALSE(out.used_ticket);
    EXPECT_NE(read_file(log).find("auth user=" + user->name() + " ruser=" + user->name() +
                                  " tty=/dev/pts/77 rhost=web1.example.org"),
              std::string::npos)
        << read_file(log);

    // Forgets the messages but not the position in the script. The only reply is used up, so a
    // prompt in the next check would fail and not pass unnoticed.
    conv.clear();
    out = check();
    ASSERT_EQ(out.status, auth_status::ok) << out.reason;
    EXPECT_TRUE(out.used_ticket);
    EXPECT_TRUE(conv.prompts().empty());

    /* -k with a command asks again. */
    req.ignore_ticket = true;
    // Needed now: the record is still valid, but ignore_ticket bypasses it. The messages were
    // still without prompts, so the count of 1 below belongs to this check.
    conv.reply(password);
    out = check();
    EXPECT_EQ(out.status, auth_status::ok);
    EXPECT_FALSE(out.used_ticket);
    EXPECT_EQ(conv.prompts().size(), 1u);
}

TEST_F(Check, WrongThenRight)
{
    conv.reply("wrong");
    conv.reply(password);
    const auth_outcome out = check();
    ASSERT_EQ(out.status, auth_status::ok) << out.reason;
    // Failed tries are counted even when the request succeeds in the end.
    EXPECT_EQ(out.bad_tries, 1u);
    EXPECT_EQ(conv.prompts().size(), 2u);
    EXPECT_EQ(conv.output(), "Sorry, try again.\n");
}

TEST_F(Check, TheTriesLimitRefuses)
{
    opts.passwd_tries = 2;
    opts.badpass_message = "Nope.";
    // One reply more than the limit of 2, so it is the limit that stops the prompting and not the
    // end of the script.
    for (int i = 0; i < 3; i++)
        conv.reply("wrong");
    const auth_outcome out = check();
    EXPECT_EQ(out.status, auth_status::refused);
    EXPECT_EQ(out.reason, "2 incorrect password attempts");
    EXPECT_EQ(out.bad_tries, 2u);
    EXPECT_EQ(conv.prompts().size(), 2u);
    // The configured message follows the first miss only. The last miss gets the summary, as no
    // further try comes.
    EXPECT_EQ(conv.output(), "Nope.\nkelo: 2 incorrect password attempts\n");
    /* A failure leaves no time stamp. */
    conv.clear();
    // Without a prompt only a valid record could bring success, so a refusal shows that none was
    // written.
    req.noninteractive = true;
    EXPECT_EQ(check().status, auth_status::refused);
}

TEST_F(Check, InsultsReplaceTheMessage)
{
    opts.insults = true;
    conv.reply("wrong");
    conv.reply(password);
    ASSERT_EQ(check().status, auth_status::ok);
    bool insulted = false;
    // The insult is picked at random, so the output is compared with each one in turn, with the
    // line end added to it.
    for (size_t i = 0; i < insult_count(); i++)
        insulted |= conv.output() == std::string(insult(i)) + "\n";
    EXPECT_TRUE(insulted) << conv.output();
}

TEST_F(Check, AFailedPromptEndsTheTries)
{
    conv.reply("wrong");
    conv.reply(std::nullopt);
    const auth_outcome out = check();
    EXPECT_EQ(out.status, auth_status::refused);
    // Two prompts but one attempt: the prompt that failed gave no password and is not counted as a
    // wrong one.
    EXPECT_EQ(out.reason, "no password was provided; 1 incorrect password attempt");
    EXPECT_EQ(conv.prompts().size(), 2u);
}

TEST_F(Check, NonInteractiveNeedsAValidTimeStamp)
{
    req.noninteractive = true;
    // No reply is scripted and prompts() must stay empty, so the refusal comes before the
    // conversation is used.
    auth_outcome out = check();
    EXPECT_EQ(out.status, auth_status::refused);
    EXPECT_EQ(out.reason, "a password is required");
    EXPECT_TRUE(conv.prompts().empty());

    req.noninteractive = false;
    conv.reply(password);
    ASSERT_EQ(check().status, auth_status::ok);
    req.noninteractive = true;
    out = check();
    EXPECT_EQ(out.status, auth_status::ok) << out.reason;
    EXPECT_TRUE(out.used_ticket);
}

TEST_F(Check, ARecordMadeWithAnotherPasswordIsNotHonoured)
{
    /* rootpw, targetpw: the record says whose password was given. */
    test_user other("other secret");
    // The caller stays the same and only the account whose password is asked changes, as it would
    // with targetpw.
    req.account = other.name();
    req.account_uid = other.uid();
    opts.passprompt = "%p's password: ";
    conv.reply("other secret");
    ASSERT_EQ(check().status, auth_status::ok);
    EXPECT_EQ(conv.prompts(), std::vector<std::string>{other.name() + "'s password: "});
    // The script is empty by now, so this check can succeed through the record alone.
    EXPECT_TRUE(check().used_ticket);

    // Back to the caller's own password. Session, terminal and caller are unchanged, so only the
    // account recorded with the time stamp can make the record unfit.
    req.account = user->name();
    req.account_uid = user->uid();
    conv.clear();
    conv.reply(password);
    const auth_outcome out = check();
    EXPECT_EQ(out.status, auth_status::ok);
    EXPECT_FALSE(out.used_ticket);
    EXPECT_EQ(conv.prompts().size(), 1u);
}

TEST_F(Check, ZeroTimeoutAlwaysAsks)
{
    opts.timestamp_timeout = 0;
    conv.reply(password);
    conv.reply(password);
    ASSERT_EQ(check().status, auth_status::ok);
    ASSERT_EQ(check().status, auth_status::ok);
    EXPECT_EQ(conv.prompts().size(), 2u);
}

TEST_F(Check, AnUnsafeDirectoryIsIgnoredAndThePasswordAsked)
{
    ASSERT_EQ(mkdir(dir.sub("real").c_str(), 0700), 0);
    // The target is a proper directory with mode 0700, so the link itself is the objection.
    ASSERT_EQ(symlink(dir.sub("real").c_str(), opts.timestampdir.c_str()), 0);
    conv.reply(password);
    conv.reply(password);
    ASSERT_EQ(check().status, auth_status::ok);
    // The user is told, yet the right password still succeeds: a refused directory costs only the
    // remembering.
    EXPECT_NE(conv.output().find("is a symbolic link: time stamps are ignored"), std::string::npos)
        << conv.output();
    ASSERT_EQ(check().status, auth_status::ok);
    EXPECT_EQ(conv.prompts().size(), 2u) << "nothing was remembered";
}

TEST_F(Check, TheLectureComesOnceBeforeThePrompt)
{
    opts.lecture = 1;
    write_file(dir.sub("lecture"), "Mind the gap.\n");
    opts.lecture_file = dir.sub("lecture");
    // Makes both checks ask, so the lecture has two chances to appear. Its memory is apart from
    // the time stamps and works even though no record is honoured.
    opts.timestamp_timeout = 0;
    conv.reply(password);
    conv.reply(password);
    ASSERT_EQ(check().status, auth_status::ok);
    ASSERT_EQ(check().status, auth_status::ok);
    // The lecture and two prompts, so indexing the first message is valid.
    ASSERT_GE(conv.messages().size(), 3u);
    EXPECT_EQ(conv.messages()[0].text, "Mind the gap.\n");
    EXPECT_EQ(conv.output(), "Mind the gap.\n");
}

TEST_F(Check, AnExpiredAccountIsRefusedWithPamsMessage)
{
    // The option counts days from 1 January 1970, so 0 puts the expiry in the past. The password
    // stays right, and the refusal comes from the account step.
    ASSERT_EQ(run({"chage", "-E", "0", user->name()}), 0);
    conv.reply(password);
    auth_outcome out = check();
    EXPECT_EQ(out.status, auth_status::refused);
    EXPECT_NE(out.reason.find("account validation failure for " + user->name()), std::string::npos)
        << out.reason;
    EXPECT_NE(conv.output().find("expired"), std::string::npos) << conv.output();
    /* Also when no password is needed. */
    req.need_password = false;
    conv.clear();
    // The time stamp plays no part here: no password is asked for, and the account step alone
    // refuses.
    out = check();
    EXPECT_EQ(out.status, auth_status::refused);
    EXPECT_TRUE(conv.prompts().empty());
}

TEST_F(Check, NoPasswordNeededStillChecksTheAccountWithoutPrompting)
{
    req.need_password = false;
    const auth_outcome out = check();
    EXPECT_EQ(out.status, auth_status::ok) << out.reason;
    EXPECT_TRUE(conv.prompts().empty());
    EXPECT_EQ(access(opts.timestampdir.c_str(), F_OK), -1) << "no record, no directory";
}

TEST_F(Check, FailingAndMissingModulesRefuse)
{
    struct stack {
        const char *text;
        auth_status status;
    };
    // A module that denies gives refused, in the auth step as in the account step. One that cannot
    // be loaded, or whose command fails, gives error.
    const stack stacks[] = {
        {"auth requisite pam_deny.so\naccount required pam_permit.so\n", auth_status::refused},
        {"auth required pam_kelo_no_such_module.so\naccount required pam_permit.so\n",
         auth_status::error},
        {"auth required pam_exec.so quiet /bin/false\naccount required pam_permit.so\n",
         auth_status::error},
        {"auth required pam_permit.so\naccount requisite pam_deny.so\n", auth_status::refused},
    };
    for (const auto &s : stacks) {
        use_service(s.text);
        conv.clear();
        // None of these stacks asks for a password. The reply is there so that an unexpected
        // prompt would be answered and then show up in the count.
        conv.reply(password);
        const auth_outcome out = check();
        EXPECT_EQ(out.status, s.status) << s.text << out.reason;
        EXPECT_FALSE(out.reason.empty());
        EXPECT_LE(conv.prompts().size(), 1u) << "no retries when nothing was asked";
    }
}

TEST_F(Check, TheSessionIsTheTargetsAndItsEnvironmentJoinsTheCommands)
{
    write_file(dir.sub("env"), "KELO_FROM_PAM=yes\nKELO_FILTERED=no\nHOME=/pam/home\n"
                               "KELO_SECOND=2\n");
    // The envfile supplies the four variables written above, while conffile=/dev/null and
    // user_readenv=0 keep the machine's and the user's own settings out of the result.
    use_service("auth required pam_unix.so nodelay\n"
                "account required pam_unix.so\n"
                "session required pam_env.so readenv=1 user_readenv=0 conffile=/dev/null "
                "envfile=" +
                dir.sub("env") +
                "\n"
                "session optional pam_exec.so quiet " +
                script + "\n");
    // The session is opened for the target, so the log must show this name; with the fixture's
    // root it would show root.
    req.target = user->name();
    req.need_password = false;
    // Called directly because check() would finish the PAM transaction before the session could be
    // opened.
    ASSERT_EQ(auth_check(req, opts, io).status, auth_status::ok);

    /* The command's environment, with room for one more. */
    std::vector<std::string> given = {"HOME=/root", "PATH=/usr/bin"};
    // Two entries in use, one free slot and the terminating null.
    char *env[2 + 1 + 1] = {given[0].data(), given[1].data(), nullptr, nullptr};
    // The 1 is the number of free slots. Of the four PAM variables, KELO_FROM_PAM takes env[2],
    // KELO_FILTERED is turned down by the callback (14 is the length of its name with the equals
    // sign), HOME is already set and stays, and KELO_SECOND finds no room, which brings the
    // message checked below.
    ASSERT_EQ(auth_begin_session(
                  env, 1, [](const char *nv) { return strncmp(nv, "KELO_FILTERED=", 14) != 0; }),
              1);
    EXPECT_STREQ(env[0], "HOME=/root") << "not replaced";
    ASSERT_NE(env[2], nullptr);
    EXPECT_STREQ(env[2], "KELO_FROM_PAM=yes");
    EXPECT_EQ(env[3], nullptr);
    EXPECT_NE(conv.output().find("too many variables"), std::string::npos);
    // The added entry is heap memory that the caller must free; the first two belong to given.
    free(env[2]);
    EXPECT_NE(read_file(log).find("open_session user=" + user->name()), std::string::npos)
        << read_file(log);
    auth_end_session();
    EXPECT_NE(read_file(log).find("close_session user=" + user->name()), std::string::npos)
        << read_file(log);
}

TEST_F(Check, AFailingSessionModuleStopsTheCommand)
{
    use_service("auth required pam_permit.so\naccount required pam_permit.so\n"
                "session required pam_exec.so quiet /bin/false\n");
    req.need_password = false;
    ASSERT_EQ(auth_check(req, opts, io).status, auth_status::ok);
    char *env[2] = {nullptr, nullptr};
    // The account step passed, so 0 here means that the session alone failed. The command must not
    // run then.
    EXPECT_EQ(auth_begin_session(env, 1, nullptr), 0);
    EXPECT_NE(conv.output().find("unable to open a session"), std::string::npos) << conv.output();
}
