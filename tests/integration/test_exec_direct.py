"""Running a command directly: outcome, relayed signals, job control, time-out, -b.

Every command is started through the installed set-user-id kelo by an
unprivileged test user, under the recording test policy (no I/O plugin, so
kelo runs the command as its own child without a pseudo-terminal).
"""

from __future__ import annotations

import errno
import os
import signal
import subprocess
import time
from pathlib import Path

import pytest

from job_control import STOPPED, interactive_shell, kelo_pid_and_command, wait_state
from kelotest.run import clean_env


@pytest.fixture
def policy(stage, test_policy):
    test_policy.configure()
    stage.write_conf(test_policy.conf_line())
    return test_policy


def start_as(user, argv, **kw) -> subprocess.Popen:
    """ARGV as USER in the background, output captured."""
    return subprocess.Popen([str(a) for a in argv], user=user.uid, group=user.gid,
                            extra_groups=list(user.all_gids), env=clean_env(user),
                            cwd=str(user.home), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


def wait_for_file(path: Path, timeout: float = 10) -> None:
    deadline = time.monotonic() + timeout
    while not path.exists():
        if time.monotonic() > deadline:
            raise TimeoutError(f"{path} did not appear")
        time.sleep(0.02)


@pytest.mark.parametrize("script, status", [
    ("exit 0", 0),
    ("exit 7", 7),
    ("exit 255", 255),
    ("kill -TERM $$", 128 + signal.SIGTERM),
    ("kill -KILL $$", 128 + signal.SIGKILL),
    ("kill -USR1 $$", 128 + signal.SIGUSR1),
])
def test_exit_status_and_killing_signal(stage, user, policy, run_as, script, status):
    r = run_as(user, [stage.kelo, "/bin/sh", "-c", script])
    assert r.returncode == status, r.stderr
    close = policy.last("close")
    wait_status = close.int("exit_status")
    assert close.int("error") == 0
    if os.WIFEXITED(wait_status):
        assert os.WEXITSTATUS(wait_status) == status
    else:
        assert 128 + os.WTERMSIG(wait_status) == status


def test_command_runs_as_target_with_its_output(stage, user, policy, run_as):
    r = run_as(user, [stage.kelo, "/bin/sh", "-c", "id -u; echo out; echo err >&2"])
    assert r.returncode == 0, r.stderr
    assert r.stdout == "0\nout\n"
    assert r.stderr == "err\n"


@pytest.mark.parametrize("kind, extra_info, err", [
    ("missing", [], errno.ENOENT),
    ("directory", [], errno.EACCES),
    ("not executable", [], errno.EACCES),
    ("missing", ["closefrom=3"], errno.ENOENT),
])
def test_unexecutable_command_reports_its_errno(stage, user, test_policy, run_as, shared_tmp,
                                                kind, extra_info, err):
    target = {"missing": shared_tmp / "no-such-program",
              "directory": shared_tmp,
              "not executable": shared_tmp / "data"}[kind]
    (shared_tmp / "data").write_text("echo should not run\n")
    os.chmod(shared_tmp / "data", 0o644)
    test_policy.configure(command_info=[f"command={target}", "runas_uid=0", "runas_gid=0",
                                        *extra_info])
    stage.write_conf(test_policy.conf_line())
    r = run_as(user, [stage.kelo, str(target)])
    assert r.returncode == 1
    assert "should not run" not in r.stdout
    close = test_policy.last("close")
    assert (close.int("exit_status"), close.int("error")) == (0, err)


def test_script_without_interpreter_line_runs_through_the_shell(stage, user, policy, run_as,
                                                                shared_tmp):
    script = shared_tmp / "plain script"
    script.write_text('echo "0=[$0] 1=[$1] 2=[$2] n=$#"\nexit 5\n')
    os.chmod(script, 0o755)
    r = run_as(user, [stage.kelo, str(script), "one", "two words"])
    assert r.stdout == f"0=[{script}] 1=[one] 2=[two words] n=2\n"
    assert r.returncode == 5


@pytest.mark.parametrize("signo", [signal.SIGTERM, signal.SIGHUP, signal.SIGUSR1,
                                   signal.SIGUSR2, signal.SIGINT, signal.SIGQUIT])
def test_signal_sent_to_kelo_reaches_the_command(stage, user, policy, run_as, shared_tmp,
                                                 signo):
    ready = shared_tmp / "ready"
    script = (f"trap 'echo caught; exit 42' {int(signo)}; touch {ready}; "
              "i=0; while [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done; echo missed")
    proc = start_as(user, [stage.kelo, "/bin/sh", "-c", script])
    wait_for_file(ready)
    # The user signals their own kelo, as they would from another terminal.
    assert run_as(user, ["kill", f"-{int(signo)}", str(proc.pid)]).returncode == 0
    out, err = proc.communicate(timeout=20)
    assert out == "caught\n", err
    assert proc.returncode == 42


def test_timeout_hangs_up_the_command(stage, user, test_policy, run_as):
    test_policy.configure(command_info_add=["timeout=1"])
    stage.write_conf(test_policy.conf_line())
    start = time.monotonic()
    r = run_as(user, [stage.kelo, "/bin/sleep", "30"])
    elapsed = time.monotonic() - start
    assert r.returncode == 128 + signal.SIGHUP
    assert 0.9 < elapsed < 10


def test_timeout_kills_a_command_that_ignores_hangup_and_terminate(stage, user, test_policy,
                                                                   run_as):
    test_policy.configure(command_info_add=["timeout=1"])
    stage.write_conf(test_policy.conf_line())
    start = time.monotonic()
    r = run_as(user, [stage.kelo, "/bin/sh", "-c",
                      "trap '' HUP TERM; i=0; while [ $i -lt 3000 ]; do sleep 0.01; "
                      "i=$((i+1)); done"])
    elapsed = time.monotonic() - start
    assert r.returncode == 128 + signal.SIGKILL
    assert 2.9 < elapsed < 15


def test_no_timeout_unless_the_policy_sets_one(stage, user, test_policy, run_as):
    test_policy.configure(command_info_add=["timeout=0"])
    stage.write_conf(test_policy.conf_line())
    r = run_as(user, [stage.kelo, "/bin/sh", "-c", "sleep 1.5; exit 3"])
    assert r.returncode == 3


def test_background_returns_at_once_while_the_command_runs(stage, user, policy, run_as,
                                                           shared_tmp):
    done, go = shared_tmp / "done", shared_tmp / "go"
    # The command cannot end before the test lets it, so kelo returning at all
    # (run_as gives up after 30 s) shows that it did not wait.
    # The command keeps kelo's output descriptors; do not wait for them to close.
    r = run_as(user, [stage.kelo, "-b", "/bin/sh", "-c",
                      f"i=0; while [ ! -e {go} ] && [ $i -lt 6000 ]; do sleep 0.01; "
                      f"i=$((i+1)); done; id -u > {done}; exit 9"],
               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    assert r.returncode == 0
    assert not done.exists()
    go.touch()
    # The file exists before id has written to it.
    deadline = time.monotonic() + 10
    while not (done.exists() and done.read_text() == "0\n"):
        assert time.monotonic() < deadline, done.read_text() if done.exists() else "no file"
        time.sleep(0.02)


def runs_as(stage, test_policy, target):
    """The recording policy running every command as TARGET (None: root)."""
    test_policy.configure(command_info_add=[f"runas_uid={target.uid}", f"runas_gid={target.gid}"]
                          if target is not None else [])
    stage.write_conf(test_policy.conf_line())


@pytest.fixture(params=["caller", "root"])
def shell(request, stage, user, test_policy, pty_spawn):
    """The caller's interactive shell; kelo runs the command as the caller
    itself (which keeps the caller's terminal) or as root (which gets a
    session of its own, job control relayed by kelo)."""
    runs_as(stage, test_policy, user if request.param == "caller" else None)
    return interactive_shell(stage, user, pty_spawn)


@pytest.fixture
def own_shell(stage, user, test_policy, pty_spawn):
    """The caller's shell, kelo running the command as the caller itself."""
    runs_as(stage, test_policy, user)
    return interactive_shell(stage, user, pty_spawn)


def test_suspend_stops_the_whole_job_and_fg_continues_it(shell):
    shell.sendline("$KELO /bin/cat")
    kelo, command = kelo_pid_and_command(shell.pid)
    shell.sendline("before")
    shell.expect_exact("before\r\nbefore\r\n")
    shell.sendcontrol("z")
    shell.expect(STOPPED)
    wait_state(kelo, "T")
    wait_state(command, "T")

    shell.sendline("fg")
    shell.expect_exact("/bin/cat")
    wait_state(kelo, "S")
    shell.sendline("after")
    shell.expect_exact("after\r\nafter\r\n")
    shell.sendcontrol("d")
    shell.expect_exact("READY$ ")
    shell.sendline("echo status=$?")
    shell.expect_exact("status=0")


def test_command_stopping_itself_stops_kelo_and_fg_continues_it(shell):
    # Only the command gets the signal: kelo must notice and stop itself.
    shell.sendline("$KELO /bin/sh -c 'echo started; kill -STOP $$; echo resumed'")
    shell.expect_exact("started\r\n")
    shell.expect(STOPPED)
    shell.sendline("fg")
    shell.expect_exact("resumed\r\n")
    shell.expect_exact("READY$ ")
    shell.sendline("echo status=$?")
    shell.expect_exact("status=0")


def test_command_suspending_itself_stops_kelo_and_fg_continues_it(own_shell):
    # A command that keeps the caller's terminal may suspend itself as a job
    # does; one in a session of its own is in an orphaned process group,
    # where the kernel ignores a SIGTSTP, and cannot.
    shell = own_shell
    shell.sendline("$KELO /bin/sh -c 'echo started; kill -TSTP $$; echo resumed'")
    shell.expect_exact("started\r\n")
    shell.expect(STOPPED)
    shell.sendline("fg")
    shell.expect_exact("resumed\r\n")
    shell.expect_exact("READY$ ")
    shell.sendline("echo status=$?")
    shell.expect_exact("status=0")


def test_stopped_job_resumed_in_the_background_keeps_running(shell, shared_tmp):
    # A place both the caller and root may write.
    drop = shared_tmp / "drop"
    drop.mkdir()
    os.chmod(drop, 0o1777)
    done = drop / "done"
    shell.sendline(f"$KELO /bin/sh -c 'kill -STOP $$; sleep 0.5; touch {done}'")
    shell.expect(STOPPED)
    shell.sendline("bg")
    shell.expect_exact("READY$ ")
    wait_for_file(done, timeout=10)
    shell.sendline("wait; echo status=$?")
    shell.expect_exact("status=0")
    shell.sendline("jobs; echo jobs-done")
    shell.expect_exact("jobs-done\r\n")
    assert "Stopped" not in shell.before


def test_command_stopped_in_the_background_comes_to_the_foreground(shell, shared_tmp):
    # The command stops itself while its job is in the background, so the
    # shell holds the terminal then; "fg" must leave the terminal with the
    # job, not hand it back to the shell.
    go = shared_tmp / "go"
    shell.sendline(f"$KELO /bin/sh -c 'while [ ! -e {go} ]; do sleep 0.02; done; kill -STOP $$;"
                   " read x; echo got $x' &")
    shell.expect_exact("READY$ ")
    kelo, _ = kelo_pid_and_command(shell.pid)
    # The shell sits at its prompt, holding the terminal, when the command stops.
    go.touch()
    wait_state(kelo, "T")
    shell.sendline("jobs")
    shell.expect(r"Stopped[^\n]*KELO")
    shell.expect_exact("READY$ ")
    shell.sendline("fg")
    shell.expect_exact("/bin/sh -c")
    shell.sendline("typed")
    shell.expect_exact("got typed\r\n")
    shell.expect_exact("READY$ ")
    shell.sendline("echo status=$?")
    shell.expect_exact("status=0")


# Takes the terminal for a process group of its own, then stops only itself.
OWN_GROUP = ("import os, signal, sys; signal.signal(signal.SIGTTOU, signal.SIG_IGN); "
             "os.setpgid(0, 0); tty = os.open('/dev/tty', os.O_RDWR); "
             "os.tcsetpgrp(tty, os.getpgrp()); print('own group', flush=True); "
             "os.kill(os.getpid(), signal.SIGSTOP); print('got', sys.stdin.readline().strip())")


def test_command_with_its_own_process_group_gets_the_terminal_back(own_shell):
    # Only a command that keeps the caller's terminal can take it for a group of its own.
    shell = own_shell
    shell.sendline(f'$KELO /usr/bin/python3 -c "{OWN_GROUP}"')
    shell.expect_exact("own group\r\n")
    shell.expect(STOPPED)
    shell.sendline("fg")
    shell.sendline("typed")
    shell.expect_exact("got typed\r\n")
    shell.expect_exact("READY$ ")
    shell.sendline("echo status=$?")
    shell.expect_exact("status=0")


# --- a command run as another user: a session of its own ---------------------------

# Its session, controlling terminal and /dev/tty, then a line read from the terminal.
TERMINAL_REPORT = ("import os, sys; sid = os.getsid(0); "
                   "tty_nr = open('/proc/self/stat').read().rsplit(')', 1)[1].split()[4]; "
                   "print('own-session' if sid == os.getpid() else 'shared-session', "
                   "'tty_nr=' + tty_nr, flush=True)\n"
                   "try:\n    os.open('/dev/tty', os.O_RDWR); print('devtty=opened', flush=True)\n"
                   "except OSError as e:\n    print('devtty=' + e.strerror, flush=True)\n"
                   "print('read=' + sys.stdin.readline().strip(), flush=True)")


@pytest.mark.parametrize("target", ["caller", "root", "root by root"])
def test_a_command_of_another_user_has_a_session_of_its_own(stage, user, test_policy,
                                                            pty_spawn, target):
    # Root running a command as root, or a caller as itself, is not another user.
    runs_as(stage, test_policy, user if target == "caller" else None)
    shell = interactive_shell(stage, None if target == "root by root" else user, pty_spawn)
    shell.sendline(f"$KELO /usr/bin/python3 -c \"{TERMINAL_REPORT}\"")
    if target != "root":
        shell.expect(r"shared-session tty_nr=[1-9]\d*\r\n")
        shell.expect_exact("devtty=opened\r\n")
    else:
        shell.expect_exact("own-session tty_nr=0\r\n")
        shell.expect_exact("devtty=No such device or address\r\n")
    # Either way it reads what is typed at the terminal.
    shell.sendline("typed")
    shell.expect_exact("read=typed\r\n")
    shell.expect_exact("READY$ ")
    shell.sendline("echo status=$?")
    shell.expect_exact("status=0")


def test_the_terminals_interrupt_reaches_a_command_in_a_session_of_its_own(stage, user,
                                                                           test_policy,
                                                                           pty_spawn):
    # The terminal interrupts its foreground group, kelo's; kelo passes it on.
    runs_as(stage, test_policy, None)
    shell = interactive_shell(stage, user, pty_spawn)
    shell.sendline("$KELO /bin/sh -c 'trap \"echo got-INT; exit 3\" INT; echo ready; "
                   "while :; do sleep 0.05; done'")
    shell.expect_exact("ready\r\n")
    shell.sendcontrol("c")
    shell.expect_exact("got-INT\r\n")
    shell.expect_exact("READY$ ")
    shell.sendline("echo status=$?")
    shell.expect_exact("status=3")


WINCH = ("import signal, sys; "
         "signal.signal(signal.SIGWINCH, lambda *a: print('resized', flush=True)); "
         "print('ready', flush=True); sys.stdin.readline()")


def test_a_resized_terminal_reaches_a_command_in_a_session_of_its_own(stage, user, test_policy,
                                                                      pty_spawn):
    runs_as(stage, test_policy, None)
    shell = interactive_shell(stage, user, pty_spawn)
    shell.sendline(f'$KELO /usr/bin/python3 -c "{WINCH}"')
    shell.expect_exact("ready\r\n")
    shell.setwinsize(30, 100)
    shell.expect_exact("resized\r\n")
    shell.sendline("")
    shell.expect_exact("READY$ ")
