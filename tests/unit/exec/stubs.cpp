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
const char *noexec_path;
struct plugin_container_list io_plugins;

int stub_session_errno;

void kelo_debug(int, const char *, ...) {}
void cleanup(int) {}

/* The policy's session hook refuses with this errno when it is not 0. */
int policy_init_session(struct passwd *)
{
    if (stub_session_errno != 0) {
        errno = stub_session_errno;
        return 0;
    }
    return 1;
}

/* Direct mode never reaches the pseudo-terminal half. */
int exec_monitor(const struct child_plan *, int)
{
    abort();
}
void pty_setup(uid_t, const char *, const char *)
{
    abort();
}
pid_t fork_pty(const struct child_plan *, int *, int *)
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
    fchmod(fd, mode);
    close(fd);
}
