"""kelo on a pseudo-terminal: what the user sees and what the I/O plugins log.

Every test runs the installed set-user-id kelo as a fresh unprivileged user,
on a real terminal (a pexpect pty or a tmux pane), with the recording I/O
plugin loaded so that the command gets a pseudo-terminal of its own.
"""

from __future__ import annotations

import io
import os
import re
import shlex
import termios
import time

import pytest

from pty_support import (exit_status, in_tmux, is_raw, read_until_eof, shown_exit_status,
                         use_plugins, wait_until)


def spawn_bytes(pty_spawn, user, argv, **kw):
    child = pty_spawn(user, argv, encoding=None, **kw)
    child.logfile_read = io.BytesIO()
    return child


def test_interactive_shell_runs_on_its_own_terminal(stage, user, tmux, logged):
    s = in_tmux(tmux, user, f"{stage.kelo} /bin/bash --norc --noprofile")
    s.wait_for(re.compile(r"[#$]\s*$", re.M))
    s.type_line("echo $((6*7)); tty")
    screen = s.wait_for(re.compile(r"^42$", re.M))
    inner = re.search(r"^(/dev/pts/\d+)$", screen, re.M)
    assert inner, screen
    assert inner.group(1) != s._format("#{pane_tty}")
    s.type_line("exit 7")
    assert shown_exit_status(s) == 7

    assert b"echo $((6*7)); tty\r" in logged.stream("test_io", "ttyin")
    assert b"42\r\n" in logged.stream("test_io", "ttyout")


def test_full_screen_editor_works_through_the_relay(stage, user, tmux, logged):
    poem = user.home / "poem.txt"
    poem.write_text("first line\nsecond line\nthird line\n")
    os.chown(poem, user.uid, user.gid)
    s = in_tmux(tmux, user, f"{stage.kelo} /usr/bin/vi -u NONE -i NONE -n -N {poem}")
    screen = s.wait_for("third line")
    assert re.search(r"^~\s*$", screen, re.M), "vi did not draw its empty-line markers"
    s.send_keys("G", "o")
    s.send_text("added through kelo")
    s.send_keys("Escape")
    s.wait_for("added through kelo")
    s.type_line(":wq")
    assert shown_exit_status(s) == 0
    assert poem.read_text().splitlines()[-1] == "added through kelo"
    # vi's screen control sequences went through log_ttyout untouched.
    assert b"\x1b[" in logged.stream("test_io", "ttyout")


def test_typed_input_and_output_are_logged_byte_for_byte(stage, user, pty_spawn, logged):
    child = spawn_bytes(pty_spawn, user, [stage.kelo, "/bin/cat"])
    wait_until(lambda: is_raw(child.child_fd), what="raw mode on the user's terminal")
    child.send(b"hello\r")
    child.expect(b"hello\r\nhello\r\n")
    child.send(b"caf\xc3\xa9\t\r")
    child.expect(b"caf\xc3\xa9\t\r\ncaf\xc3\xa9\t\r\n")
    child.send(b"\x04")
    read_until_eof(child)
    assert exit_status(child) == 0

    assert logged.stream("test_io", "ttyin") == b"hello\rcaf\xc3\xa9\t\r\x04"
    assert logged.stream("test_io", "ttyout") == child.logfile_read.getvalue()


def test_terminal_mode_is_restored_when_kelo_ends(stage, user, pty_spawn, logged, shared_tmp):
    go, done = shared_tmp / "go", shared_tmp / "done"
    child = spawn_bytes(pty_spawn, user, [
        "/bin/sh", "-c",
        f"echo BEFORE; while [ ! -e {go} ]; do sleep 0.02; done; {stage.kelo} /bin/sh -c"
        f" 'echo INSIDE; while [ ! -e {done} ]; do sleep 0.02; done'; echo AFTER; sleep 3"])
    child.expect(b"BEFORE")
    before = termios.tcgetattr(child.child_fd)
    go.touch()
    child.expect(b"INSIDE")
    assert is_raw(child.child_fd)
    done.touch()
    child.expect(b"AFTER")
    assert termios.tcgetattr(child.child_fd) == before


def test_large_output_arrives_whole_and_in_order(stage, user, pty_spawn, logged):
    data = b"".join(b"%07d " % i + bytes(range(0x21, 0x7f)) + b"\n" for i in range(8000))
    src = user.home / "big.txt"
    src.write_bytes(data)
    child = spawn_bytes(pty_spawn, user, [stage.kelo, "/bin/cat", str(src)])
    got = read_until_eof(child, timeout=60)
    assert exit_status(child) == 0
    # The command's terminal maps newlines as the user's does; nothing else changes.
    expected = data.replace(b"\n", b"\r\n")
    assert len(got) == len(expected)
    assert got == expected
    assert logged.stream("test_io", "ttyout") == got
    assert max(len(c) for c in logged.chunks("test_io", "ttyout")) <= 16384


def test_output_written_just_before_exit_is_never_lost(stage, user, pty_spawn, logged):
    script = (f"for i in $(seq 25); do {stage.kelo} /bin/echo line$i; done; "
              f"{stage.kelo} /bin/sh -c 'head -c 200000 /dev/zero | tr \"\\0\" x; echo END'")
    child = spawn_bytes(pty_spawn, user, ["/bin/sh", "-c", script])
    got = read_until_eof(child, timeout=60)
    assert exit_status(child) == 0
    lines = re.findall(rb"^line(\d+)\r$", got, re.M)
    assert [int(n) for n in lines] == list(range(1, 26))
    assert got.count(b"x") == 200000
    assert got.endswith(b"END\r\n")


