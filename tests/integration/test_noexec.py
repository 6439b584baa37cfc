"""The execution ban: a command run with "noexec=true" starts, but cannot
start any other program, neither through the C library nor through a raw
system call; without the ban the same probe starts every program.
"""

from __future__ import annotations

import os
import subprocess
from pathlib import Path

import pytest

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
        "execveat", "raw_execve", "raw_execveat", "posix_spawn", "posix_spawnp", "system",
        "popen"]


@pytest.fixture(scope="module")
def probe(tmp_path_factory) -> Path:
    d = tmp_path_factory.mktemp("noexec")
    os.chmod(d, 0o755)
    src = d / "probe.c"
    src.write_text(PROBE_SOURCE)
    exe = d / "probe"
    subprocess.run(["cc", "-O1", "-Wall", "-o", str(exe), str(src)], check=True)
    os.chmod(exe, 0o755)
    for parent in [d, *d.parents]:
        st = parent.stat()
        if not st.st_mode & 0o001:
            os.chmod(parent, (st.st_mode & 0o7777) | 0o001)
    return exe


def results(stdout: str) -> dict[str, str]:
    out = {}
    for line in stdout.splitlines():
        name, sep, what = line.partition(": ")
        if sep and name in WAYS:
            out[name] = what
    return out


@pytest.fixture
def caller(users):
    return users.create()


@pytest.mark.parametrize("use_pty", [False, True], ids=["direct", "pty"])
@pytest.mark.parametrize("target", ["root", "user"])
def test_banned_command_runs_but_starts_nothing(stage, users, run_as, test_policy, caller,
                                                probe, use_pty, target):
    args = [stage.kelo]
    expected_uid = 0
    if target == "user":
        owner = users.create()
        args += ["-u", owner.name]
        expected_uid = owner.uid
    extra = ["noexec=true"] + (["use_pty=true"] if use_pty else [])
    test_policy.configure(command_info_add=extra)
    stage.write_conf(test_policy.conf_line())

    proc = run_as(caller, args + [str(probe)])
    assert proc.returncode == 0, proc.stderr
    assert f"probe running as {expected_uid}" in proc.stdout
    assert results(proc.stdout) == {w: "Permission denied" for w in WAYS}, proc.stdout
    # The ban needs no privilege call, so it prints nothing of its own.
    assert proc.stderr == ""


def test_without_the_ban_every_way_runs(stage, run_as, test_policy, caller, probe):
    test_policy.configure(command_info_add=["noexec=false"])
    stage.write_conf(test_policy.conf_line())
    proc = run_as(caller, [stage.kelo, str(probe)])
    assert proc.returncode == 0, proc.stderr
    assert results(proc.stdout) == {w: "ran" for w in WAYS}, proc.stdout


def test_banned_shell_reports_the_refusal(stage, run_as, test_policy, caller):
    test_policy.configure(command_info_add=["noexec=yes"])
    stage.write_conf(test_policy.conf_line())
    proc = run_as(caller, [stage.kelo, "/bin/sh", "-c",
                           'echo alive; /bin/true; echo "rc=$?"; echo "preload=$LD_PRELOAD"'],
                  env={"LD_PRELOAD": "/nonexistent/caller.so"})
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0] == "alive"
    assert "rc=126" in lines
    # The caller's own preload is replaced by the ban, not kept beside it.
    assert f"preload={stage.libexecdir / 'kelo_noexec.so'}" in lines
    assert "Permission denied" in proc.stderr


def test_noexec_file_names_the_library(stage, run_as, test_policy, caller, probe, shared_tmp):
    lib = shared_tmp / "ban.so"
    lib.write_bytes((stage.libexecdir / "kelo_noexec.so").read_bytes())
    os.chmod(lib, 0o644)
    test_policy.configure(command_info_add=["noexec=1", f"noexec_file={lib}"])
    stage.write_conf(test_policy.conf_line())
    proc = run_as(caller, [stage.kelo, "/bin/sh", "-c", 'echo "$LD_PRELOAD"; /bin/true'])
    assert proc.stdout.splitlines()[0] == str(lib)
    assert "Permission denied" in proc.stderr
