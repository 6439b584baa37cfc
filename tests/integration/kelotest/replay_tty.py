"""keloreplay in a real terminal (tmux): each replay runs under a small
wrapper that records the terminal's attributes and standard input's flags
before and after keloreplay, and how keloreplay ended.
"""

from __future__ import annotations

import os
import time
from pathlib import Path

import pytest

from .sessions import Session, write_session

WRAPPER = r'''
import fcntl, os, signal, subprocess, sys, termios
signal.signal(signal.SIGINT, signal.SIG_IGN)
before = termios.tcgetattr(0)
start = os.times().elapsed
rc = subprocess.call(sys.argv[2:])
took = os.times().elapsed - start
after = termios.tcgetattr(0)
nonblock = fcntl.fcntl(0, fcntl.F_GETFL) & os.O_NONBLOCK
with open(sys.argv[1], "w") as f:
    f.write(f"rc={rc} restored={before == after} nonblock={nonblock} took={took:.2f}\n")
print("WRAPPER DONE")
'''


class Replay:
    def __init__(self, tmux, user, keloreplay: Path, root: Path, session: Session, args=(),
                 prepare=None):
        self.dir = root
        written = write_session(root / "sessions", "00/00/01", session)
        if prepare is not None:
            prepare(written)
        (root / "wrapper.py").write_text(WRAPPER)
        self.result = root / "out" / "result"
        self.tmux = tmux(user, ["python3", str(root / "wrapper.py"), str(self.result),
                                str(keloreplay), "-d", str(root / "sessions"), *args, "000001"])

    def wait_for(self, text: str, timeout: float = 10) -> str:
        return self.tmux.wait_for(text, timeout=timeout)

    def wait_until_still(self, gap: float, timeout: float = 10) -> str:
        """The screen once it has not changed for GAP seconds, which a replay
        writing a line every less than GAP seconds only shows when paused."""
        deadline = time.monotonic() + timeout
        screen, since = self.tmux.capture(), time.monotonic()
        while True:
            time.sleep(0.05)
            now = self.tmux.capture()
            if now != screen:
                screen, since = now, time.monotonic()
            elif time.monotonic() - since >= gap:
                return screen
            if time.monotonic() > deadline:
                raise TimeoutError(f"the screen kept changing for {timeout}s:\n{screen}")

    def outcome(self, timeout: float = 30) -> dict[str, str]:
        self.tmux.wait_for("WRAPPER DONE", timeout=timeout)
        words = self.result.read_text().split()
        return dict(w.split("=", 1) for w in words)


@pytest.fixture
def replay_in_tmux(tmux, user, stage_paths, shared_tmp):
    out = shared_tmp / "out"
    out.mkdir()
    os.chown(out, user.uid, user.gid)

    def start(session: Session, *args, prepare=None) -> Replay:
        """Replays SESSION; PREPARE(directory), if given, changes it first."""
        return Replay(tmux, user, stage_paths.keloreplay, shared_tmp, session, args, prepare)
    return start
