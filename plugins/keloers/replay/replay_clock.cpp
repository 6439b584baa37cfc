/*
 * Paces a replay against a due time on the monotonic clock. Each wait adds its scaled delay to
 * next_, then polls the signal pipe and the keyboard until that moment is near. Keys read on the
 * way may change speed_ or shift next_, so the time left is computed afresh on each round. The
 * keyboard must be non-blocking, since read_keys drains it until EAGAIN; once it hangs up,
 * keyboard_fd_ becomes -1 and it is no longer polled.
 */
#include "plugins/keloers/replay/replay_clock.h"

#include <cerrno>
#include <cmath>
#include <poll.h>
#include <unistd.h>

#include "common/kelo_error.h"

namespace
{
constexpr std::int64_t nsec_per_sec = 1000000000;
/* Waits shorter than this are not slept: a sleep costs about as much. */
constexpr std::int64_t min_sleep = 100000;
/* No single wait is longer, whatever the speed factor: about 31 years. */
constexpr double max_wait_seconds = 1e9;
/* The keys halve and double the speed within these bounds. */
constexpr double min_speed = 1.0 / (1 << 20);
constexpr double max_speed = 1 << 20;

// ns must not be negative, or tv_nsec would be out of range; wait passes at least min_sleep.
// 1500000000 becomes 1 s and 500000000 ns.
struct timespec to_timespec(std::int64_t ns)
{
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(ns / nsec_per_sec);
    ts.tv_nsec = static_cast<long>(ns % nsec_per_sec);
    return ts;
}
} // namespace

replay_clock::replay_clock(int keyboard_fd, int signal_fd, double speed, double max_wait)
    : keyboard_fd_(keyboard_fd), signal_fd_(signal_fd), speed_(speed), max_wait_(max_wait),
      next_(now())
{
}

std::int64_t replay_clock::now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * nsec_per_sec + ts.tv_nsec;
}

void replay_clock::check_signals()
{
    unsigned char signo;
    ssize_t n = read(signal_fd_, &signo, 1);
    if (n == 1) cleanup(signo);
}

// The speed is applied before the cap: 3.5 s at speed 2 is 1.75 s, and a max_wait of 1 cuts that
// to 1000000000 ns. The last limit keeps the result at 1e18 or less, which fits 64 bits.
std::int64_t replay_wait_ns(const struct timespec &delay, double speed, double max_wait)
{
    double seconds =
        (static_cast<double>(delay.tv_sec) + static_cast<double>(delay.tv_nsec) / 1e9) / speed;
    if (max_wait > 0 && seconds > max_wait) seconds = max_wait;
    if (seconds > max_wait_seconds) seconds = max_wait_seconds;
    return static_cast<std::int64_t>(std::llround(seconds * 1e9));
}

void replay_clock::wait(const struct timespec &delay)
{
    // Added to the previous due time, not to the current time, so a chunk written 30 ms late
    // leaves the next wait 30 ms shorter.
    next_ += replay_wait_ns(delay, speed_, max_wait_);
    for (;;) {
        if (keyboard_fd_ != -1) read_keys();
        std::int64_t left = next_ - now();
        if (left < min_sleep) return;
        struct pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {keyboard_fd_, POLLIN, 0}};
        struct timespec timeout = to_timespec(left);
        if (ppoll(fds, keyboard_fd_ != -1 ? 2 : 1, &timeout, nullptr) == -1 && errno != EINTR)
            error(1, "ppoll");
        if (fds[0].revents != 0) check_signals();
    }
}

void replay_clock::wait_writable(int fd)
{
    for (;;) {
        struct pollfd fds[3] = {
            {signal_fd_, POLLIN, 0}, {fd, POLLOUT, 0}, {keyboard_fd_, POLLIN, 0}};
        int n = poll(fds, keyboard_fd_ != -1 ? 3 : 2, -1);
        if (n == -1 && errno == EINTR) continue;
        if (n == -1) error(1, "poll");
        if (fds[0].revents != 0) check_signals();
        // Keys are handled before returning, so space can still pause a replay whose output is
        // blocked.
        if (keyboard_fd_ != -1 && fds[2].revents != 0) read_keys();
        if (fds[1].revents != 0) return;
    }
}

