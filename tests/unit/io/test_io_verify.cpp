/*
 * The chain verifier over sessions the plugin recorded: untouched, then
 * with one thing changed, truncated or removed at a time.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "plugins/keloers/io/io_session.h"
#include "plugins/keloers/iolog/iolog_recorder.h"
#include "plugins/keloers/iolog/iolog_seal.h"
#include "plugins/keloers/iolog/iolog_verify.h"
#include "tests/unit/io/scratch.h"
#include "tests/unit/io/session_helper.h"

namespace
{
// Turns the findings into text, one "id: what" line each, with " [note]" after those that are not
// tampering. A verifier that fails outright gives "error: ..." and so cannot be mistaken for one
// that found nothing.
std::string findings_of(const std::string &dir)
{
    iolog_verify_result res;
    std::string why;
    if (!iolog_verify(dir.c_str(), res, why)) return "error: " + why;
    std::string out;
    for (const auto &f : res.findings)
        out += f.id + ": " + f.what + (f.tampered ? "" : " [note]") + "\n";
    return out;
}

void flip_byte(const std::string &path, std::size_t at)
{
    std::string data = read_file(path);
    ASSERT_LT(at, data.size()) << path;
    // Flipping one bit always changes the byte and keeps the length, so the verifier has only the
    // content to go by.
    data[at] ^= 0x20;
    write_file(path, data);
}

void truncate_to(const std::string &path, off_t len)
{
    ASSERT_EQ(truncate(path.c_str(), len), 0) << path;
}

void remove_tree(const std::string &path)
{
    ASSERT_EQ(std::system(("rm -rf '" + path + "'").c_str()), 0);
}

/*
 * Replaces a stream of the session in dir and seals the session again as
 * the plugin would have: its own seal then holds, and only what names it
 * from outside (its successor, the chain file) can tell.
 */
void reseal_with(const std::string &dir, int stream, const std::string &data)
{
    // The stream is replaced first, because its new digest is taken from the file on disk further
    // down.
    write_file(dir + io_fnames[stream], data);
    std::string log = read_file(dir + "/log");
    // Where the seal starts in the log. Everything before it is the description, which is kept as
    // it was.
    const std::size_t at = iolog_seal_find(log);
    ASSERT_NE(at, std::string::npos);
    iolog_seal seal;
    std::size_t covered = 0;
    // The last character, the newline that ends the seal, is left out of what is parsed.
    ASSERT_TRUE(
        iolog_seal_parse(std::string_view(log).substr(at, log.size() - at - 1), seal, &covered));
    const int fd = open((dir + io_fnames[stream]).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Only the entry of the replaced stream is renewed. The other entries, and the link to the
    // session before, stay as they were.
    ASSERT_TRUE(iolog_file_digest(fd, seal.files[stream]));
    close(fd);
    std::string prefix;
    ASSERT_TRUE(iolog_seal_prefix(seal, prefix));
    // The seal's digest covers the description and the seal's own fields, so it can be computed
    // only after the stream's entry was renewed.
    const std::string head = log.substr(0, at);
    write_file(dir + "/log", head + prefix + iolog_seal_digest(head, prefix) + "\n");
}

// One case: change gets the log directory and does its damage there, want lists the findings
// expected, in any order.
struct tamper {
    const char *name;
    std::function<void(const std::string &logs)> change;
    const char *want;
};
} // namespace