def test_slow_terminal_gets_everything_before_kelo_exits(stage, user, pty_spawn, logged):
    child = spawn_bytes(pty_spawn, user, [
        stage.kelo, "/bin/sh", "-c", "head -c 400000 /dev/zero | tr '\\0' y; echo; echo TAIL"])
    # Nobody reads for a while: the command finishes, kelo must hold on to the rest.
    time.sleep(2)
    got = read_until_eof(child, timeout=60)
    assert exit_status(child) == 0
    assert got.count(b"y") == 400000
    assert got.endswith(b"TAIL\r\n")


@pytest.mark.parametrize("shell_line, output, status", [
    ("cd {tmp}; ulimit -c unlimited; kill -SEGV $$", b"Segmentation fault (core dumped)\r\n", 139),
    ("kill -TERM $$", b"Terminated\r\n", 143),
    ("kill -INT $$", None, 130),
    ("kill -PIPE $$", None, 141),
])
def test_killing_signal_is_described_on_the_terminal(stage, user, pty_spawn, logged, shared_tmp,
                                                    shell_line, output, status):
    child = spawn_bytes(pty_spawn, user, [
        stage.kelo, "/bin/sh", "-c", "echo started; " + shell_line.format(tmp=shared_tmp)])
    got = read_until_eof(child)
    assert exit_status(child) == status
    assert got.startswith(b"started\r\n")
    rest = got[len(b"started\r\n"):]
    assert rest == (output or b"")
    # The description is kelo's own, not part of the session.
    assert b"fault" not in logged.stream("test_io", "ttyout")
    assert b"Terminated" not in logged.stream("test_io", "ttyout")


def test_refused_chunk_reaches_neither_later_plugins_nor_the_caller_and_ends_the_command(
        stage, user, pty_spawn, test_policy, test_io):
    use_plugins(stage, test_policy, test_io, tables=("test_io", "test_io_b"))
    test_io.configure(refuse={"test_io": ("ttyout", 1)})
    child = spawn_bytes(pty_spawn, user, [
        stage.kelo, "/bin/sh", "-c", "echo first-chunk; exec sleep 60"])
    read_until_eof(child, timeout=20)
    assert exit_status(child) == 128 + 1  # the command's group got SIGHUP first
    # What a log could not take, the caller is not shown.
    assert child.logfile_read.getvalue() == b"Hangup\r\n"
    assert b"first-chunk" in test_io.stream("test_io", "ttyout")
    assert b"first-chunk" not in test_io.stream("test_io_b", "ttyout")


def test_negative_plugin_results_count_as_accepted(stage, user, pty_spawn, test_policy, test_io):
    use_plugins(stage, test_policy, test_io, tables=("test_io", "test_io_b"))
    test_io.configure(accept=-1)
    child = spawn_bytes(pty_spawn, user, [stage.kelo, "/bin/echo", "still-here"])
    got = read_until_eof(child)
    assert exit_status(child) == 0
    assert got == b"still-here\r\n"
    assert test_io.stream("test_io_b", "ttyout") == b"still-here\r\n"


def test_interface_1_0_plugin_logs_the_session(stage, user, pty_spawn, test_policy, test_io):
    use_plugins(stage, test_policy, test_io, tables=("test_io_1_0",))
    child = spawn_bytes(pty_spawn, user, [stage.kelo, "/bin/sh", "-c", "read x; echo got-$x"])
    wait_until(lambda: is_raw(child.child_fd), what="raw mode")
    child.send(b"old\r")
    child.expect(b"got-old")
    read_until_eof(child)
    assert exit_status(child) == 0
    assert test_io.stream("test_io_1_0", "ttyin") == b"old\r"
    assert b"got-old\r\n" in test_io.stream("test_io_1_0", "ttyout")


def test_policy_asked_pseudo_terminal_without_io_plugins(stage, user, pty_spawn, test_policy):
    use_plugins(stage, test_policy, None, command_info_add=["use_pty=true"])
    child = pty_spawn(user, ["/bin/sh", "-c", f"tty; {stage.kelo} /usr/bin/tty"], encoding=None)
    got = read_until_eof(child)
    assert exit_status(child) == 0
    outer, inner = got.split()
    assert outer.startswith(b"/dev/pts/") and inner.startswith(b"/dev/pts/")
    assert outer != inner


def test_resized_window_reaches_the_command(stage, user, tmux, logged):
    script = "stty size; trap 'echo WINCH; stty size' WINCH; while :; do sleep 0.1; done"
    s = in_tmux(tmux, user, shlex.join([str(stage.kelo), "/bin/sh", "-c", script]),
                width=80, height=24)
    s.wait_for(re.compile(r"^24 80$", re.M))
    s.resize(100, 30)
    s.wait_for(re.compile(r"^WINCH\n30 100$", re.M))
    s.resize(60, 20)
    s.wait_for(re.compile(r"^WINCH\n20 60$", re.M))
    s.send_keys("C-c")
    assert shown_exit_status(s) == 128 + 2
