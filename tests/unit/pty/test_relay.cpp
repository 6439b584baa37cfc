/*
 * The relay chain on real pipes: what reaches the plugins, what reaches
 * the other side, in which order, and when the relay holds back.
 */
#include <gtest/gtest.h>

#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "src/exec_pty.h"
#include "src/kelo.h"

// Runs the relay's event loop by hand over pipes and socket pairs and checks what comes out. The
// fixture resets the global relay state and builds one link from in_ to out_; a test writes to
// in_[1], calls pump() to select and perform I/O once, then reads out_[0]. Fake plugins hook into
// the global io_plugins list and note each chunk in seen, so a test can compare what was logged
// with what was delivered. Several tests replace the fixture's link with their own to check the
// terminal rules, signal masking and who closes a descriptor. Because relay and io_plugins are
// shared by the tests, each has to leave no closed descriptor behind in them.
extern std::vector<int> scheduled_signals;

namespace
{

/* What each fake plugin saw, and whether it refuses chunks containing "refuse". */
std::vector<std::string> seen[3];
int verdict[3];

// The callback receives no plugin pointer, so the slot number is a template argument: record<0>,
// record<1> and record<2> are distinct functions, each with its own seen and verdict entry. The
// verdict applies only to chunks containing "refuse"; other chunks get 1, so one test can send
// accepted and refused data.
template <int N> int record(const char *buf, unsigned int len)
{
    std::string chunk(buf, len);
    seen[N].push_back(chunk);
    if (chunk.find("refuse") != std::string::npos) return verdict[N];
    return 1;
}

struct io_plugin tables[3];
struct plugin_container containers[3];

void set_nonblock(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Owns the four pipe ends. An entry of -1 means the descriptor is already closed, and a test must
// set it so whenever it or the relay closes one.
class Relay : public testing::Test
{
  protected:
    void SetUp() override
    {
        // Links and terminal left over from an earlier test are dropped, not closed: release()
        // gives up the number without closing it, since that number may by now belong to something
        // else.
        relay.iobufs = nullptr;
        (void)relay.usertty.release();
        relay.ttymode = TTYMODE_COOKED;
        relay.foreground = 0;
        scheduled_signals.clear();
        // With an empty set no signal is held around plugin calls; only the signal test fills it.
        sigemptyset(&relay.ttyblock);
        // A test that never calls use_plugins() runs with an empty plugin list.
        io_plugins.first = io_plugins.last = nullptr;
        for (int i = 0; i < 3; i++) {
            seen[i].clear();
            verdict[i] = 1;
            tables[i] = {};
            containers[i] = {};
            containers[i].u.io = &tables[i];
        }
        tables[0].log_stdout = record<0>;
        tables[1].log_stdout = record<1>;
        tables[2].log_stdout = record<2>;
        ASSERT_EQ(pipe(in_), 0);
        ASSERT_EQ(pipe(out_), 0);
        // The relay's two ends must not block, or a full output pipe would hang the single thread
        // that also has to drain it.
        set_nonblock(in_[0]);
        set_nonblock(out_[1]);
        relay.iobufs = io_buf_new(in_[0], out_[1], log_stdout, nullptr);
    }
    void TearDown() override
    {
        // Closing a number twice could hit an unrelated descriptor opened since, hence the check
        // for -1.
        for (int fd : {in_[0], in_[1], out_[0], out_[1]})
            if (fd != -1) close(fd);
    }

    // Chains the first n containers in slot order, which is the order the walk asks them. n must
    // be from 1 to 3; with 0, last would point before the array.
    void use_plugins(int n)
    {
        for (int i = 0; i < n; i++) {
            containers[i].prev = i > 0 ? &containers[i - 1] : nullptr;
            containers[i].next = i + 1 < n ? &containers[i + 1] : nullptr;
        }
        io_plugins.first = &containers[0];
        io_plugins.last = &containers[n - 1];
    }

    /* One pass of the event loop over the relay alone; false when nothing was ready. */
    bool pump(int timeout_ms = 200)
    {
        // Finished links hold -1, which never raises the maximum, so they need no special case.
        int maxfd = 0;
        for (auto *iob = relay.iobufs; iob; iob = iob->next)
            maxfd = std::max({maxfd, iob->rfd, iob->wfd});
        // The sets are sized from the highest descriptor and start zeroed.
        std::vector<fd_mask> r(fdset_bytes(maxfd) / sizeof(fd_mask));
        std::vector<fd_mask> w(r.size());
        auto *rs = reinterpret_cast<fd_set *>(r.data());
        auto *ws = reinterpret_cast<fd_set *>(w.data());
        fd_set_iobs(rs, ws);
        // The whole timeout goes into tv_usec, which must stay below one million: the default 200
        // ms gives 200000, and 1000 ms or more would be invalid.
        struct timeval tv = {0, timeout_ms * 1000};
        const int n = select(maxfd + 1, rs, ws, nullptr, &tv);
        // A timeout (0) and a select error (-1) both give false, so loops of the form while
        // (pump(50)) end in either case.
        if (n <= 0) return false;
        EXPECT_EQ(perform_io(rs, ws, nullptr), 0);
        return true;
    }

    std::string drain_output()
    {
        std::string got;
        char buf[65536];
        // Non-blocking, so the loop stops at EAGAIN when the pipe is empty even though its writer
        // is still open. The flag stays set for the rest of the test.
        set_nonblock(out_[0]);
        for (;;) {
            const ssize_t n = read(out_[0], buf, sizeof(buf));
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }

    int in_[2] = {-1, -1};
    int out_[2] = {-1, -1};
};

TEST_F(Relay, ARefusedChunkReachesNeitherLaterPluginsNorTheReaderAndEndsTheCommand)
{
    use_plugins(2);
    verdict[0] = 0;

    ASSERT_EQ(write(in_[1], "taken", 5), 5);
    // A single pass has to both read the chunk and write it out, as the output is checked right
    // after.
    ASSERT_TRUE(pump());
    EXPECT_EQ(drain_output(), "taken");

    ASSERT_EQ(write(in_[1], "please refuse me", 16), 16);
    ASSERT_TRUE(pump());
    // Run until idle, so that a late write of the refused chunk would still be seen below.
    while (pump(50)) {
    }

    EXPECT_EQ(seen[0], (std::vector<std::string>{"taken", "please refuse me"}));
    EXPECT_EQ(seen[1], std::vector<std::string>{"taken"});
    /* What a log could not take, nobody is shown. */
    EXPECT_EQ(drain_output(), "");
    /* Only the monitor reaches the command's group: it is asked to end it. */
    EXPECT_EQ(scheduled_signals, std::vector<int>{SIGALRM});

    /* From then on nothing passes, and the plugins are not asked again. */
    ASSERT_EQ(write(in_[1], "after it", 8), 8);
    // The input is still picked up here, so the checks below show the data being dropped and not
    // merely left waiting.
    ASSERT_TRUE(pump());
    EXPECT_EQ(drain_output(), "");
    EXPECT_EQ(seen[0].size(), 2u);
    EXPECT_EQ(scheduled_signals, std::vector<int>{SIGALRM});
}

TEST_F(Relay, NegativeResultsAndMissingEntriesDoNotStopTheWalk)
{
    use_plugins(3);
    // Slot 0 has no callback and slot 1 answers -1; slot 2 must still be asked. Only a 0, as in
    // the test above, refuses a chunk.
    tables[0].log_stdout = nullptr;
    verdict[1] = -1;

    ASSERT_EQ(write(in_[1], "refuse? no, -1 is fine", 22), 22);
    while (pump(50)) {
    }

    EXPECT_TRUE(seen[0].empty());
    EXPECT_EQ(seen[1], std::vector<std::string>{"refuse? no, -1 is fine"});
    EXPECT_EQ(seen[2], std::vector<std::string>{"refuse? no, -1 is fine"});
    EXPECT_EQ(drain_output(), "refuse? no, -1 is fine");
}

TEST_F(Relay, BackpressureHoldsReadingAndLosesNothing)
{
    use_plugins(1);
    ASSERT_GE(fcntl(out_[1], F_SETPIPE_SZ, 4096), 4096);
    // The kernel may round the requested size up, so the bound below uses the real capacity.
    const int outcap = fcntl(out_[1], F_GETPIPE_SZ);

    // Running numbers ("0,1,2,...") make a lost, repeated or swapped piece show up in the final
    // comparison.
    std::string data;
    for (int i = 0; data.size() < 200000; i++)
        data += std::to_string(i) + ",";
    // This thread is also the one that pumps, so a blocking write to a full input pipe would never
    // return.
    set_nonblock(in_[1]);
    size_t written = 0;

    /* Nobody reads the output: the relay may hold one buffer and the pipe, no more. */
    for (int round = 0; round < 50; round++) {
        const ssize_t n = write(in_[1], data.data() + written, data.size() - written);
        if (n > 0) written += static_cast<size_t>(n);
        pump(10);
    }
    size_t logged = 0;
    for (const auto &chunk : seen[0])
        logged += chunk.size();
    // Plugins see data when it is read, so every logged byte must be either in the link's buffer
    // or in the output pipe.
    EXPECT_LE(logged, static_cast<size_t>(IOBUF_SIZE + outcap));
    EXPECT_GT(logged, 0u);

    /* Now drain it all, feeding the rest of the input as it goes. */
    std::string got;
    char buf[8192];
    set_nonblock(out_[0]);
    while (got.size() < data.size()) {
        if (written < data.size()) {
            const ssize_t n = write(in_[1], data.data() + written, data.size() - written);
            if (n > 0) written += static_cast<size_t>(n);
        }
        pump(10);
        const ssize_t n = read(out_[0], buf, sizeof(buf));
        if (n > 0) got.append(buf, static_cast<size_t>(n));
        // An empty pipe is no failure: EAGAIN just means another round.
        ASSERT_TRUE(n > 0 || errno == EAGAIN);
    }
    EXPECT_EQ(got, data);
    std::string all_logged;
    for (const auto &chunk : seen[0]) {
        EXPECT_LE(chunk.size(), static_cast<size_t>(IOBUF_SIZE));
        all_logged += chunk;
    }
    EXPECT_EQ(all_logged, data);
}

TEST_F(Relay, EndOfInputClosesTheOutputOnceDrained)
{
    ASSERT_EQ(write(in_[1], "last words", 10), 10);
    close(in_[1]);
    in_[1] = -1;
    while (pump(50)) {
    }
    out_[1] = -1; /* the relay closed it */

    EXPECT_EQ(relay.iobufs->rfd, -1);
    EXPECT_EQ(relay.iobufs->wfd, -1);
    char buf[64];
    ASSERT_EQ(read(out_[0], buf, sizeof(buf)), 10);
    // A read gives 0 only when no write end is open, which proves the close; the ten bytes must
    // come first.
    EXPECT_EQ(read(out_[0], buf, sizeof(buf)), 0) << "output was not closed";
}

TEST_F(Relay, ADescriptorClosedByOneLinkIsForgottenByTheOther)
{
    /*
     * Like the master: read by the screen link, written by the keyboard
     * link, in the order the relay chains them (screen first).
     */
    int shared[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, shared), 0);
    set_nonblock(shared[0]);
    auto *keyboard = io_buf_new(in_[0], shared[0], log_ttyin, nullptr);
    // The last argument becomes the next link, so the screen link is visited before the keyboard
    // link that closes the descriptor they share.
    relay.iobufs = io_buf_new(shared[0], out_[1], log_ttyout, keyboard);

    /* The keyboard hangs up: its link forwards the end by closing its writer. */
    close(in_[1]);
    in_[1] = -1;
    ASSERT_TRUE(pump(50));

    std::vector<fd_mask> r(fdset_bytes(64) / sizeof(fd_mask)), w(r.size());
    auto *rs = reinterpret_cast<fd_set *>(r.data());
    auto *ws = reinterpret_cast<fd_set *>(w.data());
    // Rebuilds the sets as the next pass would, so the checks see the state that select would be
    // given.
    fd_set_iobs(rs, ws);
    EXPECT_EQ(keyboard->wfd, -1);
    EXPECT_EQ(fcntl(shared[0], F_GETFD), -1);
    EXPECT_EQ(relay.iobufs->rfd, -1) << "the screen link still reads a closed descriptor";
    EXPECT_FALSE(fdset_has(shared[0], rs)) << "a closed descriptor would make select fail";
    close(shared[1]);
}

TEST_F(Relay, FlushWritesEverythingBufferedToASlowReader)
{
    // More than three buffers and not a multiple of one, so the flush must refill repeatedly and
    // end on a partial buffer.
    std::string data(3 * IOBUF_SIZE + 123, 'x');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<char>('a' + i % 26);
    ASSERT_GE(fcntl(out_[1], F_SETPIPE_SZ, 4096), 4096);

    std::thread writer([&] {
        size_t off = 0;
        while (off < data.size()) {
            const ssize_t n = write(in_[1], data.data() + off, data.size() - off);
            if (n > 0) off += static_cast<size_t>(n);
        }
        close(in_[1]);
    });
    std::string got;
    std::thread reader([&] {
        char buf[1000];
        for (;;) {
            // Taking at most 1000 bytes per millisecond from a small pipe makes the flush meet a
            // full pipe.
            usleep(1000);
            const ssize_t n = read(out_[0], buf, sizeof(buf));
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
    });
    // Nothing reads in_[0] before flush_output(), so this join returns only if all of data fits in
    // the input pipe. Keep that in mind when changing IOBUF_SIZE or the size of data.
    writer.join();
    in_[1] = -1;
    flush_output();
    out_[1] = -1;
    // The reader stops at end of file, so this returns only because the flush closed the write
    // end; got may be read safely by this thread only afterwards.
    reader.join();
    EXPECT_EQ(got.size(), data.size());
    EXPECT_EQ(got, data);
}

// A terminal state, followed by whether select should watch the terminal for reading and for
// writing in that state.
struct mode_case {
    int ttymode;
    int foreground;
    bool reads_keyboard;
    bool writes_terminal;
};

class RelayTerminal : public Relay, public testing::WithParamInterface<mode_case>
{
};

TEST_P(RelayTerminal, KeyboardOnlyInRawModeTerminalOnlyInForeground)
{
    const mode_case &c = GetParam();
    int tty[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, tty), 0);
    // Naming tty[0] as the user's terminal is what makes the mode and foreground rules apply to
    // it; a socket stands in for a real terminal.
    relay.usertty.reset(tty[0]);
    /* One link reading the keyboard, one with output pending for the terminal. */
    auto *out = io_buf_new(in_[0], tty[0], log_ttyout, nullptr);
    // Only the length matters: the sets are built but no I/O is performed, so the buffer contents
    // are never used.
    out->len = 5;
    relay.iobufs = io_buf_new(tty[0], out_[1], log_ttyin, out);
    relay.ttymode = c.ttymode;
    relay.foreground = c.foreground;

    std::vector<fd_mask> r(fdset_bytes(tty[1]) / sizeof(fd_mask)), w(r.size());
    auto *rs = reinterpret_cast<fd_set *>(r.data());
    auto *ws = reinterpret_cast<fd_set *>(w.data());
    fd_set_iobs(rs, ws);
    EXPECT_EQ(fdset_has(tty[0], rs), c.reads_keyboard);
    EXPECT_EQ(fdset_has(tty[0], ws), c.writes_terminal);
    /* Other descriptors are served whatever the terminal's state. */
    EXPECT_TRUE(fdset_has(in_[0], rs));
    (void)relay.usertty.release();
    close(tty[0]);
    close(tty[1]);
}

// All four combinations: the read column follows ttymode alone and the write column follows
// foreground alone, so raw mode in the background still reads.
INSTANTIATE_TEST_SUITE_P(Modes, RelayTerminal,
                         testing::Values(mode_case{TTYMODE_RAW, 1, true, true},
                                         mode_case{TTYMODE_COOKED, 1, false, true},
                                         mode_case{TTYMODE_RAW, 0, true, false},
                                         mode_case{TTYMODE_COOKED, 0, false, false}));

TEST_F(Relay, OutputForTheTerminalWaitsWhileWeAreInTheBackground)
{
    int tty[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, tty), 0);
    set_nonblock(tty[0]);
    set_nonblock(tty[1]);
    relay.usertty.reset(tty[0]);
    relay.iobufs = io_buf_new(in_[0], tty[0], log_ttyout, nullptr);
    ASSERT_EQ(write(in_[1], "screen", 6), 6);

    relay.foreground = 0;
    // Several passes, so that the text is read into the buffer and then has further chances to be
    // written wrongly.
    for (int i = 0; i < 3; i++)
        pump(20);
    char buf[16];
    EXPECT_EQ(read(tty[1], buf, sizeof(buf)), -1) << "wrote to the terminal from the background";
    // The six bytes were taken from the input and kept, to be delivered by the first pass in the
    // foreground.
    EXPECT_EQ(relay.iobufs->len, 6);

    relay.foreground = 1;
    pump(20);
    ASSERT_EQ(read(tty[1], buf, sizeof(buf)), 6);
    EXPECT_EQ(std::string(buf, 6), "screen");
    (void)relay.usertty.release();
    close(tty[0]);
    close(tty[1]);
}

bool keyboard_signals_blocked;

// Stands in for a plugin and notes whether all five keyboard signals are blocked while it runs.
// Passing a null set to sigprocmask only queries the mask.
int check_mask(const char *, unsigned int)
{
    sigset_t now;
    sigprocmask(SIG_BLOCK, nullptr, &now);
    keyboard_signals_blocked = true;
    for (int signo : {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU})
        keyboard_signals_blocked = keyboard_signals_blocked && sigismember(&now, signo);
    return 1;
}

TEST_F(Relay, PluginsRunWithKeyboardSignalsHeldAndTheMaskComesBack)
{
    use_plugins(1);
    tables[0].log_stdout = check_mask;
    /* As the relay sets it up before forking the monitor. */
    for (int signo : {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU})
        sigaddset(&relay.ttyblock, signo);
    sigset_t before, after;
    sigprocmask(SIG_BLOCK, nullptr, &before);

    /* Through a pass of the relay, which holds them for every chunk it hands out. */
    keyboard_signals_blocked = false;
    ASSERT_EQ(write(in_[1], "x", 1), 1);
    ASSERT_TRUE(pump());
    EXPECT_TRUE(keyboard_signals_blocked);
    EXPECT_EQ(drain_output(), "x");
    sigprocmask(SIG_BLOCK, nullptr, &after);
    for (int signo = 1; signo < NSIG; signo++)
        EXPECT_EQ(sigismember(&before, signo), sigismember(&after, signo)) << signo;
}

TEST_F(Relay, ADescriptorALinkIsDoneWithIsClosedThroughItsOwner)
{
    /* The master as the source of a link: at its end the relay's owner lets it go. */
    int src[2];
    ASSERT_EQ(pipe(src), 0);
    set_nonblock(src[0]);
    relay.master.reset(src[0]);
    // A duplicate is handed over, so the relay can close its own copy while out_[1] stays open for
    // TearDown. It shares the non-blocking flag with the original.
    const int adopted = relay.adopt(dup(out_[1]));
    relay.iobufs = io_buf_new(src[0], adopted, log_stdout, nullptr);
    ASSERT_EQ(write(src[1], "end", 3), 3);
    close(src[1]);
    // Checking rfd first ends the loop as soon as the source is closed, before a further pass
    // could close the writer too.
    while (relay.iobufs->rfd != -1 && pump(20)) {
    }
    EXPECT_EQ(relay.iobufs->rfd, -1);
    EXPECT_FALSE(relay.master) << "the owner still names the closed master";
    EXPECT_EQ(fcntl(src[0], F_GETFD), -1);
    /* With nothing left to read, the writer's end goes too, through its owner. */
    pump(20);
    EXPECT_EQ(relay.iobufs->wfd, -1);
    EXPECT_EQ(fcntl(adopted, F_GETFD), -1);
    for (const unique_fd &own : relay.link_fds)
        EXPECT_NE(own.get(), adopted);
    EXPECT_EQ(drain_output(), "end");

    /* Never the standard descriptors or the user's terminal. */
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    relay.usertty.reset(p[0]);
    for (int fd : {0, 1, 2, p[0]})
        EXPECT_FALSE(relay.close_link_fd(fd)) << fd;
    EXPECT_NE(fcntl(p[0], F_GETFD), -1);
    // Unlike release(), this closes p[0], leaving just p[1] to close by hand.
    relay.usertty.reset();
    close(p[1]);
}

TEST(SafeClose, NeverClosesStandardDescriptorsOrTheUsersTerminal)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    relay.usertty.reset(p[0]);
    for (int fd : {0, 1, 2, p[0]}) {
        // Cleared each time, so an EINVAL left by the previous descriptor cannot satisfy the
        // check.
        errno = 0;
        EXPECT_EQ(safe_close(fd), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_NE(fcntl(fd, F_GETFD), -1) << fd << " was closed";
    }
    // The other end of the same pipe is an ordinary descriptor, which shows that the refusal is
    // not general.
    EXPECT_EQ(safe_close(p[1]), 0);
    EXPECT_EQ(fcntl(p[1], F_GETFD), -1);
    (void)relay.usertty.release();
    close(p[0]);
}

} // namespace