TEST(IoVerify, ReportsWhatChangedByIdentifier)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    // The cases rest on a chain of three: 000003 names the seal of 000002, which names that of
    // 000001, and the chain file names 000003. Removing a link therefore gives two findings, one
    // for what is gone and one for the session that nothing names any more.
    const tamper cases[] = {
        {"nothing", [](const std::string &) {}, ""},
        {"a byte of an old stream",
         [](const std::string &l) { flip_byte(l + "/00/00/01/stdout", 20); },
         "000001: changed (stdout)\n"},
        {"an old timing file cut short",
         [](const std::string &l) { truncate_to(l + "/00/00/02/timing", 10); },
         "000002: truncated (timing)\n"},
        {"output appended",
         [](const std::string &l) {
             // Every old byte is still there, yet the session is reported, and as grown rather
             // than just changed.
             write_file(l + "/00/00/01/ttyout", read_file(l + "/00/00/01/ttyout") + "x");
         },
         "000001: changed (ttyout grew)\n"},
        {"the description edited", [](const std::string &l) { flip_byte(l + "/00/00/01/log", 12); },
         "000001: changed (log)\n"},
        {"a stream removed", [](const std::string &l) { unlink((l + "/00/00/02/ttyin").c_str()); },
         "000002: ttyin removed\n"},
        {"a session in the middle removed",
         [](const std::string &l) { remove_tree(l + "/00/00/02"); },
         "000002: removed (000003 names it as its predecessor)\n"
         "000001: not in the chain (neither a later session nor the chain file names it)\n"},
        {"the newest session removed", [](const std::string &l) { remove_tree(l + "/00/00/03"); },
         "000002: not in the chain (neither a later session nor the chain file names it)\n"
         "000003: removed (the chain file names it)\n"},
        {"a seal stripped",
         [](const std::string &l) {
             // Cuts the log off where the seal begins. 000003 still holds the old seal of 000002,
             // so the loss shows from outside too.
             std::string log = read_file(l + "/00/00/02/log");
             write_file(l + "/00/00/02/log", log.substr(0, log.find("seal ")));
         },
         "000002: not sealed (its kelo ended without sealing it)\n"
         "000002: changed (000003 recorded another seal for it)\n"
         /* its link back went with its seal */
         "000001: not in the chain (neither a later session nor the chain file names it)\n"},
        {"a session in the middle rewritten and sealed anew",
         [](const std::string &l) { reseal_with(l + "/00/00/02", IOFD_STDOUT, "forged"); },
         "000002: changed (000003 recorded another seal for it)\n"},
        {"the chain file removed", [](const std::string &l) { unlink((l + "/chain").c_str()); },
         "000003: not in the chain (neither a later session nor the chain file names it)\n"
         "chain: removed, though sessions are sealed\n"},
    };
    for (const auto &c : cases) {
        // Each case starts from a new directory, so no damage carries over to the next.
        scratch s;
        session_spec spec;
        spec.iolog_dir = s / "logs";
        // The sessions differ in their stdout, 5000 times 'a', 'b' or 'c'. record() must not
        // return an empty name, or the change would work on a session that is not there.
        for (int i = 0; i < 3; i++)
            ASSERT_NE(record(spec, {{IOFD_TTYOUT, "prompt$ "},
                                    {IOFD_TTYIN, "ls\r"},
                                    {IOFD_STDOUT, std::string(5000, char('a' + i))}}),
                      "");
        c.change(spec.iolog_dir);
        std::string got = findings_of(spec.iolog_dir);
        /* The order within one identifier is the order they were found in. */
        std::string want = c.want;
        auto sorted = [](std::string t) {
            std::vector<std::string> lines;
            std::size_t p = 0;
            while (p < t.size()) {
                std::size_t nl = t.find('\n', p);
                lines.push_back(t.substr(p, nl - p));
                p = nl + 1;
            }
            std::sort(lines.begin(), lines.end());
            return lines;
        };
        // The lines are sorted but not made unique, so a finding reported twice, or one too many,
        // still fails the case.
        EXPECT_EQ(sorted(got), sorted(want)) << c.name << ":\n" << got;
    }
}

TEST(IoVerify, ARunningSessionIsANoteAndAnotherChainIsLeftToItself)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    scratch s;
    session_spec spec;
    spec.iolog_dir = s / "logs";
    ASSERT_EQ(record(spec, {{IOFD_TTYOUT, "x"}}), "00/00/01");
    io_conf conf = conf_for(spec);
    io_session running;
    std::string why;
    ASSERT_TRUE(running.open(conf, why)) << why;
    // This session is open and unsealed while the verifier runs. Its recorder is the test process
    // itself, which is alive, so it counts as a note and not as tampering.
    ASSERT_TRUE(running.log(IOFD_TTYOUT, "still going", 11));

    session_spec other = spec;
    // A second log directory inside the first. Its numbering starts again at 00/00/01, and its
    // sessions must not be taken for members of the outer chain.
    other.iolog_dir = s / "logs/alice";
    ASSERT_EQ(record(other, {{IOFD_TTYOUT, "y"}}), "00/00/01");

    EXPECT_EQ(findings_of(spec.iolog_dir),
              "000002: not sealed (still running) [note]\n"
              "alice: holds a chain of its own: verify it on its own [note]\n");
    // Verified on its own, the inner chain has nothing to report, not even the running session
    // next to it.
    EXPECT_EQ(findings_of(other.iolog_dir), "");
    // Closing seals the session, so its note goes and the one about the inner directory stays.
    ASSERT_TRUE(running.close(why)) << why;
    EXPECT_EQ(findings_of(spec.iolog_dir),
              "alice: holds a chain of its own: verify it on its own [note]\n");
}

