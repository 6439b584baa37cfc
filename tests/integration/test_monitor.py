"""The monitor process: job control, signals, the time-out and failed execution
of a command that kelo runs on a pseudo-terminal.
"""

from __future__ import annotations

import errno
import io
import os
import re
import signal
import time

import pytest

from pty_support import exit_status, is_raw, pid_alive, read_until_eof, use_plugins, wait_until


def spawn(pty_spawn, user, argv):
    child = pty_spawn(user, argv, encoding=None)
    child.logfile_read = io.BytesIO()
    return child


def read_pids(path, count):
    def ready():
        try:
            pids = [int(p) for p in path.read_text().split()]
        except (FileNotFoundError, ValueError):
            return None
        return pids if len(pids) == count else None
    return wait_until(ready, what=f"{count} pids in {path}")


def back_at_shell(s):
    """Until kelo has ended: keys typed before that would go to the command."""
    wait_until(lambda: s._format("#{pane_current_command}") == "bash", what="kelo to end")


def job_state(s, n):
    """The shell's word for its one job ("Running", "Stopped"), asked for the Nth time."""
    s.type_line(f"jobs; echo polled-{n}")
    lines = s.wait_for(re.compile(rf"^polled-{n}$", re.M)).splitlines()
    report = lines[lines.index(f"polled-{n}") - 1]
    found = re.search(r"\b(Running|Stopped)\b", report)
    return found.group(1) if found else report


def test_ctrl_z_stops_the_job_and_fg_resumes_it_with_the_screen_intact(
        stage, user, tmux, logged):
    notes = user.home / "notes.txt"
    notes.write_text("alpha\nbeta\ngamma\n")
    s = tmux(user, "/bin/bash --norc --noprofile")
    s.wait_for(re.compile(r"\$\s*$", re.M))
    s.type_line(f"{stage.kelo} /usr/bin/vi -u NONE -i NONE -n -N {notes}")
    s.wait_for("gamma")
    s.send_keys("C-z")
    s.wait_for(re.compile(r"^\[1\]\+\s+Stopped", re.M))
    s.type_line("jobs -l")
    s.wait_for(re.compile(r"Stopped.*kelo", re.M))
    s.type_line("fg")
    screen = s.wait_for(re.compile(r"^alpha\s*\nbeta\s*\ngamma", re.M))
    assert "Stopped" not in screen
    s.send_keys("G", "o")
    s.send_text("delta")
    s.send_keys("Escape")
    s.type_line(":wq")
    back_at_shell(s)
    s.type_line("echo status=$?")
    s.wait_for("status=0")
    assert notes.read_text() == "alpha\nbeta\ngamma\ndelta\n"


def test_stopped_and_resumed_in_background_then_foreground(stage, user, tmux, logged):
    s = tmux(user, "/bin/bash --norc --noprofile")
    s.wait_for(re.compile(r"\$\s*$", re.M))
    s.type_line(f"{stage.kelo} /bin/cat")
    # Typed before kelo has the terminal raw, the line would be echoed twice.
    tty = os.open(s.pane_tty(), os.O_RDWR | os.O_NOCTTY)
    try:
        wait_until(lambda: is_raw(tty), what="raw mode")
    finally:
        os.close(tty)
    s.type_line("before")
    s.wait_for(re.compile(r"^before\s*\nbefore", re.M))
    s.send_keys("C-z")
    s.wait_for(re.compile(r"^\[1\]\+\s+Stopped", re.M))
    s.type_line("bg")
    # cat reads its terminal from the background: stopped again by SIGTTIN.
    # How soon the shell learns of it depends on the machine's load, so ask
    # the shell about its job until it says so.
    polls = iter(range(1000))
    wait_until(lambda: job_state(s, next(polls)) == "Stopped", timeout=30,
               what="the job stopped again in the background")
    s.type_line("fg")
    s.type_line("after")
    s.wait_for(re.compile(r"^after\s*\nafter", re.M))
    s.send_keys("C-d")
    back_at_shell(s)
    s.type_line("echo status=$?")
    s.wait_for("status=0")
    assert b"after\r" in logged.stream("test_io", "ttyin")


