"""Login records of the command's pseudo-terminal, read back from the
system's utmp file while the command runs and after it ended.
"""

from __future__ import annotations

import re
import subprocess

import pytest

from pty_support import (DEAD_PROCESS, USER_PROCESS, add_utmp_entry, end_utmp_entry,
                         exit_status, read_until_eof, use_plugins, utmp_entries, utmp_entry)


def start(pty_spawn, user, kelo, script):
    """kelo running SCRIPT; returns the child and the pseudo-terminal line it got."""
    child = pty_spawn(user, [str(kelo), "/bin/sh", "-c", "tty; " + script], encoding=None)
    child.expect(rb"/dev/(pts/\d+)\r\n")
    return child, child.match.group(1).decode()


@pytest.mark.parametrize("finish, e_exit, e_termination, status", [
    (b"exit 3\r", 3, 3, 3),
    (b"kill -TERM $$\r", 0, 0, 143),
], ids=["exit-3", "killed"])
def test_record_is_a_login_while_running_and_dead_with_the_status_after(
        stage, user, pty_spawn, test_policy, test_io, finish, e_exit, e_termination, status):
    use_plugins(stage, test_policy, test_io, command_info_add=["set_utmp=true"])
    child, line = start(pty_spawn, user, stage.kelo, "read cmd; eval \"$cmd\"")

    entry = utmp_entry(line, pid=child.pid)
    assert entry is not None and entry.type == USER_PROCESS
    assert entry.user == user.name
    assert entry.pid == child.pid
    assert entry.id == line[-4:]
    who = subprocess.run(["who"], capture_output=True, text=True).stdout
    assert re.search(rf"^{user.name}\s+{re.escape(line)}\s", who, re.M), who

    child.send(finish)
    read_until_eof(child)
    assert exit_status(child) == status
    entry = utmp_entry(line, pid=child.pid)
    assert entry.type == DEAD_PROCESS
    assert entry.user == ""
    assert (entry.e_exit, entry.e_termination) == (e_exit, e_termination)


def test_record_names_the_policys_user_and_copies_the_invoking_terminals_entry(
        stage, users, pty_spawn, test_policy, test_io):
    user, other = users.create(), users.create()
    use_plugins(stage, test_policy, test_io,
                command_info_add=["set_utmp=true", f"utmp_user={other.name}"])
    # The command names its terminal and kelo's pid (its parent is the monitor).
    inner_script = "tty; echo kelo=$(ps -o ppid= -p $PPID); read x"
    child = pty_spawn(user, ["/bin/sh", "-c", f"tty; read go; {stage.kelo} /bin/sh -c '{inner_script}'"],
                      encoding=None)
    child.expect(rb"/dev/(pts/\d+)\r\n")
    outer = child.match.group(1).decode()
    offset = add_utmp_entry(outer, outer[-4:], user.name, "client.example.org", pid=1)
    try:
        child.send(b"\r")
        child.expect(rb"/dev/(pts/\d+)\r\nkelo= *(\d+)\r\n")
        inner, kelo_pid = child.match.group(1).decode(), int(child.match.group(2))
        entry = utmp_entry(inner, pid=kelo_pid)
        assert entry.type == USER_PROCESS
        assert entry.user == other.name
        assert entry.host == "client.example.org"
        # The invoking terminal's own record is left as it was.
        assert any(e.line == outer and e.type == USER_PROCESS and e.user == user.name
                   for e in utmp_entries())
        child.send(b"\r")
        read_until_eof(child)
        assert exit_status(child) == 0
        assert utmp_entry(inner, pid=kelo_pid).type == DEAD_PROCESS
    finally:
        end_utmp_entry(offset)


def test_no_record_unless_the_policy_asks(stage, user, pty_spawn, test_policy, test_io):
    use_plugins(stage, test_policy, test_io)
    child, line = start(pty_spawn, user, stage.kelo, "read x")
    before = utmp_entry(line)
    assert before is None or before.type != USER_PROCESS
    child.send(b"\r")
    read_until_eof(child)
    assert exit_status(child) == 0
    assert utmp_entry(line) == before


def test_no_terminal_means_no_pseudo_terminal_and_no_record(stage, user, run_as, test_policy,
                                                            test_io):
    use_plugins(stage, test_policy, test_io, command_info_add=["set_utmp=true"])
    proc = run_as(user, [stage.kelo, "/bin/sh", "-c", "tty"])
    assert proc.stdout == "not a tty\n", proc.stdout
    assert not [e for e in utmp_entries() if e.user == user.name]
