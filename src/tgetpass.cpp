/*
 * Reading passwords: from the terminal with echo off or masked, from
 * standard input, or from an askpass program run with the caller's ids.
 *
 * Invariants: a prompt leaves the terminal, the signal dispositions and the
 * descriptors as it found them before any signal that arrived meanwhile is
 * acted upon; the askpass program never runs with any privilege the caller
 * lacks, and starts with every signal at its default and none blocked, as
 * the other children of kelo do; every buffer that held a password is
 * zeroed before it is reused.
 */
#include <sys/types.h>
#include <sys/wait.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <iterator>
#include <paths.h>
#include <termios.h>
#include <unistd.h>

#include "common/alloc.h"
#include "common/gettext.h"
#include "src/kelo.h"
#include "common/kelo_error.h"
#include "common/term.h"
#include "src/exec_child.h"
#include "src/tgetpass.h"

namespace
{

/* 256 characters and the terminator. */
constexpr size_t password_size = 257;

/* One flag per signal number, set by prompt_handler, read after the prompt. */
volatile sig_atomic_t signo[NSIG];
/* What came during a prompt and waits, blocked, for release_prompt_signals. */
sigset_t deferred;
bool any_deferred;

/* The askpass program, chosen at the first prompt that needs it (KELO_ASKPASS or the
 * configuration's). */
const char *askpass_program;
bool askpass_chosen;

void prompt_handler(int s)
{
    /* An alarm only ends the line being read: the time-out is not re-sent. */
    if (s != SIGALRM) signo[s] = 1;
}

constexpr int prompt_signals[] = {SIGALRM, SIGINT,  SIGHUP,  SIGQUIT, SIGTERM,
                                  SIGUSR1, SIGUSR2, SIGTSTP, SIGTTIN, SIGTTOU};

/*
 * The terminal mode, signal dispositions and terminal descriptor of one
 * prompt. The destructor undoes them in that order, so that a signal which
 * arrives once the dispositions are back finds the terminal as it was.
 */
class prompt_session
{
  public:
    explicit prompt_session(int flags)
    {
        if (!(flags & PROMPT_STDIN)) ttyfd_ = open(_PATH_TTY, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (ttyfd_ != -1) {
            input_ = output_ = ttyfd_;
        } else {
            input_ = STDIN_FILENO;
            output_ = STDERR_FILENO;
        }
        if (!(flags & PROMPT_ECHO)) {
            changed_mode_ = true;
            newline_ = (flags & PROMPT_MASK) ? term_cbreak(input_) : term_noecho(input_);
        }

        struct sigaction sa = {};
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0; /* interrupt the read, do not restart it */
        sa.sa_handler = prompt_handler;
        for (size_t i = 0; i < std::size(prompt_signals); i++)
            sigaction(prompt_signals[i], &sa, &saved_[i]);
        sa.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &sa, &saved_pipe_);
    }

    ~prompt_session()
    {
        if (changed_mode_) term_restore(input_, 1);
        for (size_t i = 0; i < std::size(prompt_signals); i++)
            sigaction(prompt_signals[i], &saved_[i], nullptr);
        sigaction(SIGPIPE, &saved_pipe_, nullptr);
        if (ttyfd_ != -1) close(ttyfd_);
    }

    prompt_session(const prompt_session &) = delete;
    prompt_session &operator=(const prompt_session &) = delete;

    int input() const { return input_; }
    int output() const { return output_; }
    bool newline_owed() const { return newline_; }

