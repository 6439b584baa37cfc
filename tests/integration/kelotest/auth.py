"""Authentication under the keloers policy as the tests drive it: a caller
with a real password, bash in a tmux pane of the caller's, the policy file
with a log file, and the time-stamp records the policy keeps. Test modules
import the fixtures they use from here.
"""

from __future__ import annotations

import re
import shutil
import struct
from pathlib import Path

import pytest

PW = "c0rrect horse"
# Offsets in a time-stamp record: version, size, kind, flags, uid, auth_uid,
# tty, sid, reserved, sid_start, boot id, seconds, nanoseconds.
RECORD = struct.Struct("=HHHHIIQiIQ16sqq")



class Shell:
    """bash in a tmux pane of the caller's: each step clears the screen, runs a
    command line and prints its exit status under a step number."""

    def __init__(self, tmux, user, stage, env=None):
        self.t = tmux(user, "/bin/bash --norc --noprofile", width=160, height=40,
                      env={"PS1": "$ ", "KELO": str(stage.kelo), **(env or {})})
        self.t.wait_for("$")
        self.n = 0

    def start(self, command: str) -> None:
        self.n += 1
        # The status line is spelt apart so that the typed line never matches it.
        self.t.type_line(f"clear; {command}; echo \"[rc=$?]\" '#'{self.n}")

    def finish(self, timeout: float = 30) -> tuple[int, str]:
        pattern = re.compile(rf"\[rc=(\d+)\] #{self.n}\b")
        screen = self.t.wait_for(pattern, timeout)
        return int(pattern.search(screen).group(1)), screen

    def answer(self, prompt: str, text: str, timeout: float = 10) -> None:
        """Waits for the prompt's n-th appearance in this step, then types text."""
        self.t.wait_for(prompt, timeout)
        self.t.type_line(text)

    def run(self, command: str, password: str | None = None, prompt: str = "Password:",
            timeout: float = 30) -> tuple[int, str]:
        self.start(command)
        if password is not None:
            self.answer(prompt, password)
        return self.finish(timeout)


@pytest.fixture
def caller(users, stage):
    u = users.create(password=PW)
    yield u
    shutil.rmtree(stage.vardir / u.name, ignore_errors=True)


@pytest.fixture
def logfile(shared_tmp):
    return shared_tmp / "kelo.log"


@pytest.fixture
def policy(keloers, caller, logfile):
    """policy(defaults, rules=None): the policy file, kelo with no kelo.conf."""
    def write(defaults: str = "", rules: str | None = None) -> None:
        extra = f", {defaults}" if defaults else ""
        keloers.write(f"Defaults logfile={logfile}, !lecture{extra}\n" +
                      (rules if rules is not None else f"{caller.name} ALL = (ALL) ALL\n"))
        keloers.alone()
    write()
    return write


def record_file(stage, user) -> Path:
    files = [p for p in (stage.vardir / user.name).iterdir()
             if p.name.startswith(("tty-", "session-", "global")) and not p.name.endswith(".new")]
    assert len(files) == 1, files
    return files[0]