/* What a session's "recorder" file names, and whether that is the process recording it. */
TEST(IoVerify, OnlyTheRecordingProcessItselfKeepsAnUnsealedSessionANote)
{
    // A line as a recording process writes it about itself; the cases below each spoil one part of
    // it.
    std::string self;
    ASSERT_TRUE(iolog_recorder_line(self));
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    // _exit leaves without running the exit handlers the child inherited from the test program.
    if (child == 0) _exit(0);
    // Until it is waited for, an ended child keeps its process entry as a zombie. Only after this
    // is its pid really gone.
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    // The line is pid, start and boot, parted by blanks. In "812 5500 abc" the blanks are at 3 and
    // 8, so the start is the 8 - 3 - 1 = 4 characters from position 4.
    const std::size_t first = self.find(' '), second = self.find(' ', first + 1);
    const std::string pid = self.substr(0, first);
    const std::string started = self.substr(first + 1, second - first - 1);
    const std::string boot = self.substr(second + 1);
    // A pid alone is not proof, since pids are used again: start and boot must match too. A line
    // that is short, empty or has no proper number counts as not alive.
    const struct {
        const char *name;
        std::string text;
        bool alive;
    } cases[] = {
        {"this process", self, true},
        {"a process that has ended", std::to_string(child) + " " + started + " " + boot, false},
        {"this pid, started at another moment", pid + " " + started + "1 " + boot, false},
        {"this pid and moment, another boot", pid + " " + started + " x" + boot, false},
        {"the line cut short", self.substr(0, second), false},
        {"a pid that is not a number", "1x " + started + " " + boot, false},
        {"no pid", " " + started + " " + boot, false},
        {"empty", "", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(iolog_recorder_alive(c.text), c.alive) << c.name << ": " << c.text;
}

TEST(IoVerify, AnUnsealedSessionWhoseRecorderIsGoneIsAProblem)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    scratch s;
    session_spec spec;
    spec.iolog_dir = s / "logs";
    io_conf conf = conf_for(spec);
    std::string why;
    {
        // The inner block ends the session object's life before the scratch directory goes away.
        io_session abandoned;
        ASSERT_TRUE(abandoned.open(conf, why)) << why;
        ASSERT_TRUE(abandoned.log(IOFD_TTYOUT, "cut off", 7));
        /* Its process gone: what a SIGKILL leaves behind. */
        write_file(s / "logs/00/00/01/recorder", "999999999 1 x\n");
        // The session object is still open and this process still runs, so the answer has to come
        // from the recorder file. Its pid is above the largest one Linux hands out, so no process
        // can match it.
        EXPECT_EQ(findings_of(spec.iolog_dir),
                  "000001: not sealed (its kelo ended without sealing it)\n");
        // discharge() must not seal the session: the finding is the same before and after it.
        abandoned.discharge();
        EXPECT_EQ(findings_of(spec.iolog_dir),
                  "000001: not sealed (its kelo ended without sealing it)\n");
    }
}

/*
 * The "seq" file is written after a session's number is taken, and may
 * lag behind it (two sessions starting together, a write that failed). A
 * session above it that a kelo is recording is not planted; a directory
 * beside it that looks the same but that no kelo records is.
 */
TEST(IoVerify, AboveTheSequenceFileOnlyWhatNoKeloRecordsIsNeverHandedOut)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    scratch s;
    session_spec spec;
    spec.iolog_dir = s / "logs";
    ASSERT_EQ(record(spec, {{IOFD_TTYOUT, "x"}}), "00/00/01");
    io_conf conf = conf_for(spec);
    io_session running;
    std::string why;
    ASSERT_TRUE(running.open(conf, why)) << why;
    ASSERT_TRUE(running.log(IOFD_TTYOUT, "still going", 11));
    // Puts the sequence file back to 000001 while session 000002 is running, which is the lag
    // described above.
    write_file(spec.iolog_dir + "/seq", "000001\n");
    // cp -a keeps owner, modes and times and copies the recorder file as well, so 000003 names
    // this live process just as 000002 does.
    ASSERT_EQ(
        std::system(
            ("cp -a '" + spec.iolog_dir + "/00/00/02' '" + spec.iolog_dir + "/00/00/03'").c_str()),
        0);

    // The copy gets two findings: the note, because its recorder file names a live process, and
    // the real one, because its number lies above the sequence file.
    const std::string planted = "000003: not sealed (still running) [note]\n"
                                "000003: never handed out (the sequence file is at 000001)\n";
    EXPECT_EQ(findings_of(spec.iolog_dir), "000002: not sealed (still running) [note]\n" + planted);
    // Once sealed, 000002 is no longer reported although the sequence file still says 000001. The
    // copy keeps both its findings, as the process it names is still running.
    ASSERT_TRUE(running.close(why)) << why;
    EXPECT_EQ(findings_of(spec.iolog_dir), planted);
}