void replay_clock::read_keys()
{
    for (;;) {
        unsigned char keys[64];
        ssize_t n = read(keyboard_fd_, keys, sizeof keys);
        if (n == -1 && errno == EINTR) continue;
        if (n == -1 && errno == EAGAIN) return;
        if (n <= 0) {
            /* hung up or unreadable: replay on without keys rather than spin */
            keyboard_fd_ = -1;
            return;
        }
        for (ssize_t i = 0; i < n; i++) {
            if (!is_key(keys[i])) continue;
            switch (keys[i]) {
            case ' ': {
                /* paused: the next key resumes and does nothing else */
                bool resumed = false;
                // Bytes already read are searched first: with " <" in one read, the "<" resumes
                // and leaves the speed alone. pause() could not see it and would wait for another
                // key.
                while (!resumed && i + 1 < n)
                    resumed = is_key(keys[++i]);
                if (!resumed) pause();
                break;
            }
            case '<':
                set_speed(speed_ / 2);
                break;
            case '>':
                set_speed(speed_ * 2);
                break;
            default:
                break;
            }
        }
    }
}

// A state machine over single bytes, kept between calls because a sequence may be split across
// reads. ESC [ A goes from key through esc and csi back to key, giving false for all three bytes.
// A string opened by ESC ] ends at BEL or at ESC backslash.
bool replay_clock::is_key(unsigned char c)
{
    switch (key_state_) {
    case key_state::key:
        if (c != 0x1b) return true;
        key_state_ = key_state::esc;
        return false;
    case key_state::esc:
        if (c == '[')
            key_state_ = key_state::csi;
        else if (c == ']' || c == 'P' || c == '_' || c == '^' || c == 'X')
            key_state_ = key_state::str;
        else if (c != 0x1b)
            key_state_ = key_state::key; /* ESC and one more byte (Alt-x, ESC O x ...) */
        return false;
    case key_state::csi:
        if (c >= 0x40 && c <= 0x7e) key_state_ = key_state::key;
        return false;
    case key_state::str:
        if (c == 0x07)
            key_state_ = key_state::key;
        else if (c == 0x1b)
            key_state_ = key_state::str_esc;
        return false;
    case key_state::str_esc:
        key_state_ = c == '\\' ? key_state::key : c == 0x1b ? key_state::str_esc : key_state::str;
        return false;
    }
    return true;
}

void replay_clock::set_speed(double speed)
{
    if (speed < min_speed || speed > max_speed) return;
    /* the rest of a wait in progress goes at the new speed */
    std::int64_t t = now();
    // With 4 s left, going from speed 1 to 2 makes it 2 s. A due time already passed is left
    // alone.
    if (next_ > t)
        next_ = t + static_cast<std::int64_t>(static_cast<double>(next_ - t) * speed_ / speed);
    speed_ = speed;
}

void replay_clock::pause()
{
    std::int64_t start = now();
    while (keyboard_fd_ != -1) {
        struct pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {keyboard_fd_, POLLIN, 0}};
        if (poll(fds, 2, -1) == -1) {
            if (errno == EINTR) continue;
            error(1, "poll");
        }
        if (fds[0].revents != 0) check_signals();
        if (fds[1].revents == 0) continue;
        unsigned char key;
        ssize_t got = read(keyboard_fd_, &key, 1);
        if (got == -1 && (errno == EINTR || errno == EAGAIN)) continue;
        // End of input or a read error ends the pause too, since no key could come any more.
        if (got <= 0) keyboard_fd_ = -1;
        if (got == 1 && !is_key(key)) continue;
        break;
    }
    /* the schedule moves by the length of the pause */
    next_ += now() - start;
}
