"""The probe of the execution-ban tests: a program that tries every way of
starting /bin/true and prints what became of each, and how test programs
are built where the test users can run them.
"""

from __future__ import annotations

import os
import subprocess
from pathlib import Path

# Tries every way of starting /bin/true, each in a forked child so that a
# success does not end the probe; prints "name: ran" or "name: <error>".
PROBE_SOURCE = r"""
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;
static char *const args[] = {"true", NULL};

static int try_execve(void) { return execve("/bin/true", args, environ); }
static int try_execv(void) { return execv("/bin/true", args); }
static int try_execvp(void) { return execvp("true", args); }
static int try_execvpe(void) { return execvpe("true", args, environ); }
static int try_execl(void) { return execl("/bin/true", "true", (char *)NULL); }
static int try_execle(void) { return execle("/bin/true", "true", (char *)NULL, environ); }
static int try_execlp(void) { return execlp("true", "true", (char *)NULL); }
static int try_fexecve(void)
{
    int fd = open("/bin/true", O_RDONLY | O_CLOEXEC);
    return fd < 0 ? -1 : fexecve(fd, args, environ);
}
static int try_execveat(void) { return execveat(AT_FDCWD, "/bin/true", args, environ, 0); }
static int try_raw_execve(void) { return (int)syscall(SYS_execve, "/bin/true", args, environ); }
static int try_raw_execveat(void)
{
    return (int)syscall(SYS_execveat, AT_FDCWD, "/bin/true", args, environ, 0);
}
/* The form kelo starts a command by: a descriptor of the file and the empty path. */
static int try_raw_execveat_fd(void)
{
    int fd = open("/bin/true", O_PATH | O_CLOEXEC);
    return fd < 0 ? -1 : (int)syscall(SYS_execveat, fd, "", args, environ, AT_EMPTY_PATH);
}
static int spawn_result(int rc, pid_t pid)
{
    int status;
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    waitpid(pid, &status, 0);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}
static int try_posix_spawn(void)
{
    pid_t pid = 0;
    int rc = posix_spawn(&pid, "/bin/true", NULL, NULL, args, environ);
    return spawn_result(rc, pid);
}
static int try_posix_spawnp(void)
{
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "true", NULL, NULL, args, environ);
    return spawn_result(rc, pid);
}
static int try_system(void)
{
    int rc = system("/bin/true");
    if (rc == -1)
        return -1;
    _exit(WIFEXITED(rc) ? WEXITSTATUS(rc) : 1);
}
static int try_popen(void)
{
    FILE *f = popen("/bin/true", "r");
    if (f == NULL)
        return -1;
    _exit(pclose(f) == 0 ? 0 : 1);
}

static const struct { const char *name; int (*fn)(void); } ways[] = {
    {"execve", try_execve}, {"execv", try_execv}, {"execvp", try_execvp},
    {"execvpe", try_execvpe}, {"execl", try_execl}, {"execle", try_execle},
    {"execlp", try_execlp}, {"fexecve", try_fexecve}, {"execveat", try_execveat},
    {"raw_execve", try_raw_execve}, {"raw_execveat", try_raw_execveat},
    {"raw_execveat_fd", try_raw_execveat_fd},
    {"posix_spawn", try_posix_spawn}, {"posix_spawnp", try_posix_spawnp},
    {"system", try_system}, {"popen", try_popen},
};

int main(void)
{
    printf("probe running as %u\n", (unsigned)getuid());
    fflush(stdout);
    for (size_t i = 0; i < sizeof(ways) / sizeof(ways[0]); i++) {
        int pipefd[2], status, err = 0;
        if (pipe(pipefd) != 0)
            return 2;
        pid_t pid = fork();
        if (pid == 0) {
            close(pipefd[0]);
            ways[i].fn();
            err = errno;
            if (write(pipefd[1], &err, sizeof(err)) < 0)
                _exit(3);
            _exit(99);
        }
        close(pipefd[1]);
        if (read(pipefd[0], &err, sizeof(err)) != sizeof(err))
            err = 0;
        close(pipefd[0]);
        waitpid(pid, &status, 0);
        if (err != 0)
            printf("%s: %s\n", ways[i].name, strerror(err));
        else if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
            printf("%s: ran\n", ways[i].name);
        else
            printf("%s: status %d\n", ways[i].name, status);
    }
    return 0;
}
"""

WAYS = ["execve", "execv", "execvp", "execvpe", "execl", "execle", "execlp", "fexecve",
        "execveat", "raw_execve", "raw_execveat", "raw_execveat_fd", "posix_spawn",
        "posix_spawnp", "system", "popen"]


def build(directory: Path, name: str, source: str, *cc_args: str) -> Path:
    """Compile SOURCE with cc into DIRECTORY."""
    src = directory / f"{name}.c"
    src.write_text(source)
    out = directory / name
    subprocess.run(["cc", "-O1", "-Wall", *cc_args, "-o", str(out), str(src)], check=True)
    os.chmod(out, 0o755)
    return out


def results(stdout: str) -> dict[str, str]:
    out = {}
    for line in stdout.splitlines():
        name, sep, what = line.partition(": ")
        if sep and name in WAYS:
            out[name] = what
    return out
