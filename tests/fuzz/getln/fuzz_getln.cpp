/*
 * Fuzzes the line reader behind every password: the reply of an askpass
 * program (read from a pipe without feedback) and typed input with masked
 * echo (feedback, with the terminal's erase and kill characters). Three
 * header bytes choose the case: the mode (bit 0: feedback; bit 1: the echo
 * cannot be written), the erase and the kill character (0 is the disabled
 * character); the fourth is the buffer size (255 stands for the real 257).
 * The rest is what arrives.
 *
 * The buffer is allocated at its exact size, so an overrun is caught, and
 * the line and the echo written back must be what a line editor of that
 * size makes of the bytes: "*" per stored character, "\b \b" per erased
 * one, every asterisk erased again at the end, and no line without an end
 * unless the buffer filled. Echo that cannot be written ends the line
 * without a result at the first byte that would have echoed.
 */
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

#include "common/alloc.h"
#include "common/term.h"
#include "src/kelo.h"
#include "src/tgetpass.h"
#include "tests/fuzz/support/fuzz_support.h"

const char *askpass_path;

namespace
{

[[noreturn]] void fail(const char *what)
{
    fuzz_fail("fuzz_getln", what);
}

struct expected {
    std::string line;
    std::string echo;
    bool ok;
    bool echo_failed;
};

expected model(const uint8_t *in, size_t len, size_t bufsiz, bool feedback, bool mute, int erase,
               int kill)
{
    expected e{{}, {}, true, false};
    size_t pos = 0;
    while (e.line.size() < bufsiz - 1) {
        if (pos == len) {
            e.ok = false;
            break;
        }
        const uint8_t c = in[pos++];
        if (c == '\n' || c == '\r') break;
        const bool special = (kill != 0 && c == kill) || (erase != 0 && c == erase);
        if (feedback && mute && (!special || !e.line.empty())) {
            e.ok = false;
            e.echo_failed = true;
            return e;
        }
        if (feedback && kill != 0 && c == kill) {
            for (size_t i = 0; i < e.line.size(); i++)
                e.echo += "\b \b";
            e.line.clear();
            continue;
        }
        if (feedback && erase != 0 && c == erase) {
            if (!e.line.empty()) {
                e.echo += "\b \b";
                e.line.pop_back();
            }
            continue;
        }
        if (feedback) e.echo += '*';
        e.line += static_cast<char>(c);
    }
    if (feedback)
        for (size_t i = 0; i < e.line.size(); i++)
            e.echo += "\b \b";
    return e;
}

/*
 * Takes the echo as it comes, on a thread of its own, where the socket's
 * buffer cannot be made roomy enough (see roomy): a default buffer holds
 * only a few hundred one-byte writes, and getln would block on the next.
 * One thread serves every input (a thread per input would pile up state in
 * the sanitizer's thread registry).
 */
class echo_collector
{
  public:
    echo_collector() : thread_([this] { serve(); }) { thread_.detach(); }

    void start(int fd)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fd_ = fd;
        done_ = false;
        text_.clear();
        changed_.notify_all();
    }

    /* What arrived until the other end was closed. */
    std::string finish()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return done_; });
        return text_;
    }

  private:
    void serve()
    {
        /* Signals (the fuzzer's alarm) are for the thread that runs the input. */
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        for (;;) {
            int fd;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [this] { return fd_ != -1; });
                fd = fd_;
            }
            std::string text;
            char buf[4096];
            ssize_t n;
            while ((n = read(fd, buf, sizeof(buf))) > 0)
                text.append(buf, static_cast<size_t>(n));
            std::lock_guard<std::mutex> lock(mutex_);
            text_ = std::move(text);
            fd_ = -1;
            done_ = true;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    int fd_ = -1;
    bool done_ = true;
    std::string text_;
    std::thread thread_;
};

/*
 * Whether fd's send buffer can take all the echo of one input, one small
 * write at a time (each costs some hundreds of bytes of buffer): then the
 * echo is read after getln, which spares a thread hand-off per input, the
 * harness's main cost on a busy machine.
 */
bool roomy(int fd)
{
    constexpr int wanted = 16 << 20, needed = 4 << 20;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &wanted, sizeof wanted) == -1)
        (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &wanted, sizeof wanted);
    int got = 0;
    socklen_t len = sizeof got;
    return getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &got, &len) == 0 && got >= needed;
}

std::string read_to_end(int fd)
{
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0 || (n == -1 && errno == EINTR))
        if (n > 0) text.append(buf, static_cast<size_t>(n));
    return text;
}

bool write_all(int fd, const uint8_t *p, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4) return 0;
    const bool feedback = (data[0] & 1) != 0;
    const bool mute = feedback && (data[0] & 2) != 0;
    term_erase = data[1];
    term_kill = data[2];
    const size_t bufsiz = data[3] == 255 ? 257 : data[3];
    const uint8_t *in = data + 4;
    const size_t len = size - 4;

    /*
     * The askpass reply comes through a pipe; typed input needs a descriptor
     * both ways, unless its echo is to fail (a pipe's reading end).
     */
    const bool both_ways = feedback && !mute;
    int fds[2];
    if (both_ways ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == -1
                  : pipe2(fds, O_CLOEXEC) == -1)
        fail("no descriptors");
    const int reader = fds[0], writer = fds[1];
    if (!write_all(writer, in, len)) fail("input does not fit");
    if (both_ways)
        shutdown(writer, SHUT_WR);
    else
        close(writer);

    /* Never destroyed: the thread serves until the process ends. */
    static echo_collector *collector = nullptr;
    const bool collect = both_ways && !roomy(reader);
    if (collect) {
        if (collector == nullptr) collector = new echo_collector;
        collector->start(writer);
    }

    /*
     * The fuzzer's alarm (its time-out check, once a second) must not end
     * a read or a write early, which a signal does by design, and which is
     * not what is tested here; it restarts them instead, so that the check
     * still catches a read that hangs.
     */
    static const bool restarting = [] {
        struct sigaction sa;
        if (sigaction(SIGALRM, nullptr, &sa) == -1) return false;
        sa.sa_flags |= SA_RESTART;
        return sigaction(SIGALRM, &sa, nullptr) == 0;
    }();
    if (!restarting) fail("alarm not made restarting");

    char *buf = bufsiz > 0 ? static_cast<char *>(emalloc(bufsiz)) : nullptr;
    errno = 0;
    char *got = getln(reader, buf, bufsiz, feedback ? 1 : 0);
    const int saved_errno = errno;
    close(reader);
    std::string echo;
    if (both_ways) {
        echo = collect ? collector->finish() : read_to_end(writer);
        close(writer);
    }

    if (bufsiz == 0) {
        if (got != nullptr || saved_errno != EINVAL) fail("size 0 not refused");
    } else {
        const expected e = model(in, len, bufsiz, feedback, mute, term_erase, term_kill);
        if ((got != nullptr) != e.ok) fail("wrong result for the line end");
        if (e.echo_failed && saved_errno != EBADF) fail("failed echo not reported");
        if (got != nullptr && got != buf) fail("result is not the buffer");
        /* A NUL read is stored like any other byte. */
        if (memcmp(buf, e.line.data(), e.line.size()) != 0 || buf[e.line.size()] != '\0')
            fail("wrong line");
        if (both_ways && echo != e.echo) fail("wrong echo");
    }
    efree(buf);
    return 0;
}
