/*
 * Whole sessions as keloreplay reads them: the layout, what is withheld,
 * and what a failure leaves behind.
 */
#include <sys/resource.h>
#include <sys/stat.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "plugins/keloers/io/io_session.h"
#include "plugins/keloers/iolog/iolog_verify.h"
#include "tests/unit/io/scratch.h"
#include "tests/unit/io/session_helper.h"

namespace
{
/* A pseudo-terminal pair like the one the relay opens after the plugin. */
struct pty {
    unique_fd master, slave;
    // The slave opens only after the master has been granted and unlocked. A constructor cannot
    // use ASSERT macros, so a failed step just leaves slave invalid, and the test has to check it.
    pty()
    {
        // O_NOCTTY keeps the new terminal from becoming the test process's controlling terminal.
        master.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (master && grantpt(master.get()) == 0 && unlockpt(master.get()) == 0)
            slave = open_fd(ptsname(master.get()), O_RDWR | O_NOCTTY);
    }
    /* echo on or off, reading whole lines (canonical) or characters */
    void mode(bool echo, bool canonical)
    {
        struct termios t;
        // The flags are read first so that only ECHO and ICANON change. A failed assertion returns
        // from mode() alone; the calling test goes on.
        ASSERT_EQ(tcgetattr(slave.get(), &t), 0);
        t.c_lflag = echo ? (t.c_lflag | ECHO) : (t.c_lflag & ~tcflag_t(ECHO));
        t.c_lflag = canonical ? (t.c_lflag | ICANON) : (t.c_lflag & ~tcflag_t(ICANON));
        // TCSANOW applies the change at once, so the very next log() call meets the new mode.
        ASSERT_EQ(tcsetattr(slave.get(), TCSANOW, &t), 0);
    }
};

// Joins the decoded contents of the seven files, so that one search for a secret covers the
// description and the timing as well as the streams. The list is fixed: a file added to the layout
// has to be added here, or a secret in it would go unseen.
std::string everything_below(const std::string &dir)
{
    std::string all;
    for (const char *f : {"log", "stdin", "stdout", "stderr", "ttyin", "ttyout", "timing"})
        all += read_stream(dir + "/" + f);
    return all;
}

// The parameter is whether the session is compressed. Each test gets a new fixture and with it a
// new scratch directory, so numbering starts at 00/00/01 in every one of them.
class IoSession : public ::testing::TestWithParam<bool>
{
  protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running. Root is needed because the tests
        // expect the log files to belong to uid 0.
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        spec.iolog_dir = s / "logs";
        spec.compress = GetParam();
    }
    scratch s;
    session_spec spec;
};
} // namespace

