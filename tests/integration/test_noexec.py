"""The execution ban: a command run with "noexec=true" starts, but cannot
start any other program, neither through the C library nor through a raw
system call; without the ban the same probe starts every program.
"""

from __future__ import annotations

import pytest

from kelotest.exec_probe import WAYS, results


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
