"""The execution ban: a command run with "noexec=true" starts, but cannot
start any other program, neither through the C library nor through a raw
system call; without the ban the same probe starts every program.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import tempfile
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
def build_dir():
    """Where the test programs are built: a root-owned 0755 directory of its
    own, not pytest's, whose parent pytest makes private again whenever a
    session of it starts (another test run on the machine, say), and then
    the test users could no longer reach them."""
    d = Path(tempfile.mkdtemp(prefix="kelo-noexec-"))
    os.chmod(d, 0o755)
    yield d
    shutil.rmtree(d, ignore_errors=True)


def build(directory: Path, name: str, source: str, *cc_args: str) -> Path:
    """Compile SOURCE with cc into DIRECTORY."""
    src = directory / f"{name}.c"
    src.write_text(source)
    out = directory / name
    subprocess.run(["cc", "-O1", "-Wall", *cc_args, "-o", str(out), str(src)], check=True)
    os.chmod(out, 0o755)
    return out


@pytest.fixture(scope="module")
def probe(build_dir) -> Path:
    return build(build_dir, "probe", PROBE_SOURCE)


@pytest.fixture(scope="module")
def static_probe(build_dir) -> Path:
    """The probe linked statically: no loader, so nothing is ever preloaded."""
    return build(build_dir, "static_probe", PROBE_SOURCE, "-static")


@pytest.fixture(scope="module")
def inert_library(build_dir) -> Path:
    """A shared object that replaces no function: preloaded, it bans nothing."""
    return build(build_dir, "inert.so", "int kelo_test_inert;\n", "-shared", "-fPIC")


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


def test_noexec_file_names_the_library(stage, run_as, test_policy, caller, probe):
    lib = stage.install_plugin(stage.libexecdir / "kelo_noexec.so", name="ban-copy.so")
    test_policy.configure(command_info_add=["noexec=1", f"noexec_file={lib}"])
    stage.write_conf(test_policy.conf_line())
    proc = run_as(caller, [stage.kelo, "/bin/sh", "-c", 'echo "$LD_PRELOAD"; /bin/true'])
    assert proc.stdout.splitlines()[0] == str(lib)
    assert "Permission denied" in proc.stderr


def kernel_ban_results(stdout: str) -> bool:
    """Every way failed in the kernel: the exec calls with EACCES, and the
    shell that system and popen start never ran the program."""
    got = results(stdout)
    spawners = {"system", "popen"}
    return (set(got) == set(WAYS) and not [w for w, r in got.items() if r == "ran"] and
            all(r == "Permission denied" for w, r in got.items() if w not in spawners))


@pytest.mark.parametrize("case", ["static", "set-user-id", "inert-library"])
def test_the_ban_holds_where_the_loader_preloads_nothing(stage, users, run_as, test_policy,
                                                         caller, probe, static_probe,
                                                         inert_library, shared_tmp, case):
    """A statically linked command has no loader, a set-user-id one runs in
    the loader's secure mode, and a library that bans nothing bans nothing:
    the ban must not depend on the preloaded library at all."""
    args = [stage.kelo]
    extra = ["noexec=true"]
    conf = ""
    command = probe
    expected_uid = 0
    if case == "static":
        command = static_probe
    elif case == "set-user-id":
        owner = users.create()
        args += ["-u", owner.name]
        expected_uid = owner.uid
        command = shared_tmp / "suid_probe"
        command.write_bytes(probe.read_bytes())
        os.chown(command, 0, 0)
        os.chmod(command, 0o4755)
    else:
        lib = stage.install_plugin(inert_library, name="kelo-test-inert.so")
        conf = f"Path noexec {lib}\n"
    test_policy.configure(command_info_add=extra)
    stage.write_conf(conf + test_policy.conf_line())

    proc = run_as(caller, args + [str(command)])
    assert proc.returncode == 0, proc.stderr
    assert f"probe running as {expected_uid}" in proc.stdout
    assert kernel_ban_results(proc.stdout), proc.stdout


BAN = "kelo: unable to ban program execution with {lib}"


@pytest.mark.parametrize("case", ["missing", "relative", "user-owned", "group-writable",
                                  "in-a-world-writable-directory", "not-a-file"])
def test_a_library_that_cannot_be_trusted_refuses_the_command(stage, run_as, test_policy,
                                                              caller, probe, case):
    """The library is loaded into a privileged command: a missing one would
    be a silent fail-open, and one that others could replace would run
    their code with the command's rights. Nothing runs then."""
    real = stage.libexecdir / "kelo_noexec.so"
    tmp = Path(f"/tmp/kelo-test-ban-{os.getpid()}.so")
    if case == "missing":
        lib = stage.libexecdir / "no-such-ban.so"
        expected = BAN.format(lib=lib) + ": No such file or directory\n"
    elif case == "relative":
        lib = Path("kelo_noexec.so")
        expected = f"kelo: {lib}: not an absolute path\n" + BAN.format(lib=lib) + "\n"
    elif case in ("user-owned", "group-writable"):
        lib = stage.install_plugin(real, name="ban-copy.so",
                                   mode=0o664 if case == "group-writable" else 0o644,
                                   owner=caller.uid if case == "user-owned" else 0)
        reason = "must be owned by uid 0" if case == "user-owned" else \
            "must be only be writable by owner"
        expected = f"kelo: {lib} {reason}\n" + BAN.format(lib=lib) + "\n"
    elif case == "in-a-world-writable-directory":
        lib = tmp
        lib.write_bytes(real.read_bytes())
        os.chmod(lib, 0o644)
        expected = "kelo: /tmp must be only be writable by owner\n" + BAN.format(lib=lib) + "\n"
    else:
        lib = stage.libexecdir
        expected = f"kelo: {lib}: not a regular file\n" + BAN.format(lib=lib) + "\n"
    try:
        test_policy.configure(command_info_add=["noexec=true"])
        stage.write_conf(f"Path noexec {lib}\n" + test_policy.conf_line())
        proc = run_as(caller, [stage.kelo, str(probe)])
    finally:
        tmp.unlink(missing_ok=True)
    assert proc.returncode == 1
    assert proc.stdout == ""
    assert proc.stderr == expected
