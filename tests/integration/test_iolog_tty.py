"""The whole loop as a person sees it, in tmux: a test user runs a logged
interactive shell through the installed kelo under the keloers policy
(kelo's default plugins, no kelo.conf), types a command, types a password
into a program that turns echo off, runs a full-screen program and resizes
the window; keloreplay -l finds the session, keloreplay plays the screen
back, and the password is nowhere in the log directory.
"""

from __future__ import annotations

import re
import subprocess

import pytest

PASSWORD = "Tr0ub4dor-and-3"
PROMPT = re.compile(r"#$", re.M)
POLICY = """\
Defaults log_input, log_output
{user} ALL = (root) NOPASSWD: /bin/bash
"""


@pytest.fixture
def shell(keloers, user, tmux, iolog_dir, stage):
    keloers.write(POLICY.format(user=user.name))
    keloers.alone()
    t = tmux(user, [str(stage.kelo), "/bin/bash", "--norc", "--noprofile"], width=80, height=24)
    t.wait_for(PROMPT)
    return t


def run_line(t, line: str, expect: str, timeout: float = 10) -> None:
    t.type_line(line)
    t.wait_for(expect, timeout=timeout)


def test_interactive_session_end_to_end(shell, user, iolog_dir, stage, tmux):
    t = shell
    run_line(t, "echo visible-$((6*7))", "visible-42")
    run_line(t, 'read -s -p "Secret: " pw', "Secret: ")
    t.type_line(PASSWORD)
    run_line(t, 'echo; echo "length ${#pw}"', "length 15")
    run_line(t, "less /etc/services", "services")
    t.send_text("q")
    run_line(t, "echo back-from-less", "back-from-less")
    t.resize(100, 30)
    run_line(t, "stty size", "30 100")
    t.type_line("exit")
    assert t.exit_status() == 0

    rec = iolog_dir.only()
    assert rec.path == iolog_dir.path / "00/00/01"
    first, cwd, cmd, *rest = rec.log_lines()
    _, caller, runas, group, tty = first.split(":", 4)
    assert (caller, runas, group) == (user.name, "root", "")
    assert tty.startswith("/dev/pts/")
    assert cmd == "/bin/bash --norc --noprofile"
    assert ("input withheld: keystrokes typed while the terminal did not echo them are not in "
            "ttyin") in rest
    assert rest[-1].startswith("seal 1 ")

    typed = rec.stream("ttyin")
    assert b"echo visible-$((6*7))\r" in typed and b"less /etc/services\rq" in typed
    assert b"stty size\r" in typed and typed.endswith(b"exit\r")
    assert PASSWORD.encode() not in iolog_dir.everything()
    assert b"Tr0ub" not in iolog_dir.everything()
    assert any(r.index == 5 and r.count == 0 for r in rec.timing())

    listing = subprocess.run([str(stage.keloreplay), "-d", str(iolog_dir.path), "-l", "user",
                              user.name], capture_output=True, text=True, check=True)
    assert listing.stdout.endswith(f" ; USER=root ; TSID=000001 ; COMMAND={cmd}\n")

    player = tmux(None, [str(stage.keloreplay), "-d", str(iolog_dir.path), "-m", "0.2", "000001"],
                  width=100, height=30)
    player.wait_for("visible-42")
    player.wait_for("length 15")
    screen = player.wait_for("30 100", timeout=20)
    assert PASSWORD not in screen
    assert player.exit_status() == 0

    check = subprocess.run([str(stage.keloreplay), "-d", str(iolog_dir.path), "-c"],
                           capture_output=True, text=True)
    assert (check.returncode, check.stdout) == (
        0, "1 sealed sessions verified, 0 not sealed, 0 problems\n")