  private:
    int ttyfd_ = -1;
    int input_ = STDIN_FILENO;
    int output_ = STDERR_FILENO;
    bool changed_mode_ = false;
    bool newline_ = false;
    struct sigaction saved_[std::size(prompt_signals)] = {};
    struct sigaction saved_pipe_ = {};
};

/*
 * An interrupted write fails like any other: the signal is acted upon once
 * the prompt is undone. Retrying would spin for ever on the SIGTTOU that a
 * background write to a "tostop" terminal raises.
 */
bool write_all(int fd, const char *text, size_t len)
{
    while (len > 0) {
        const ssize_t n = write(fd, text, len);
        if (n == -1) return false;
        text += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool erase_chars(int fd, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        if (write(fd, "\b \b", 3) == -1) return false;
    }
    return true;
}

/* A special character the terminal has disabled matches nothing. */
bool is_char(unsigned char c, int special)
{
    return special != _POSIX_VDISABLE && c == static_cast<unsigned char>(special);
}

} // namespace

bool tty_present(void)
{
    const int fd = open(_PATH_TTY, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd == -1) return false;
    close(fd);
    return true;
}

/*
 * Echo that cannot be written ends the line like input that cannot be
 * read: a signal meant for the prompt (its time-out too) interrupted the
 * write, or the terminal is gone. Going on would hand back a line cut
 * where the echo failed, or read on past the time-out.
 */
char *getln(int fd, char *buf, size_t bufsiz, int feedback)
{
    if (bufsiz == 0) {
        errno = EINVAL;
        return nullptr;
    }
    const size_t room = bufsiz - 1;
    size_t stored = 0;
    bool failed = false;
    while (stored < room) {
        unsigned char c;
        if (read(fd, &c, 1) != 1) {
            failed = true;
            break;
        }
        if (c == '\n' || c == '\r') break;
        if (feedback) {
            const bool kill = is_char(c, term_kill);
            if (kill || is_char(c, term_erase)) {
                const size_t erased = kill ? stored : (stored > 0 ? 1 : 0);
                if (!erase_chars(fd, erased)) {
                    failed = true;
                    break;
                }
                stored -= erased;
                continue;
            }
            if (write(fd, "*", 1) == -1) {
                failed = true;
                break;
            }
        }
        buf[stored++] = static_cast<char>(c);
    }
    buf[stored] = '\0';
    if (feedback) {
        const int saved_errno = errno;
        erase_chars(fd, stored);
        errno = saved_errno;
    }
    return failed ? nullptr : buf;
}

char *kelo_askpass(const char *askpass, const char *prompt)
{
    static char buf[password_size];
    zero_bytes(buf, sizeof(buf));

    int pfd[2];
    if (pipe2(pfd, O_CLOEXEC) == -1) error(1, _("unable to create pipe"));
    fflush(stdout);
    fflush(stderr);
    /* The child may only write messages prepared before the fork. */
    prepare_child_texts();
    const pid_t pid = fork_blocked([&] { exec_askpass(askpass, prompt, pfd[1]); });
    if (pid == -1) error(1, _("unable to fork"));

    struct sigaction sa = {};
    struct sigaction saved_pipe = {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &sa, &saved_pipe);
    close(pfd[1]);
    char *pass = getln(pfd[0], buf, sizeof(buf), 0);
    close(pfd[0]);
    sigaction(SIGPIPE, &saved_pipe, nullptr);
    return pass;
}

char *tgetpass(const char *prompt, int timeout, int flags)
{
    static char buf[password_size];

    fflush(stdout);
    if (!askpass_chosen) {
        const char *env = getenv("KELO_ASKPASS");
        askpass_program = (env != nullptr && *env != '\0') ? env : askpass_path;
        askpass_chosen = true;
    }
    const bool have_askpass = askpass_program != nullptr && *askpass_program != '\0';

    if (!(flags & (PROMPT_ECHO | PROMPT_STDIN | PROMPT_ASKPASS | PROMPT_NO_TTY_OK)) &&
        !tty_present()) {
        if (!have_askpass || getenv("DISPLAY") == nullptr) {
            warningx(_("no tty present and no askpass program specified"));
            return nullptr;
        }
        flags |= PROMPT_ASKPASS;
    }
    if (flags & PROMPT_ASKPASS) {
        if (!have_askpass) errorx(1, _("no askpass program specified, try setting KELO_ASKPASS"));
        return kelo_askpass(askpass_program, prompt);
    }

    for (;;) {
        for (auto &flag : signo)
            flag = 0;
        zero_bytes(buf, sizeof(buf));
        char *pass = nullptr;
        int saved_errno = 0;
        {
            prompt_session session(flags);
            if (prompt == nullptr || write_all(session.output(), prompt, strlen(prompt))) {
                if (timeout > 0) alarm(static_cast<unsigned int>(timeout));
                pass = getln(session.input(), buf, sizeof(buf), flags & PROMPT_MASK);
                alarm(0);
                saved_errno = errno;
                if (session.newline_owed() || pass == nullptr)
                    (void)write_all(session.output(), "\n", 1);
            }
        }

        /*
         * Terminal and dispositions are back: now let the signals act. A stop
         * acts at once; one that ends the process is left pending, blocked,
         * until the policy has logged the request it cut short.
         */
        bool stopped = false;
        for (int s = 1; s < NSIG; s++) {
            if (!signo[s]) continue;
            if (s == SIGTSTP || s == SIGTTIN || s == SIGTTOU) {
                stopped = true;
            } else {
                if (!any_deferred) sigemptyset(&deferred);
                any_deferred = true;
                sigset_t one;
                sigemptyset(&one);
                sigaddset(&one, s);
                sigaddset(&deferred, s);
                (void)sigprocmask(SIG_BLOCK, &one, nullptr);
            }
            kill(getpid(), s);
        }
        if (stopped) continue; /* we were continued: show the prompt again */
        if (saved_errno != 0) errno = saved_errno;
        return pass;
    }
}

void release_prompt_signals(void)
{
    if (!any_deferred) return;
    any_deferred = false;
    (void)sigprocmask(SIG_UNBLOCK, &deferred, nullptr);
}
