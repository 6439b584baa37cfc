"""kelo's start-up: the set-user-id bit, the core-file limit, and the user
information the policy receives. What a hostile caller makes of the
process state kelo starts with is in tests/hostile/test_startup.py.

Everything runs through the staged set-user-id kelo, started by a real
unprivileged test user, under the recording test policy.
"""

from __future__ import annotations

import os
import shutil
import socket
import subprocess

import pexpect
import pytest

from kelotest.run import popen_as


@pytest.fixture
def policy(stage, test_policy):
    test_policy.configure()
    stage.write_conf(test_policy.conf_line())
    return test_policy


def test_without_the_set_user_id_bit_kelo_refuses(stage, users, run_as, shared_tmp):
    copy = shared_tmp / "kelo"
    shutil.copy(stage.kelo, copy)
    os.chmod(copy, 0o755)
    r = run_as(users.create(), [copy, "true"])
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "kelo: must be setuid root\n")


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
