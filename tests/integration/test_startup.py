"""kelo's start-up as a hostile caller would arrange it: the set-user-id bit,
closed standard descriptors, a blocked signal mask, ignored signals, a huge
environment, an empty argument vector; and the user information the policy
receives.

Everything runs through the staged set-user-id kelo, started by a real
unprivileged test user, under the recording test policy.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import shutil
import signal
import socket
import subprocess

import pexpect
import pytest

from kelotest.run import clean_env


@pytest.fixture
def policy(stage, test_policy):
    test_policy.configure()
    stage.write_conf(test_policy.conf_line())
    return test_policy


def popen_as(user, argv, preexec=None, env=None, **kw):
    """ARGV as USER with a preexec hook that runs after the ids were dropped."""
    def become():
        os.setgroups(user.all_gids)
        os.setgid(user.gid)
        os.setuid(user.uid)
        if preexec is not None:
            preexec()
    return subprocess.Popen([str(a) for a in argv], preexec_fn=become,
                            env=env if env is not None else clean_env(user),
                            cwd=str(user.home), **kw)


def test_without_the_set_user_id_bit_kelo_refuses(stage, users, run_as, shared_tmp):
    copy = shared_tmp / "kelo"
    shutil.copy(stage.kelo, copy)
    os.chmod(copy, 0o755)
    r = run_as(users.create(), [copy, "true"])
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "kelo: must be setuid root\n")


def test_closed_standard_descriptors_become_dev_null(stage, user, policy, shared_tmp):
    """Where the caller left 0, 1 or 2 closed the command finds a harmless device
    (glibc itself fills a set-user-id program's closed input with /dev/full)."""
    out = shared_tmp / "fds"
    for closed in ([1], [0, 1, 2]):
        def close_them(closed=closed):
            for fd in closed:
                os.close(fd)
        p = popen_as(user, [stage.kelo, "/bin/sh", "-c",
                            "a=$(readlink /proc/$$/fd/0); b=$(readlink /proc/$$/fd/1);"
                            f" c=$(readlink /proc/$$/fd/2); printf '%s\\n' $a $b $c > {out}"],
                     preexec=close_them, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                     stderr=subprocess.PIPE)
        p.communicate(timeout=30)
        assert p.returncode == 0
        targets = out.read_text().splitlines()
        for fd in range(3):
            if fd in closed:
                assert targets[fd] in ("/dev/null", "/dev/full"), (closed, targets)
            else:
                assert targets[fd].startswith("pipe:"), (closed, targets)
        out.unlink()
        assert policy.last("close").int("exit_status") == 0


def test_blocked_mask_and_ignored_signals_do_not_break_the_run(stage, user, policy, shared_tmp):
    """A caller's blocked mask is dropped: the command starts with none blocked,
    and kelo still collects its status with SIGCHLD ignored by the caller."""
    def hostile():
        everything = set(signal.Signals) - {signal.SIGKILL, signal.SIGSTOP}
        signal.pthread_sigmask(signal.SIG_BLOCK, everything)
        for sig in (signal.SIGCHLD, signal.SIGTERM, signal.SIGINT):
            signal.signal(sig, signal.SIG_IGN)
    p = popen_as(user, [stage.kelo, "/bin/sh", "-c", "grep SigBlk /proc/self/status; exit 7"],
                 preexec=hostile, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                 stderr=subprocess.PIPE, text=True)
    out, err = p.communicate(timeout=30)
    assert p.returncode == 7, err
    assert out.split() == ["SigBlk:", "0000000000000000"]
    assert os.WEXITSTATUS(policy.last("close").int("exit_status")) == 7


def test_the_command_gets_the_callers_core_limit_back(stage, user, policy):
    import resource

    def limit():
        resource.setrlimit(resource.RLIMIT_CORE, (4096 * 1024, resource.RLIM_INFINITY))
    p = popen_as(user, [stage.kelo, "/bin/grep", "core file", "/proc/self/limits"],
                 preexec=limit, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                 stderr=subprocess.PIPE, text=True)
    out, err = p.communicate(timeout=30)
    assert p.returncode == 0, err
    assert out.split()[-3:] == [str(4096 * 1024), "unlimited", "bytes"]


def test_huge_environment_is_passed_to_the_policy_unchanged(stage, user, policy, run_as):
    env = {f"K{i}": "v" * 200 for i in range(2000)}
    env["TRICKY"] = "a=b=c\t%s%n"
    r = run_as(user, [stage.kelo, "true"], env=env)
    assert r.returncode == 0, r.stderr
    user_env = policy.last("open").vector_dict("user_env")
    assert user_env["K1999"] == "v" * 200 and user_env["TRICKY"] == "a=b=c\t%s%n"
    assert len(policy.last("open")["user_env"]) == len(clean_env(user, env))


def test_empty_argument_vector_runs_as_kelo_with_the_shell(stage, user, policy, shared_tmp):
    """execve with argc 0: the name is "kelo" and the implied shell runs."""
    libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
    env = [f"{k}={v}".encode() for k, v in clean_env(user).items()]
    envp = (ctypes.c_char_p * (len(env) + 1))(*env, None)
    argv = (ctypes.c_char_p * 1)(None)

    pid = os.fork()
    if pid == 0:
        try:
            os.setgroups(user.all_gids)
            os.setgid(user.gid)
            os.setuid(user.uid)
            os.chdir(user.home)
            fd = os.open(os.devnull, os.O_RDONLY)
            os.dup2(fd, 0)
            libc.execve(str(stage.kelo).encode(), argv, envp)
        finally:
            os._exit(127)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    opened = policy.last("open")
    assert opened.vector_dict("settings")["progname"] == "kelo"
    assert opened.vector_dict("settings")["implied_shell"] == "true"
    assert policy.last("check_policy")["argv"] == [user.shell]


def test_user_information_describes_the_caller(stage, users, policy, pty_spawn):
    g1, g2 = users.group(), users.group()
    user = users.create(groups=[g1, g2])
    child = pty_spawn(user, [stage.kelo, "true"], dimensions=(33, 111))
    child.expect(pexpect.EOF)
    child.wait()
    info = policy.last("open")["user_info"]
    keys = [item.split("=", 1)[0] for item in info]
    assert keys == ["user", "uid", "euid", "gid", "egid", "groups", "cwd", "tty", "host",
                    "lines", "cols"]
    d = policy.last("open").vector_dict("user_info")
    assert d["user"] == user.name
    assert (d["uid"], d["euid"], d["gid"], d["egid"]) == (str(user.uid), "0", str(user.gid),
                                                          str(user.gid))
    assert sorted(map(int, d["groups"].split(","))) == sorted(user.all_gids)
    assert d["cwd"] == str(user.home)
    assert d["tty"].startswith("/dev/pts/")
    assert d["host"] == socket.gethostname()[:63]
    assert (d["lines"], d["cols"]) == ("33", "111")


def test_user_information_without_terminal_or_cwd(stage, users, policy, run_as, shared_tmp):
    """No terminal: no "tty"; a removed working directory: no "cwd"; one group only."""
    user = users.create()
    parent = shared_tmp / "parent"
    parent.mkdir()
    os.chown(parent, user.uid, user.gid)
    gone = parent / "gone"
    script = f'mkdir {gone} && cd {gone} && rmdir {gone} && exec "$0" true'
    r = run_as(user, ["/bin/sh", "-c", script, stage.kelo],
               env={"COLUMNS": "132", "LINES": "50"})
    assert r.returncode == 0, r.stderr
    d = policy.last("open").vector_dict("user_info")
    assert "tty" not in d and "cwd" not in d
    assert d["groups"] == str(user.gid)
    assert (d["lines"], d["cols"]) == ("50", "132")


@pytest.mark.parametrize("shell_env, expected", [
    ({"SHELL": "/bin/dash"}, "/bin/dash"),
    ({"SHELL": ""}, None),         # the password entry's shell
    ({"SHELL": None}, None),
])
def test_the_implied_shell_comes_from_shell_then_the_password_entry(
        stage, user, policy, run_as, shell_env, expected):
    r = run_as(user, [stage.kelo], env=shell_env)
    assert r.returncode == 0, r.stderr
    assert policy.last("check_policy")["argv"] == [expected or user.shell]


def test_unknown_caller_is_refused(stage, policy, run_as):
    """A uid without a password entry."""
    uid = 54321
    while True:
        try:
            import pwd
            pwd.getpwuid(uid)
            uid += 1
        except KeyError:
            break
    r = subprocess.run([str(stage.kelo), "true"], user=uid, group=uid, extra_groups=[],
                       capture_output=True, text=True, env={"PATH": "/usr/bin:/bin"}, cwd="/")
    assert (r.returncode, r.stderr) == (1, f"kelo: unknown uid {uid}: who are you?\n")
    assert policy.records() == []


def test_without_kernel_groups_the_group_database_answers(stage, users, policy, run_as):
    """A caller whose process holds no supplementary groups at all still
    reports the groups the group database gives it."""
    g = users.group()
    user = users.create(groups=[g])
    r = run_as(user, [stage.kelo, "true"], groups=[])
    assert r.returncode == 0, r.stderr
    groups = policy.last("open").vector_dict("user_info")["groups"]
    assert sorted(map(int, groups.split(","))) == sorted([user.gid, g.gid])
