/*
 * The pace of a replay: each chunk is written when the recorded schedule
 * (the sum of the waits so far, each divided by the speed factor and
 * capped by the maximum wait) says, measured on the monotonic clock from
 * the start. Time spent reading, writing and on the terminal therefore
 * does not add up over a long session: a late chunk makes the next wait
 * shorter. A speed change re-bases the rest of the current wait from that
 * moment; a pause moves the whole schedule by its length.
 *
 * While it waits it watches the keyboard (when standard input is a
 * terminal) and the self-pipe of the termination signals:
 *   space   pause until the next key (which does nothing else)
 *   <  >    halve or double the speed factor
 * Escape sequences read there are not keys: the terminal's answers to
 * what the session asked it come in that way, and must not steer.
 * A caught signal ends the program through cleanup(signo).
 */
#ifndef KELOERS_REPLAY_REPLAY_CLOCK_H
#define KELOERS_REPLAY_REPLAY_CLOCK_H

#include <cstdint>
#include <ctime>

/*
 * The wait for one recorded delay, in nanoseconds: divided by speed,
 * capped by max_wait when that is not 0, and never above about 31 years.
 * The replay waits this long; an export puts its records this far apart.
 */
std::int64_t replay_wait_ns(const struct timespec &delay, double speed, double max_wait);

class replay_clock
{
  public:
    /*
     * keyboard_fd: the terminal to read keys from, or -1; signal_fd: the
     * read end of the self-pipe. Starts the schedule now.
     */
    replay_clock(int keyboard_fd, int signal_fd, double speed, double max_wait);

    /* Adds the recorded delay to the schedule and waits until it is due. */
    void wait(const struct timespec &delay);

    /* Waits until fd can be written (it returned EAGAIN), watching keys and signals. */
    void wait_writable(int fd);

    /* Ends the program if a signal arrived; for callers between waits. */
    void check_signals();

    double speed() const { return speed_; }

  private:
    /* nanoseconds on the monotonic clock */
    static std::int64_t now();
    /* Reads and acts on the keys typed so far. */
    void read_keys();
    /* Blocks until a key is typed. */
    void pause();
    void set_speed(double speed);
    /*
     * Whether c, the next byte read from the keyboard, is a key: bytes of
     * an escape sequence (arrow keys, or the terminal answering what the
     * replayed output asked) are not.
     */
    bool is_key(unsigned char c);

    int keyboard_fd_;
    enum class key_state { key, esc, csi, str, str_esc } key_state_ = key_state::key;
    int signal_fd_;
    double speed_;
    double max_wait_;
    std::int64_t next_; /* when the next chunk is due */
};

#endif
