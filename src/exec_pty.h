/*
 * The pseudo-terminal half of running a command: the relay chain that the
 * event loop drives (fd_set_iobs before select, perform_io after it), the
 * terminal mode that follows the front end's foreground state, and the
 * state the monitor process inherits when it is forked.
 */
#ifndef KELO_EXEC_PTY_H
#define KELO_EXEC_PTY_H

#include <sys/select.h>
#include <sys/types.h>
#include <csignal>
#include <cstddef>

#include "common/unique_fd.h"
#include "src/kelo.h"

#define TTYMODE_COOKED 0
#define TTYMODE_RAW 1

#define IOBUF_SIZE 16384

/* One link of the relay chain: read from rfd, log, write to wfd. */
struct io_buffer {
    struct io_buffer *next;
    int len;
    int off;
    int rfd;
    int wfd;
    bool (*action)(const char *buf, unsigned int len);
    bool cut;               /* a plugin refused a chunk of the chain: nothing more passes */
    long long last_read_ns; /* when a read last brought data (CLOCK_MONOTONIC) */
    char buf[IOBUF_SIZE];
};

/*
 * The relay's state, one object for the whole front end. The monitor is
 * forked as a copy of it and uses the command's descriptors, foreground
 * and pipeline as they were at the fork.
 *
 * It owns the descriptors that are the relay's alone: the two sides of
 * the pseudo-terminal, the user's terminal and the relay's ends of the
 * chain's pipes. The command's descriptors 0 to 2 are only named here:
 * they are the slave, or ends of pipes that fork_pty holds until the
 * monitor has its copies. The links of the chain name the descriptors
 * they read and write; a link that is done closes its descriptor through
 * close_link_fd, which closes it through its owner.
 */
struct pty_relay {
    unique_fd master;
    unique_fd slave;
    /* The user's terminal ("/dev/tty"), when there is one. */
    unique_fd usertty;
    /* The relay's ends of the standard streams' pipes and its own descriptions of 0 to 2. */
    unique_fd link_fds[6];
    /* What the command gets as its descriptors 0, 1 and 2; -1 until known. */
    int command_fds[3] = {-1, -1, -1};
    /* Path of the slave, for the login record. */
    char slavename[1024] = {};
    /* The mode we put the user's terminal in, as we believe it to be. */
    int ttymode = TTYMODE_COOKED;
    /* Our process group is the user's terminal's foreground group. */
    bool foreground = false;
    /* Standard input or output is not a terminal: the command starts behind the monitor. */
    bool pipeline = false;
    /* The user's terminal settings and size have been copied to the slave. */
    bool tty_initialized = false;
    /* Our process group, taken when the monitor is forked. */
    pid_t ppgrp = -1;
    /* The signals from the keyboard, held while the plugins are called. */
    sigset_t ttyblock{};
    /* The relay chain. */
    struct io_buffer *iobufs = nullptr;

    /* Takes a descriptor the chain uses (above 2: 0 to 2 are never ours); returns it. */
    int adopt(int fd);
    /*
     * Closes a descriptor a link is done with, through its owner; one we
     * do not own is closed as safe_close would. False when nothing was closed.
     */
    bool close_link_fd(int fd);
};

extern struct pty_relay relay;

struct child_plan;

/* The user's terminal, or -1. */
inline int usertty()
{
    return relay.usertty.get();
}

void pty_setup(uid_t ttyuid, const char *tty, const char *utmp_user);
bool get_pty(int *master, int *slave, char *name, size_t namesz, uid_t ttyuid);
/* Builds the chain, sets the terminal mode and forks the monitor; returns its pid. */
pid_t fork_pty(const struct child_plan *plan, int sv[2], int *maxfd);
/* In the monitor: the terminal, the streams' flags and the login record are not its own. */
void relay_disown(void);
/* The front end's clean-up before a fatal exit: terminal, streams' flags, login record. */
void pty_cleanup(void);
/* The relay chain (pty_relay.cpp). */
void fd_set_iobs(fd_set *readfds, fd_set *writefds);
int perform_io(fd_set *readfds, fd_set *writefds, struct command_status *cstat);
int suspend_parent(int signo);
/* After any SIGCONT: where the front end is now, and the terminal mode that goes with it. */
void pty_continued(void);
void check_foreground(void);
void flush_output(void);
/* Makes flush_output's descriptor sets for the chain as built, so that it allocates nothing later.
 */
void prepare_flush(void);
void pty_close(struct command_status *cstat);
void sync_ttysize(int from, int to);
void sigwinch(int signo);
int safe_close(int fd);
struct io_buffer *io_buf_new(int rfd, int wfd, bool (*action)(const char *, unsigned int),
                             struct io_buffer *head);

bool log_ttyin(const char *buf, unsigned int n);
bool log_ttyout(const char *buf, unsigned int n);
bool log_stdin(const char *buf, unsigned int n);
bool log_stdout(const char *buf, unsigned int n);
bool log_stderr(const char *buf, unsigned int n);

/*
 * Descriptor sets sized for the highest descriptor rather than FD_SETSIZE.
 * FD_SET with fortified headers aborts on a descriptor past FD_SETSIZE,
 * which an invoker can force by starting us with many descriptors open,
 * so sets allocated larger than fd_set are indexed through these.
 */
inline size_t fdset_bytes(int maxfd)
{
    const size_t bits = 8 * sizeof(fd_mask);
    return ((static_cast<size_t>(maxfd) + bits) / bits) * sizeof(fd_mask);
}
inline void fdset_add(int fd, fd_set *set)
{
    const size_t bits = 8 * sizeof(fd_mask);
    reinterpret_cast<fd_mask *>(set)[static_cast<size_t>(fd) / bits] |=
        static_cast<fd_mask>(1UL << (static_cast<size_t>(fd) % bits));
}
inline void fdset_del(int fd, fd_set *set)
{
    const size_t bits = 8 * sizeof(fd_mask);
    reinterpret_cast<fd_mask *>(set)[static_cast<size_t>(fd) / bits] &=
        static_cast<fd_mask>(~(1UL << (static_cast<size_t>(fd) % bits)));
}
inline bool fdset_has(int fd, const fd_set *set)
{
    const size_t bits = 8 * sizeof(fd_mask);
    return (reinterpret_cast<const fd_mask *>(set)[static_cast<size_t>(fd) / bits] &
            static_cast<fd_mask>(1UL << (static_cast<size_t>(fd) % bits))) != 0;
}

#endif