TEST_P(IoSession, WritesTheLayoutKeloreplayReads)
{
    // The last argument holds a newline (octal 012) and an escape (octal 033), which the command
    // line in the log must show as \012 and \033. Kept raw, the newline would break the log's line
    // layout and the escape would reach a reader's terminal.
    spec.argv = {"ls", "-l", "a\nb\x1b[2J"};
    const std::string big(100000, 'x');
    std::vector<chunk> chunks = {{IOFD_TTYOUT, "$ "},
                                 {IOFD_STDIN, "in"},
                                 {IOFD_STDOUT, big},
                                 {IOFD_STDERR, "oops\n"},
                                 {IOFD_TTYOUT, "done\r\n"}};
    ASSERT_EQ(record(spec, chunks), "00/00/01");
    // A second session under the same directory shows that the number moves on, and gives the
    // verifier a chain of two to follow.
    ASSERT_EQ(record(spec, {{IOFD_TTYOUT, "again"}}), "00/00/02");
    const std::string dir = s / "logs/00/00/01";

    log_info info;
    unique_fd logfd = open_fd((dir + "/log").c_str(), O_RDONLY);
    ASSERT_EQ(iolog_read_log(logfd.get(), info), static_cast<int>(log_status::ok));
    EXPECT_EQ(info.user, "alice");
    EXPECT_EQ(info.runas_user, "root");
    EXPECT_EQ(info.runas_group, "");
    EXPECT_EQ(info.tty, "/dev/pts/9");
    EXPECT_EQ(info.cwd, "/home/alice");
    EXPECT_EQ(info.cmd, "/bin/ls -l a\\012b\\033[2J") << "control characters are shown, not kept";
    // The start time may differ by up to five seconds from the time of this check.
    EXPECT_NEAR(static_cast<double>(info.tstamp), static_cast<double>(time(nullptr)), 5);

    /* The records count the streams' bytes in the order they came. */
    std::vector<std::pair<int, std::size_t>> want;
    // One record per chunk, even for neighbours of the same stream; merged or split chunks would
    // fail here.
    for (const auto &[index, bytes] : chunks)
        want.emplace_back(index, bytes.size());
    EXPECT_EQ(timing_of(dir), want);
    EXPECT_EQ(read_stream(dir + "/ttyout"), "$ done\r\n");
    EXPECT_EQ(read_stream(dir + "/stdout"), big);
    EXPECT_EQ(read_stream(dir + "/stderr"), "oops\n");
    EXPECT_EQ(read_stream(dir + "/stdin"), "in");
    // Read raw, not decoded: a stream that got nothing must have no bytes at all, not even a gzip
    // header in the compressed run.
    EXPECT_EQ(read_file(dir + "/ttyin"), "");
    if (spec.compress) {
        // 100000 equal bytes must take fewer than 10000 on disk, which shows that the file really
        // is compressed and not just readable.
        EXPECT_LT(read_file(dir + "/stdout").size(), big.size() / 10);
    }

    for (const char *f :
         {"", "/log", "/stdin", "/stdout", "/stderr", "/ttyin", "/ttyout", "/timing"}) {
        struct stat sb;
        // The empty name stands for the session directory itself, hence 0700 for it and 0600 for
        // the files. lstat looks at the entry itself, so a symbolic link would not pass for the
        // file it points to.
        ASSERT_EQ(lstat((dir + f).c_str(), &sb), 0) << f;
        EXPECT_EQ(sb.st_mode & 07777, *f ? 0600u : 0700u) << f;
        EXPECT_EQ(sb.st_uid, 0u) << f;
    }

    iolog_verify_result res;
    std::string why;
    ASSERT_TRUE(iolog_verify(spec.iolog_dir.c_str(), res, why)) << why;
    EXPECT_EQ(res.sealed, 2u);
    // The message is built only when the assertion fails, so findings[0] is not touched while the
    // list is empty.
    EXPECT_TRUE(res.findings.empty()) << res.findings[0].id << ": " << res.findings[0].what;
}

/*
 * The relay shows a chunk once log() returned: by then the chunk must be
 * in its file, decodable, and counted in the timing file, so that a
 * SIGKILL of kelo right after leaves a log that replays all of it. Chunks
 * of every stream, a few bytes to more than the encoder gathers at once,
 * and output that does not compress, read back from the files of the
 * running session after each one.
 */
TEST_P(IoSession, EachChunkIsInItsFilesWhenLogReturns)
{
    // The unsigned product wraps modulo 2^32, so the digits jump about but are the same in every
    // run: "0", "2654435761", "1013904226" and so on.
    std::string noise;
    for (unsigned i = 0; noise.size() < 300000; i++)
        noise += std::to_string(i * 2654435761u);
    const std::vector<chunk> chunks = {{IOFD_TTYOUT, "$ "},
                                       {IOFD_STDIN, "typed\n"},
                                       {IOFD_TTYOUT, "typed\r\n"},
                                       {IOFD_STDOUT, std::string(100000, 'x')},
                                       {IOFD_STDOUT, noise.substr(0, 4095)},
                                       {IOFD_STDERR, "oops\n"},
                                       {IOFD_TTYOUT, noise},
                                       {IOFD_TTYOUT, "\r\n"}};
    io_conf conf = conf_for(spec);
    io_session session;
    std::string why;
    ASSERT_TRUE(session.open(conf, why)) << why;
    const std::string dir = session.path();

    // What each stream must hold so far, by stream index. A stream enters the map with its first
    // chunk, so files that got nothing yet are not read.
    std::map<int, std::string> sent;
    std::vector<std::pair<int, std::size_t>> records;
    for (std::size_t n = 0; n < chunks.size(); n++) {
        const auto &[index, bytes] = chunks[n];
        ASSERT_TRUE(session.log(index, bytes.data(), static_cast<unsigned>(bytes.size())));
        sent[index] += bytes;
        records.emplace_back(index, bytes.size());
        // Every stream used so far is read again, not just the one written last, so damage to a
        // neighbour shows at the chunk that caused it.
        for (const auto &[i, all] : sent)
            ASSERT_EQ(read_stream(dir + io_fnames[i]), all)
                << "chunk " << n << ", " << io_fnames[i];
        ASSERT_EQ(timing_of(dir), records) << "chunk " << n;
        // The timing file has to be complete after each chunk, not merely decodable, so that a
        // reader who goes to its end sees no cut.
        EXPECT_TRUE(gzip_complete(dir + "/timing")) << "chunk " << n;
    }
    ASSERT_TRUE(session.close(why)) << why;
}

