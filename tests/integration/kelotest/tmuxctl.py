"""A private tmux server per test, run by the test user itself.

The server's socket lives in a directory only that user (and root) can
enter; every tmux command is run as the user, so the panes' terminals are the
user's own, as in a real login.  The session has a fixed size, no status line
and keeps a dead pane on screen so that its last output can still be read
(tmux then adds a line "Pane is dead (status N, ...)" at the bottom).
"""

from __future__ import annotations

import os
import re
import shlex
import shutil
import subprocess
import tempfile
import time
from collections.abc import Mapping
from pathlib import Path

from .run import clean_env
from .users import User

CONFIG = """\
set -g status off
set -g remain-on-exit on
set -g history-limit 10000
set -g escape-time 0
set -g default-terminal screen
"""


class TmuxSession:
    def __init__(self, user: User | None, command: str | list[str], *, width: int = 80,
                 height: int = 24, env: Mapping[str, str] | None = None,
                 cwd: str | os.PathLike | None = None):
        self.user = user
        self.dir = Path(tempfile.mkdtemp(prefix="kelo-tmux-"))
        if user is not None:
            os.chown(self.dir, user.uid, user.gid)
        os.chmod(self.dir, 0o700)
        self.socket = self.dir / "socket"
        conf = self.dir / "tmux.conf"
        conf.write_text(CONFIG)
        if user is not None:
            os.chown(conf, user.uid, user.gid)
        self._env = clean_env(user, {"TERM": "xterm", **(env or {})})
        self._env.pop("TMUX", None)
        self._cwd = str(cwd) if cwd is not None else (str(user.home) if user else "/")
        if isinstance(command, (list, tuple)):
            command = shlex.join(str(c) for c in command)
        self.tmux("-f", str(conf), "new-session", "-d", "-s", "test", "-x", str(width),
                  "-y", str(height), command)

    def tmux(self, *args: str, check: bool = True) -> subprocess.CompletedProcess:
        kw = {}
        if self.user is not None:
            kw = {"user": self.user.uid, "group": self.user.gid,
                  "extra_groups": list(self.user.all_gids)}
        proc = subprocess.run(["tmux", "-S", str(self.socket), *args], env=self._env,
                              cwd=self._cwd, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=30, **kw)
        if check and proc.returncode != 0:
            raise RuntimeError(f"tmux {' '.join(args)}: {proc.stderr.strip()}")
        return proc

    def send_keys(self, *keys: str) -> None:
        """Keys in tmux's names ("Enter", "C-c", "C-z") or plain words."""
        self.tmux("send-keys", "-t", "test", *keys)

    def send_text(self, text: str) -> None:
        """TEXT typed literally, key by key."""
        self.tmux("send-keys", "-t", "test", "-l", text)

    def type_line(self, text: str) -> None:
        self.send_text(text)
        self.send_keys("Enter")

    def capture(self) -> str:
        """The visible screen, one line per row, trailing blanks removed."""
        return self.tmux("capture-pane", "-p", "-t", "test").stdout

    def lines(self) -> list[str]:
        return self.capture().splitlines()

    def wait_for(self, pattern: str | re.Pattern, timeout: float = 10) -> str:
        """Wait until PATTERN (text or compiled regex) is on the screen; returns the screen."""
        deadline = time.monotonic() + timeout
        screen = ""
        while True:
            screen = self.capture()
            if (pattern.search(screen) if isinstance(pattern, re.Pattern)
                    else pattern in screen):
                return screen
            if time.monotonic() > deadline:
                raise TimeoutError(f"{pattern!r} did not appear within {timeout}s; "
                                   f"screen:\n{screen}")
            time.sleep(0.05)

    def _format(self, fmt: str) -> str:
        return self.tmux("display-message", "-p", "-t", "test", fmt).stdout.strip()

    def pane_pid(self) -> int:
        return int(self._format("#{pane_pid}"))

    def pane_tty(self) -> str:
        """The path of the terminal the pane's program runs on."""
        return self._format("#{pane_tty}")

    def is_dead(self) -> bool:
        return self._format("#{pane_dead}") == "1"

    def exit_status(self, timeout: float = 30) -> int:
        """Wait for the pane's program to end: its exit status, or minus the killing signal."""
        deadline = time.monotonic() + timeout
        while True:
            # tmux marks the pane dead at the end of its output, and learns the
            # status only once it has reaped the process.
            dead, status, signo = self._format(
                "#{pane_dead}|#{pane_dead_status}|#{pane_dead_signal}").split("|")
            if dead == "1" and status:
                return int(status)
            if dead == "1" and signo:
                return -int(signo)
            if dead == "1":
                self._reap()
            if time.monotonic() > deadline:
                raise TimeoutError(f"pane has not ended; screen:\n{self.capture()}")
            time.sleep(0.05)

    def _reap(self) -> None:
        """Make the server collect its exited children.

        tmux 3.3a now and then misses the SIGCHLD of a pane's program and
        leaves it a zombie, its pane dead but without a status, until some
        other child of the server exits: a job it runs is such a child, and
        the server then reaps every child that has ended.
        """
        self.tmux("run-shell", "true", check=False)

    def resize(self, width: int, height: int) -> None:
        self.tmux("resize-window", "-t", "test", "-x", str(width), "-y", str(height))

    def kill(self) -> None:
        if self.socket.exists():
            self.tmux("kill-server", check=False)
        shutil.rmtree(self.dir, ignore_errors=True)


class TmuxSessions:
    """Fixture object: tmux(user, command) starts a session; all die at teardown."""

    def __init__(self) -> None:
        self._sessions: list[TmuxSession] = []

    def __call__(self, user: User | None, command: str | list[str], **kw) -> TmuxSession:
        session = TmuxSession(user, command, **kw)
        self._sessions.append(session)
        return session

    def cleanup(self) -> None:
        for s in self._sessions:
            s.kill()
        self._sessions.clear()
