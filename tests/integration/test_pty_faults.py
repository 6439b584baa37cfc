"""kelo on a pseudo-terminal when things go wrong around the command: the
monitor dying, a plugin refusing output of a command that ignores the
polite signals, and the command stopping while piped input is pending.
"""

from __future__ import annotations

import errno
import io
import os
import re
import signal
import termios
import time

from pty_support import exit_status, is_raw, pid_alive, read_until_eof, use_plugins, wait_until


def parent_of(pid: int) -> int:
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


def test_kelo_ends_and_restores_the_terminal_when_the_monitor_dies(
        stage, user, pty_spawn, test_policy, logged):
    # The command's parent is the monitor, and the monitor's is kelo.
    child = pty_spawn(user, [
        "/bin/sh", "-c",
        f"echo BEFORE; sleep 1; {stage.kelo} /bin/sh -c 'echo INSIDE-$PPID-; exec sleep 1000';"
        f" echo AFTER=$?; sleep 5"], encoding=None)
    child.logfile_read = io.BytesIO()
    child.expect(b"BEFORE")
    before = termios.tcgetattr(child.child_fd)
    child.expect(rb"INSIDE-(\d+)-")
    monitor = int(child.match.group(1))
    kelo = parent_of(monitor)
    wait_until(lambda: is_raw(child.child_fd), what="raw mode")
    command = int(open(f"/proc/{monitor}/task/{monitor}/children").read().split()[0])

    os.kill(monitor, signal.SIGKILL)
    start = time.monotonic()
    child.expect(rb"AFTER=(\d+)", timeout=10)
    assert time.monotonic() - start < 5
    assert int(child.match.group(1)) == 1
    assert not pid_alive(kelo)
    assert termios.tcgetattr(child.child_fd) == before
    close = test_policy.last("close")
    assert (close.int("exit_status"), close.int("error")) == (0, errno.ECONNRESET)
    # The terminal's session ended with its leader, and the command with it.
    wait_until(lambda: not pid_alive(command), timeout=5, what="the command gone")


def test_refused_output_ends_a_command_that_ignores_hangup_and_terminate(
        stage, user, pty_spawn, test_policy, test_io):
    use_plugins(stage, test_policy, test_io)
    test_io.configure(refuse={"test_io": ("ttyout", 1)})
    pids = user.home / "pids"
    start = time.monotonic()
    child = pty_spawn(user, [
        stage.kelo, "/bin/sh", "-c",
        f"trap '' HUP TERM; sleep 100 & echo $! > {pids}; echo $$ >> {pids};"
        " while :; do echo x; sleep 1; done"], encoding=None)
    child.logfile_read = io.BytesIO()
    wait_until(lambda: len(pids.read_text().split()) == 2 if pids.exists() else False,
               what="the command's pids")
    members = [int(p) for p in pids.read_text().split()]
    read_until_eof(child, timeout=15)
    assert exit_status(child, timeout=15) == 128 + signal.SIGKILL
    assert time.monotonic() - start < 8
    wait_until(lambda: not any(pid_alive(p) for p in members), timeout=5,
               what="the command's group gone")
    close = test_policy.last("close")
    assert (close.int("exit_status"), close.int("error")) == (signal.SIGKILL, 0)


def test_command_stopping_with_piped_input_pending_stops_the_job(stage, user, tmux, logged):
    s = tmux(user, "/bin/bash --norc --noprofile")
    s.wait_for(re.compile(r"\$\s*$", re.M))
    # yes keeps the pipe into the command full while the command stops itself.
    s.type_line(f"yes | {stage.kelo} /bin/sh -c 'sleep 1; kill -STOP $$; echo resumed-now'")
    s.wait_for(re.compile(r"^\[1\]\+\s+Stopped", re.M))
    s.type_line("fg")
    s.wait_for("resumed-now")
    s.wait_for(re.compile(r"\$\s*$", re.M))
    s.type_line("echo status=$?")
    s.wait_for("status=0")