TEST_P(IoSession, RecordsOnlyTheStreamsAskedFor)
{
    // With input off, neither the bytes nor their timing may be kept: of the three chunks only the
    // 5 bytes of "shown" get a record.
    spec.log_input = false;
    std::string id =
        record(spec, {{IOFD_TTYIN, "secret"}, {IOFD_TTYOUT, "shown"}, {IOFD_STDIN, "piped"}});
    const std::string dir = spec.iolog_dir + "/" + id;
    EXPECT_EQ(read_stream(dir + "/ttyout"), "shown");
    EXPECT_EQ(read_file(dir + "/ttyin"), "");
    EXPECT_EQ(read_file(dir + "/stdin"), "");
    EXPECT_EQ(timing_of(dir), (std::vector<std::pair<int, std::size_t>>{{IOFD_TTYOUT, 5}}));
}

TEST_P(IoSession, EscapedNamesAndNoSharedDirectories)
{
    // This name holds no sequence number, so both sessions ask for alice/ls. The second must get a
    // directory of its own, alice/ls-1, and leave the first one's output alone.
    spec.iolog_file = "%{user}/%{command}";
    EXPECT_EQ(record(spec, {{IOFD_TTYOUT, "1"}}), "alice/ls");
    EXPECT_EQ(record(spec, {{IOFD_TTYOUT, "2"}}), "alice/ls-1");
    EXPECT_EQ(read_stream(spec.iolog_dir + "/alice/ls/ttyout"), "1");
    EXPECT_EQ(read_stream(spec.iolog_dir + "/alice/ls-1/ttyout"), "2");
}

TEST_P(IoSession, SecretInputIsWithheld)
{
    /* A master the caller brought along decides nothing, whatever its mode. */
    pty theirs;
    // Echo off with whole lines is the password state. Were this terminal consulted, all the input
    // below would be withheld.
    theirs.mode(false, true);
    io_conf conf = conf_for(spec);
    io_session session;
    // Must come after theirs is opened and before ours: the terminals present now are ruled out,
    // which leaves ours as the only new one when input arrives.
    session.note_terminals();
    pty ours;
    ASSERT_TRUE(ours.slave.valid());
    std::string why;
    ASSERT_TRUE(session.open(conf, why)) << why;

    // log() returns true for withheld input too: leaving a secret out is not a failure, and the
    // command goes on.
    auto type = [&](const char *text) {
        EXPECT_TRUE(session.log(IOFD_TTYIN, text, static_cast<unsigned>(std::strlen(text))));
    };
    ours.mode(true, true);
    type("su -\r");
    session.log(IOFD_TTYOUT, "Password: ", 10);
    ours.mode(false, true); /* the password prompt */
    // The password comes in two chunks so that the test can tell one marker per gap from one per
    // chunk.
    type("hunt");
    type("er2\r");
    ours.mode(true, true);
    type("id\r");
    // Echo is off here as well, but characters are read singly. Only echo off together with whole
    // lines counts as a secret, so ":q" is kept.
    ours.mode(false, false); /* a full-screen program: not a secret */
    type(":q\r");
    ASSERT_TRUE(session.close(why)) << why;

    const std::string dir = session.path();
    EXPECT_EQ(read_stream(dir + "/ttyin"), "su -\rid\r:q\r");
    // The halves are searched for separately, since they were logged separately and might not lie
    // side by side.
    EXPECT_EQ(everything_below(dir).find("hunt"), std::string::npos);
    EXPECT_EQ(everything_below(dir).find("er2"), std::string::npos);
    /* One marker where the gap starts, with no bytes: neither count nor rhythm. */
    EXPECT_EQ(timing_of(dir), (std::vector<std::pair<int, std::size_t>>{{IOFD_TTYIN, 5},
                                                                        {IOFD_TTYOUT, 10},
                                                                        {IOFD_TIMING, 0},
                                                                        {IOFD_TTYIN, 3},
                                                                        {IOFD_TTYIN, 3}}));
    // The newlines at both ends make sure the notice is a line of its own in the log.
    EXPECT_NE(read_file(dir + "/log")
                  .find("\ninput withheld: keystrokes typed while the terminal "
                        "did not echo them are not in ttyin\n"),
              std::string::npos);
}

