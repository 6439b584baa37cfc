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

#include "src/kelo.h"

/* Slots of io_fds. */
#define IOFD_STDIN 0
#define IOFD_STDOUT 1
#define IOFD_STDERR 2
#define IOFD_MASTER 3
#define IOFD_SLAVE 4
#define IOFD_USERTTY 5
#define IOFD_MAX 6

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
    bool cut; /* a plugin refused a chunk of the chain: nothing more passes */
    char buf[IOBUF_SIZE];
};

/*
 * The relay's state, each described where it is defined. The monitor is
 * forked as a copy of the front end and uses io_fds, foreground and
 * pipeline as they were at the fork.
 */
extern int io_fds[IOFD_MAX];
extern char slavename[1024];
extern int ttymode;
extern int foreground;
extern int pipeline;
extern int tty_initialized;
extern pid_t ppgrp;
extern sigset_t ttyblock;
extern struct io_buffer *iobufs;

struct child_plan;

/* The user's terminal, or -1. */
inline int usertty()
{
    return io_fds[IOFD_USERTTY];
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
