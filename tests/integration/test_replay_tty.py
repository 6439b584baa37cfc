"""keloreplay in a real terminal (tmux), driven from the keyboard: space
pauses and any key resumes, "<" and ">" halve and double the speed, Ctrl-C
restores the terminal and ends the replay by SIGINT.

Each session runs under a small wrapper (kelotest/replay_tty.py) that
records the terminal's attributes and standard input's flags before and
after keloreplay, and how keloreplay ended.
"""

from __future__ import annotations

import time

from kelotest.replay_tty import replay_in_tmux  # noqa: F401
from kelotest.sessions import TTYOUT, Chunk, Session


def lines(n: int, delay: float, first: float = 0.0) -> Session:
    return Session(chunks=[Chunk(TTYOUT, first if i == 0 else delay, f"line{i}\r\n".encode())
                           for i in range(n)])


def test_plays_to_the_end_and_restores_the_terminal(replay_in_tmux):
    r = replay_in_tmux(lines(3, 0.1))
    r.wait_for("line2")
    result = r.outcome()
    assert result == {**result, "rc": "0", "restored": "True", "nonblock": "0"}


def test_space_pauses_and_any_key_resumes(replay_in_tmux):
    r = replay_in_tmux(lines(8, 0.3))
    r.wait_for("line1")
    r.tmux.send_keys("Space")
    # Paused: no new line for longer than two pauses (the replay may have been
    # about to write one more), and then none for another second.
    screen = r.wait_until_still(0.7)
    time.sleep(1.0)
    assert r.tmux.capture() == screen, "output went on while paused"
    assert "line7" not in screen
    r.tmux.send_text("x")
    r.wait_for("line7")
    screen = r.tmux.capture()
    assert "x" not in screen.replace("Replaying", "")  # keys are not echoed
    result = r.outcome()
    assert (result["rc"], result["restored"], result["nonblock"]) == ("0", "True", "0")
    # Seven pauses of 0.3 s, and paused at least from 0.3 s after the last line
    # before the pause (or another would have come) until the key.
    assert float(result["took"]) >= 2.1 + 0.7 - 0.3 + 1.0


def test_greater_doubles_the_speed(replay_in_tmux):
    # 6 s recorded; three doublings after the first line leave 5 s / 8
    r = replay_in_tmux(lines(6, 1.2))
    r.wait_for("line0")
    r.tmux.send_text(">>>")
    result = r.outcome()
    assert result["rc"] == "0"
    assert 0.7 <= float(result["took"]) < 2.5, result


def test_less_halves_the_speed(replay_in_tmux):
    # 0.6 s recorded after the first line; two halvings make it 2.4 s
    r = replay_in_tmux(lines(4, 0.2, first=0.3))
    r.tmux.send_text("<<")
    result = r.outcome()
    assert result["rc"] == "0"
    assert float(result["took"]) >= 2.4, result


def test_greater_while_paused_only_resumes(replay_in_tmux):
    r = replay_in_tmux(lines(5, 0.5))
    r.wait_for("line0")
    r.tmux.send_keys("Space")
    r.wait_until_still(1.1)
    r.tmux.send_text(">")
    t = time.monotonic()
    result = r.outcome()
    # at speed 1 the remaining four pauses of 0.5 s stay what they are
    assert result["rc"] == "0"
    assert time.monotonic() - t >= 1.6


def test_ctrl_c_restores_the_terminal_and_ends_by_sigint(replay_in_tmux):
    r = replay_in_tmux(lines(4, 5.0))
    r.wait_for("line0")
    r.tmux.send_keys("C-c")
    result = r.outcome(timeout=10)
    assert (result["rc"], result["restored"], result["nonblock"]) == ("-2", "True", "0")
    assert float(result["took"]) < 5


def test_ctrl_c_while_paused(replay_in_tmux):
    r = replay_in_tmux(lines(4, 0.5))
    r.wait_for("line0")
    r.tmux.send_keys("Space")
    r.wait_until_still(1.1)
    r.tmux.send_keys("C-c")
    result = r.outcome(timeout=10)
    assert (result["rc"], result["restored"], result["nonblock"]) == ("-2", "True", "0")


def test_ctrl_z_is_ignored(replay_in_tmux):
    r = replay_in_tmux(lines(3, 0.4))
    r.wait_for("line0")
    r.tmux.send_keys("C-z")
    r.wait_for("line2")
    result = r.outcome()
    assert (result["rc"], result["restored"]) == ("0", "True")
