/*
 * Replaces the functions and globals around the exec code with small substitutes. Logging and
 * cleanup do nothing, terminating a child sends its signals without waiting, and the
 * pseudo-terminal functions abort, so a stray call ends the test run at once. Two helpers give the
 * tests real directories and files, and abort instead of returning an error.
 */
#include "tests/unit/exec/stubs.h"

#include <sys/stat.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "src/exec_pty.h"
#include "src/kelo.h"

struct user_details user_details;
int debug_level;
int tgetpass_flags;
const char *askpass_path;
struct plugin_container_list io_plugins;
pid_t child;

int stub_exec_setup_errno;
std::vector<int> stub_terminated;

void kelo_debug(int, const char *, ...) {}
void cleanup(int) {}

bool exec_setup(struct command_details *, const char *, int)
{
    if (stub_exec_setup_errno != 0) {
        errno = stub_exec_setup_errno;
        return false;
    }
    return true;
}

/* The process-id form of the real one, without its 2-second grace period. */
void terminate_child(pid_t pid, bool)
{
    stub_terminated.push_back(pid);
    kill(pid, SIGHUP);
    kill(pid, SIGTERM);
}

/* Direct mode never reaches the pseudo-terminal half. */
void pty_setup(uid_t, const char *, const char *)
{
    abort();
}
int fork_pty(struct command_details *, int *, int *)
{
    abort();
}
void fd_set_iobs(fd_set *, fd_set *)
{
    abort();
}
int perform_io(fd_set *, fd_set *, struct command_status *)
{
    abort();
}
int suspend_parent(int)
{
    abort();
}
void pty_close(struct command_status *)
{
    abort();
}
void pty_continued(void)
{
    abort();
}

std::string scratch_dir()
{
    static std::vector<std::string> made;
    char tmpl[] = "/tmp/kelo-exec-unit-XXXXXX";
    const char *dir = mkdtemp(tmpl);
    if (dir == nullptr) abort();
    // Registered once, with the first directory. Since made is constructed before this
    // registration, the handler runs before made is destroyed and can still walk the list.
    if (made.empty()) {
        atexit([] {
            for (const auto &d : made) {
                const std::string cmd = "rm -rf '" + d + "'";
                if (system(cmd.c_str()) != 0) {
                }
            }
        });
    }
    made.emplace_back(dir);
    return dir;
}

void write_file(const std::string &path, const std::string &text, unsigned mode)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd == -1 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        abort();
    // open applies the umask to mode, and ignores mode if the file exists; fchmod sets exactly the
    // requested bits.
    fchmod(fd, mode);
    close(fd);
}
