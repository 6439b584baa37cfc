"""The command's environment as the keloers policy builds it, seen by the
command itself (/usr/bin/env run through the installed kelo). Hostile
environments and policy files are cases of tests/hostile/.
"""

from __future__ import annotations

import os

import pytest

from kelotest.keloers import HOSTILE_ENV as HOSTILE, shared_file


def env_of(run_as, stage, user, args=(), env=None, policy_args=("env",)):
    r = run_as(user, [stage.kelo, "-n", *args, *policy_args], env=env)
    assert r.returncode == 0, r.stderr
    return dict(line.split("=", 1) for line in r.stdout.splitlines() if "=" in line)


@pytest.fixture
def caller(users):
    return users.create()


def allow(keloers, caller, defaults="", tags="NOPASSWD:"):
    keloers.write((f"Defaults {defaults}\n" if defaults else "") +
                  f"{caller.name} ALL = (root) {tags} /usr/bin/env\n")
    keloers.alone()


def test_env_reset_keeps_only_the_safe_few(stage, keloers, run_as, caller):
    allow(keloers, caller)
    env = env_of(run_as, stage, caller, env={"FOO": "bar", "TERM": "xterm", "TZ": "../etc/x",
                                             "LANG": "C.UTF-8", **HOSTILE})
    assert set(env) <= {"TERM", "PATH", "HOME", "SHELL", "LOGNAME", "USER", "USERNAME", "MAIL",
                        "LANG"}
    assert (env["USER"], env["LOGNAME"], env["USERNAME"]) == ("root", "root", "root")
    # The target's home, shell and mailbox: a root shell or editor reading the caller's
    # configuration would run the caller's commands.
    assert (env["HOME"], env["SHELL"], env["MAIL"]) == ("/root", "/bin/bash", "/var/mail/root")
    assert (env["TERM"], env["LANG"]) == ("xterm", "C.UTF-8")


@pytest.mark.parametrize("defaults,extra,present,absent", [
    ("env_keep+=FOO", {"FOO": "bar"}, {"FOO": "bar"}, ()),
    ("env_keep+=\"FOO BAR\", env_keep-=FOO", {"FOO": "1", "BAR": "2"}, {"BAR": "2"}, ("FOO",)),
    ("always_set_home", {}, {"HOME": "/root"}, ()),
    ("env_keep+=HOME", {}, {"HOME": "{home}"}, ()),
    ("env_keep+=HOME, always_set_home", {}, {"HOME": "/root"}, ()),
    ("!set_logname", {}, {"USER": "root"}, ()),
    ("!set_logname, env_keep+=USER", {}, {"USER": "{caller}", "LOGNAME": "root"}, ()),
    ("env_check+=KTPATHY", {"KTPATHY": "a/b"}, {}, ("KTPATHY",)),
    ("env_check+=KTPATHY", {"KTPATHY": "plain"}, {"KTPATHY": "plain"}, ()),
    ("!env_reset, env_delete+=FOO", {"FOO": "bar", "FOOD": "x"}, {"FOOD": "x"}, ("FOO",)),
], ids=["env_keep", "env_keep -=", "always_set_home", "HOME kept", "HOME kept, always_set_home",
        "set_logname off", "set_logname off, USER kept", "env_check refuses",
        "env_check keeps", "env_delete"])
def test_environment_options(stage, keloers, run_as, caller, defaults, extra, present, absent):
    allow(keloers, caller, defaults)
    env = env_of(run_as, stage, caller, env=extra)
    for key, value in present.items():
        want = value.replace("{caller}", caller.name).replace("{home}", str(caller.home))
        assert env.get(key) == want, (key, env)
    for key in absent:
        assert key not in env, (key, env)


def test_variables_on_the_command_line(stage, keloers, run_as, caller):
    allow(keloers, caller)
    r = run_as(caller, [stage.kelo, "-n", "FOO=1", "BASH_ENV=/tmp/x", "env"])
    assert r.returncode == 1
    assert "not allowed to set the following environment variables: FOO, BASH_ENV" in r.stderr
    allow(keloers, caller, "env_keep+=FOO")
    assert env_of(run_as, stage, caller, policy_args=("FOO=1", "env"))["FOO"] == "1"
    # What the policy sets is its own without SETENV, though the caller's USER would be kept.
    r = run_as(caller, [stage.kelo, "-n", "USER=x", "TERM=vt100", "env"])
    assert r.returncode == 1 and "environment variables: USER\n" in r.stderr, r.stderr
    # SETENV replaces what the policy sets, but a loader variable only when kept by name.
    allow(keloers, caller, tags="NOPASSWD: SETENV:")
    env = env_of(run_as, stage, caller, policy_args=("FOO=1", "USER=x", "env"))
    assert (env["FOO"], env["USER"], env["LOGNAME"]) == ("1", "x", "root")
    r = run_as(caller, [stage.kelo, "-n", "FOO=1", "BASH_ENV=/x", "env"])
    assert r.returncode == 1 and "environment variables: BASH_ENV\n" in r.stderr, r.stderr
    allow(keloers, caller, "env_keep+=BASH_ENV", tags="NOPASSWD: SETENV:")
    assert env_of(run_as, stage, caller, policy_args=("BASH_ENV=/x", "env"))["BASH_ENV"] == "/x"
    # secure_path is the command's PATH whoever asks for another.
    allow(keloers, caller, "secure_path=/usr/bin:/bin", tags="NOPASSWD: SETENV:")
    r = run_as(caller, [stage.kelo, "-n", "PATH=/tmp", "env"])
    assert r.returncode == 1 and "environment variables: PATH\n" in r.stderr, r.stderr


def test_preserving_the_environment_needs_setenv(stage, keloers, run_as, caller):
    allow(keloers, caller)
    r = run_as(caller, [stage.kelo, "-n", "-E", "env"], env={"FOO": "bar"})
    assert r.returncode == 1 and "not allowed to preserve the environment" in r.stderr
    allow(keloers, caller, tags="NOPASSWD: SETENV:")
    env = env_of(run_as, stage, caller, ["-E"], env={"FOO": "bar", "BASH_ENV": "/tmp/x"})
    assert env["FOO"] == "bar" and "BASH_ENV" not in env


def test_env_file_and_secure_path(stage, keloers, run_as, caller, shared_tmp):
    envfile = shared_file(shared_tmp, "kelo.env", "# site\nKTSITE=yes\nexport KTQ='quoted'\n"
                                                  "PATH=/nope\n", 0o644)
    allow(keloers, caller, f"env_file={envfile}, secure_path=/usr/bin:/bin")
    env = env_of(run_as, stage, caller)
    assert (env["KTSITE"], env["KTQ"], env["PATH"]) == ("yes", "quoted", "/usr/bin:/bin")
    os.chmod(envfile, 0o666)
    r = run_as(caller, [stage.kelo, "-n", "env"])
    assert "KTSITE" not in r.stdout and "ignored" in r.stderr