TEST_P(IoSession, UnknownTerminalWithholdsInput)
{
    io_conf conf = conf_for(spec);
    io_session session;
    session.note_terminals();
    pty one, two; /* which is the command's? */
    std::string why;
    // Two terminals have appeared since note_terminals(), so neither can be picked. In doubt the
    // input is withheld, while output is still recorded and both log() calls succeed.
    ASSERT_TRUE(session.open(conf, why)) << why;
    EXPECT_TRUE(session.log(IOFD_TTYIN, "typed", 5));
    EXPECT_TRUE(session.log(IOFD_TTYOUT, "out", 3));
    ASSERT_TRUE(session.close(why)) << why;
    EXPECT_EQ(read_file(session.path() + "/ttyin"), "");
    EXPECT_EQ(read_stream(session.path() + "/ttyout"), "out");
    EXPECT_NE(read_file(session.path() + "/log")
                  .find("\ninput withheld: the terminal's echo could "
                        "not be read"),
              std::string::npos);
}

TEST_P(IoSession, AFailureKeepsWhatWasSafeAndStops)
{
    io_conf conf = conf_for(spec);
    io_session session;
    std::string why;
    ASSERT_TRUE(session.open(conf, why)) << why;
    // These 8 bytes are complete in their files before the limit drops, and are what must survive
    // the failure.
    ASSERT_TRUE(session.log(IOFD_TTYOUT, "before\r\n", 8));

    /* A file-size limit makes writes fail as a full disk would. */
    struct sigaction ign {
    }, old{};
    // By default SIGXFSZ ends the process. Ignored, it lets the write fail with EFBIG, which the
    // session can report.
    ign.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ign, &old), 0);
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    // Only the soft limit is lowered, so it can be raised again afterwards. It holds for each file
    // this process writes, the test's own output included.
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string noise;
    for (unsigned i = 0; noise.size() < (1u << 20); i++)
        noise += std::to_string(i * 2654435761u);
    // The result is kept and checked only after limit and signal are restored, so that a failure
    // message is not itself cut off by the limit.
    bool ok = session.log(IOFD_TTYOUT, noise.data(), static_cast<unsigned>(noise.size()));
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    ASSERT_EQ(sigaction(SIGXFSZ, &old, nullptr), 0);

    EXPECT_FALSE(ok);
    EXPECT_TRUE(session.failed());
    EXPECT_NE(session.error().find("File too large"), std::string::npos) << session.error();
    // The limit is gone by now, so this refusal comes from the failure the session remembers.
    EXPECT_FALSE(session.log(IOFD_TTYOUT, "after", 5)) << "nothing more is written";
    EXPECT_FALSE(session.close(why));

    const std::string dir = session.path();
    // The failed chunk is gone as a whole: no part of it in ttyout and no record in the timing
    // file, so the two still agree.
    EXPECT_EQ(read_stream(dir + "/ttyout"), "before\r\n");
    EXPECT_EQ(timing_of(dir), (std::vector<std::pair<int, std::size_t>>{{IOFD_TTYOUT, 8}}));
    iolog_verify_result res;
    ASSERT_TRUE(iolog_verify(spec.iolog_dir.c_str(), res, why)) << why;
    /* Closed unsealed: no longer being recorded, so a record that ended early. */
    ASSERT_EQ(res.findings.size(), 1u);
    // The process that recorded it, this test, is still alive, yet the session must not pass for a
    // running one once close() has been called.
    EXPECT_TRUE(res.findings[0].tampered) << res.findings[0].what;
    EXPECT_EQ(res.findings[0].what, "not sealed (its kelo ended without sealing it)");
}

TEST_P(IoSession, RefusesALogDirectoryOthersMayWrite)
{
    ASSERT_EQ(mkdir(spec.iolog_dir.c_str(), 0777), 0);
    // mkdir's mode is reduced by the umask, for example 0777 to 0755 under 022, so chmod sets the
    // write bit for others explicitly.
    ASSERT_EQ(chmod(spec.iolog_dir.c_str(), 0777), 0);
    io_conf conf = conf_for(spec);
    io_session session;
    std::string why;
    EXPECT_FALSE(session.open(conf, why));
    EXPECT_EQ(why, spec.iolog_dir + ": writable by others");
}

INSTANTIATE_TEST_SUITE_P(PlainAndCompressed, IoSession, ::testing::Bool(),
                         [](const auto &p) { return p.param ? "gzip" : "plain"; });
