/*
 * The rest of the front end as far as the relay, login-record and
 * terminal-size units reach into it. Nothing here forks or executes.
 */
#include <cerrno>
#include <csignal>
#include <unistd.h>
#include <vector>

#include "src/exec.h"
#include "src/exec_monitor.h"
#include "src/exec_pty.h"
#include "src/kelo.h"

struct user_details user_details;
struct plugin_container_list io_plugins;
int debug_level;
int signal_pipe[2] = {-1, -1};
sigset_t monitor_saved_mask;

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

bool exec_setup(struct command_details *, const char *, int)
{
    return false;
}
int exec_monitor(struct command_details *, int)
{
    return ENOSYS;
}
