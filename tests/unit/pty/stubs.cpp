/*
 * The rest of the front end as far as the relay, login-record and
 * terminal-size units reach into it. Nothing here forks or executes.
 */
#include <cerrno>
#include <csignal>
#include <unistd.h>
#include <vector>

#include "src/exec_child.h"
#include "src/exec_pty.h"
#include "src/kelo.h"
#include "src/signals.h"

struct user_details user_details;
struct plugin_container_list io_plugins;
int debug_level;
int signal_pipe[2] = {-1, -1};

void kelo_debug(int, const char *, ...) {}

/* What the relay asked to have sent to the monitor, in order. */
std::vector<int> scheduled_signals;
void schedule_signal(int signo)
{
    scheduled_signals.push_back(signo);
}

void handler(int signo)
{
    const int serrno = errno;
    const unsigned char c = static_cast<unsigned char>(signo);
    if (signal_pipe[1] != -1) (void)!write(signal_pipe[1], &c, 1);
    errno = serrno;
}

/* No relay test relies on a disposition: none is set, none is put back. */
int set_signal(int, void (*)(int), int, const sigset_t *, struct sigaction *)
{
    errno = ENOSYS;
    return -1;
}

void exec_monitor_child(const struct child_plan *, int, int, const int *)
{
    _exit(1);
}

/* As kelo's own hook. */
void cleanup(int)
{
    pty_cleanup();
}
