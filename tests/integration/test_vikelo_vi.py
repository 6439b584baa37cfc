"""vikelo as an administrator uses it: in a real terminal (tmux) with the
real vi that the default "editor" names, typing at it key by key.
"""

from __future__ import annotations

import os
import re
import shlex
import tempfile
from pathlib import Path

import pytest

from kelotest.vikelo import file_state, write_policy


@pytest.fixture
def vi_session(stage, tmux, default_policy):
    """Starts vikelo on the default policy in tmux as root, with an empty home for vi."""
    home = Path(tempfile.mkdtemp(prefix="vikelo-home-"))

    def start(args: str = ""):
        command = f"{shlex.quote(str(stage.vikelo))} {args}"
        # Wide enough for vikelo's messages on one line, whatever the stage's path.
        s = tmux(None, command, env={"HOME": str(home), "TERM": "xterm"},
                 cwd=str(default_policy.parent), width=240)
        # What the program writes as it ends, which tmux may not show once the pane is dead.
        s.log = home / "pane.log"
        s.tmux("pipe-pane", "-t", "test", "-o", f"cat >> {shlex.quote(str(s.log))}")
        return s
    yield start
    for p in home.iterdir():
        p.unlink()
    home.rmdir()


def wait_for_vi(session, path: Path) -> None:
    """Until vi shows the copy's name and size (the name may be cut at the left)."""
    session.wait_for(re.compile(re.escape(f'{path.name}.tmp"') + r" \d+L"))


def test_a_rule_added_in_vi_is_installed(vi_session, default_policy):
    old = "root ALL = ALL\n"
    write_policy(default_policy, old, mode=0o600)
    s = vi_session()
    wait_for_vi(s, default_policy)
    s.send_text("Goalice ALL = /bin/ls")
    s.send_keys("Escape")
    s.type_line(":wq")
    assert s.exit_status() == 0
    assert file_state(default_policy) == ((old + "alice ALL = /bin/ls\n").encode(), 0o440, 0, 0)
    assert not Path(f"{default_policy}.tmp").exists()


def test_edit_again_puts_vi_on_the_line_of_the_error(vi_session, default_policy):
    old = "root ALL = ALL\nbob ALL = /bin/id\n"
    write_policy(default_policy, old)
    s = vi_session()
    wait_for_vi(s, default_policy)
    s.send_text("1GoALL ALL ALL")
    s.send_keys("Escape")
    s.type_line(":wq")
    screen = s.wait_for("What now?")
    assert f">>> {default_policy}: syntax error near line 2 <<<" in screen
    s.type_line("e")
    wait_for_vi(s, default_policy)
    # Vi reports the line it stands on.
    s.type_line(":.=")
    s.wait_for(re.compile(r"^2 +2,1 ", re.M))
    s.send_text("dd")
    s.type_line(":wq")
    assert s.exit_status() == 0
    assert file_state(default_policy) == (old.encode(), 0o440, 0, 0)


def test_quitting_vi_without_saving_changes_nothing(vi_session, default_policy):
    write_policy(default_policy, "root ALL = ALL\n")
    before = os.stat(default_policy)
    s = vi_session()
    wait_for_vi(s, default_policy)
    s.send_text("ddiguest ALL = ALL")
    s.send_keys("Escape")
    s.type_line(":q!")
    assert s.exit_status() == 0
    assert f"vikelo: {default_policy}.tmp unchanged\n" in s.log.read_text(errors="replace")
    after = os.stat(default_policy)
    assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)
    assert not Path(f"{default_policy}.tmp").exists()


def test_emptying_the_file_in_vi_is_refused(vi_session, default_policy):
    old = "root ALL = ALL\n"
    write_policy(default_policy, old)
    s = vi_session()
    wait_for_vi(s, default_policy)
    s.type_line(":%d")
    s.type_line(":wq")
    assert s.exit_status() == 0
    assert "zero length temporary file" in s.log.read_text(errors="replace")
    assert default_policy.read_text() == old


def test_ctrl_c_in_vi_does_not_end_vikelo(vi_session, default_policy):
    old = "root ALL = ALL\n"
    write_policy(default_policy, old)
    s = vi_session()
    wait_for_vi(s, default_policy)
    s.send_text("Go")
    s.send_keys("C-c")  # leaves insert mode in vi; the keyboard's signal is vi's
    s.send_text("obob ALL = ALL")
    s.send_keys("Escape")
    s.type_line(":wq")
    assert s.exit_status() == 0
    assert default_policy.read_text() == old + "\nbob ALL = ALL\n"