def test_keyboard_interrupt_reaches_the_command_not_kelo(stage, user, pty_spawn, logged):
    child = spawn(pty_spawn, user, [stage.kelo, "/bin/sh", "-c", "echo ready; exec sleep 60"])
    child.expect(b"ready")
    wait_until(lambda: is_raw(child.child_fd), what="raw mode")
    child.send(b"\x03")
    got = read_until_eof(child)
    assert exit_status(child) == 128 + signal.SIGINT
    assert got.strip() == b"^C" or got == b""  # the command's terminal echoes ^C; nothing else
    assert logged.stream("test_io", "ttyin") == b"\x03"


def test_sigterm_to_kelo_reaches_the_commands_whole_process_group(
        stage, user, pty_spawn, run_as, logged):
    pids = user.home / "pids"
    child = spawn(pty_spawn, user, [
        stage.kelo, "/bin/sh", "-c",
        f"sleep 100 & echo $! > {pids}; sleep 100 & echo $! >> {pids}; echo $$ >> {pids}; wait"])
    members = read_pids(pids, 3)
    # The user signals their own kelo, as they would from another terminal.
    proc = run_as(user, ["kill", "-TERM", str(child.pid)])
    assert proc.returncode == 0, proc.stderr
    assert exit_status(child) == 128 + signal.SIGTERM
    wait_until(lambda: not any(pid_alive(p) for p in members), timeout=5,
               what="every process of the command's group gone")


@pytest.mark.parametrize("ignores, status", [
    (False, 128 + signal.SIGHUP),
    (True, 128 + signal.SIGKILL),
], ids=["plain", "ignores-hup-and-term"])
def test_time_out_ends_the_commands_group(stage, user, pty_spawn, test_policy, test_io,
                                          ignores, status):
    use_plugins(stage, test_policy, test_io, command_info_add=["timeout=1"])
    pids = user.home / "pids"
    trap = "trap '' HUP TERM; " if ignores else ""
    start = time.monotonic()
    child = spawn(pty_spawn, user, [
        stage.kelo, "/bin/sh", "-c", f"{trap}sleep 100 & echo $! > {pids}; echo $$ >> {pids}; wait"])
    members = read_pids(pids, 2)
    assert exit_status(child, timeout=15) == status
    elapsed = time.monotonic() - start
    assert 1.0 <= elapsed <= 8.0
    if ignores:
        assert elapsed >= 3.0, "SIGKILL came before the 2-second grace period"
    wait_until(lambda: not any(pid_alive(p) for p in members), timeout=5,
               what="the command's group gone")


@pytest.mark.parametrize("kind, extra, expected", [
    ("missing", [], errno.ENOENT),
    ("not-executable", [], errno.EACCES),
    # Closing every descriptor from 3 up must not silence the report.
    ("missing", ["closefrom=3"], errno.ENOENT),
], ids=["missing", "not-executable", "missing-closefrom"])
def test_command_that_cannot_be_executed_reports_its_errno(stage, user, pty_spawn, test_policy,
                                                           test_io, shared_tmp, kind, extra,
                                                           expected):
    path = shared_tmp / kind
    if kind == "not-executable":
        path.write_text("echo never\n")
        path.chmod(0o644)
    use_plugins(stage, test_policy, test_io)
    test_policy.configure(command_info=[f"command={path}", "runas_uid=0", "runas_gid=0", *extra])
    child = spawn(pty_spawn, user, [stage.kelo, str(path)])
    read_until_eof(child)
    assert exit_status(child) == 1
    close = test_policy.last("close")
    assert (close.int("exit_status"), close.int("error")) == (0, expected)
    io_close = test_io.last("test_io", "close")
    assert (io_close.int("exit_status"), io_close.int("error")) == (0, expected)


def test_hangup_of_the_users_terminal_ends_the_command(stage, user, pty_spawn, test_policy,
                                                       logged):
    child = spawn(pty_spawn, user, [stage.kelo, "/bin/sh", "-c", "echo ready; exec sleep 60"])
    child.expect(b"ready")
    # The terminal goes away under kelo, as when a remote login drops.
    os.close(child.child_fd)
    child.child_fd = -1
    wait_until(lambda: not pid_alive(child.pid), timeout=10, what="kelo to end")
    close = test_policy.last("close")
    assert (close.int("exit_status"), close.int("error")) == (signal.SIGHUP, 0)
