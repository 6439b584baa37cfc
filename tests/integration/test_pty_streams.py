"""Redirected standard streams in pseudo-terminal mode.

Whatever of kelo's standard input, output and error is not a terminal
reaches the command through a pipe, so redirections keep working, and is
logged as stdin, stdout or stderr; the user's terminal stays cooked while
input or output is redirected and goes raw only once the command needs it.
"""

from __future__ import annotations

import io
import re
import time

import pytest

from pty_support import exit_status, is_raw, read_until_eof, wait_until


def shell(pty_spawn, user, line):
    """LINE run by the user's /bin/sh on a fresh terminal; output as bytes."""
    child = pty_spawn(user, ["/bin/sh", "-c", line], encoding=None)
    child.logfile_read = io.BytesIO()
    return child


def user_file(user, name):
    path = user.home / name
    path.unlink(missing_ok=True)
    return path


def test_redirected_output_goes_through_a_pipe_and_the_terminal_stays_cooked(
        stage, user, pty_spawn, logged):
    out = user_file(user, "out.txt")
    child = shell(pty_spawn, user,
                  f"{stage.kelo} /bin/sh -c 'echo to-stdout; [ -t 1 ] || echo piped >&2; "
                  f"echo ready >&2; sleep 2; echo done >&2' > {out}")
    # The command's terminal already turned newlines into CR LF; the user's,
    # left cooked, does so once more, which changes nothing on the screen.
    child.expect(b"piped\r\r\nready\r\r\n")
    assert not is_raw(child.child_fd)
    # Cooked and not read by kelo: these keys are left for whoever reads next.
    child.send(b"typed-ahead\r")
    child.expect(b"done\r\r\n")
    read_until_eof(child)
    assert exit_status(child) == 0

    assert out.read_bytes() == b"to-stdout\n"
    assert logged.stream("test_io", "stdout") == b"to-stdout\n"
    assert b"ready\r\n" in logged.stream("test_io", "ttyout")
    assert logged.stream("test_io", "ttyin") == b""


@pytest.mark.parametrize("on_terminal", [True, False], ids=["with-terminal", "no-terminal"])
def test_pipeline_through_kelo_keeps_every_byte(stage, user, pty_spawn, run_as, logged,
                                                on_terminal):
    data = "".join(f"line {i} \t\x01\x7f\n" for i in range(3000))
    src = user_file(user, "in.txt")
    src.write_text(data)
    line = f"cat {src} | {stage.kelo} /bin/cat | wc -c"
    if on_terminal:
        child = shell(pty_spawn, user, line)
        got = read_until_eof(child).decode().split()
        assert exit_status(child) == 0
    else:
        proc = run_as(user, ["/bin/sh", "-c", line])
        assert proc.returncode == 0, proc.stderr
        got = proc.stdout.split()
    assert got == [str(len(data.encode()))]
    assert logged.stream("test_io", "stdin") == data.encode()
    assert logged.stream("test_io", "stdout") == data.encode()
    assert logged.stream("test_io", "ttyout") == b""


def test_without_terminal_all_three_streams_are_pipes(stage, user, run_as, logged):
    proc = run_as(user, [stage.kelo, "/bin/sh", "-c",
                         "read x; echo out-$x; echo err-$x >&2; tty || true"], input="in\n")
    assert proc.returncode == 0
    assert proc.stdout == "out-in\nnot a tty\n"
    assert proc.stderr == "err-in\n"
    assert logged.stream("test_io", "stdin") == b"in\n"
    assert logged.stream("test_io", "stderr") == b"err-in\n"


def test_redirected_stderr_alone_keeps_the_terminal_raw(stage, user, pty_spawn, logged):
    err = user_file(user, "err.txt")
    child = shell(pty_spawn, user,
                  f"{stage.kelo} /bin/sh -c 'echo to-stderr >&2; echo ready; read x; "
                  f"echo got-$x' 2> {err}")
    child.expect(b"ready\r\n")
    wait_until(lambda: is_raw(child.child_fd), what="raw mode")
    child.send(b"keys\r")
    child.expect(b"got-keys\r\n")
    read_until_eof(child)
    assert exit_status(child) == 0
    assert err.read_bytes() == b"to-stderr\n"
    assert logged.stream("test_io", "stderr") == b"to-stderr\n"
    assert logged.stream("test_io", "ttyin") == b"keys\r"


def test_reading_the_terminal_with_output_redirected_stops_and_resumes_in_front(
        stage, user, pty_spawn, logged):
    out = user_file(user, "answer.txt")
    child = shell(pty_spawn, user,
                  f"{stage.kelo} /bin/sh -c 'echo asking >&2; read answer; "
                  f"echo \"answer=$answer\"' > {out}")
    child.expect(b"asking")
    # The command starts behind the pseudo-terminal's foreground; its read
    # stops it (SIGTTIN), and kelo, being in front, resumes it in front.
    wait_until(lambda: is_raw(child.child_fd), what="raw mode after the command's read")
    child.send(b"forty-two\r")
    read_until_eof(child)
    assert exit_status(child) == 0
    assert out.read_bytes() == b"answer=forty-two\n"
    assert logged.stream("test_io", "ttyin") == b"forty-two\r"
    assert logged.stream("test_io", "stdout") == b"answer=forty-two\n"


def test_kelo_in_the_background_writes_nothing_until_the_command_is_done(
        stage, user, tmux, logged):
    s = tmux(user, "/bin/bash --norc --noprofile")
    s.wait_for(re.compile(r"\$\s*$", re.M))
    s.type_line(f"{stage.kelo} /bin/sh -c 'echo early-output; sleep 3; echo late-output' &")
    s.wait_for(re.compile(r"^\[1\] \d+", re.M))
    s.type_line("echo shell-is-free")
    s.wait_for(re.compile(r"^shell-is-free$", re.M))
    # Out of the terminal's foreground kelo neither reads the keyboard nor
    # writes to the screen; what the command wrote waits in its buffers.
    time.sleep(1.5)
    assert not re.search(r"^early-output", s.capture(), re.M)
    s.wait_for(re.compile(r"shell-is-free\s+\S*\s*early-output\s+late-output"), timeout=10)
    assert logged.stream("test_io", "ttyin") == b""
    assert b"early-output" in logged.stream("test_io", "ttyout")


def test_background_mode_returns_at_once_and_the_command_runs_on(stage, user, pty_spawn, logged):
    out = user_file(user, "bg.txt")
    child = shell(pty_spawn, user,
                  f"{stage.kelo} -b /bin/sh -c 'sleep 1; echo detached-output; echo done > {out}'; "
                  f"echo rc=$?; sleep 6")
    child.expect(b"rc=0", timeout=3)
    assert b"detached-output" not in child.logfile_read.getvalue()
    child.expect(b"detached-output", timeout=10)
    wait_until(lambda: out.exists() and out.read_text() == "done\n", what="the detached command")
    # Detached, kelo leaves the keyboard alone.
    assert logged.stream("test_io", "ttyin") == b""
    assert b"detached-output" in logged.stream("test_io", "ttyout")
