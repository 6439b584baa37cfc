"""Shared pieces of the job-control tests: an interactive bash at a known
prompt on a real terminal, bash's report of a stopped job, and the states
of the processes of a job, polled rather than waited for.
"""

from __future__ import annotations

import re
import time
from pathlib import Path

# bash's job report, then its next prompt (after any terminal mode sequences).
STOPPED = re.compile(r"Stopped[^\n]*\n[^\n]*READY\$ ")


def interactive_shell(stage, user, pty_spawn):
    """An interactive bash of USER at the prompt "READY$ ", with $KELO the staged kelo."""
    sh = pty_spawn(user, ["/bin/bash", "--norc", "--noprofile", "-i"],
                   env={"PS1": "READY$ ", "KELO": str(stage.kelo)})
    sh.expect_exact("READY$ ")
    return sh


def proc_state(pid: int) -> str:
    """The one-letter state of PID ("T" when stopped)."""
    stat = Path(f"/proc/{pid}/stat").read_text()
    return stat[stat.rindex(")") + 2]


def children_of(pid: int) -> list[int]:
    found = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                stat = (entry / "stat").read_text()
            except OSError:
                continue
            if int(stat[stat.rindex(")") + 2:].split()[1]) == pid:
                found.append(int(entry.name))
    return found


def wait_state(pid: int, want: str, timeout: float = 10) -> None:
    deadline = time.monotonic() + timeout
    while proc_state(pid) != want:
        if time.monotonic() > deadline:
            raise AssertionError(f"process {pid} is {proc_state(pid)}, not {want}")
        time.sleep(0.02)


def kelo_of(sh_pid: int, timeout: float = 10) -> int:
    """kelo, the shell's child."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        kelos = children_of(sh_pid)
        if kelos:
            return kelos[0]
        time.sleep(0.02)
    raise TimeoutError("kelo did not start")


def kelo_pid_and_command(sh_pid: int, timeout: float = 10) -> tuple[int, int]:
    """kelo (the shell's child) and the command (kelo's child)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for kelo in children_of(sh_pid):
            commands = children_of(kelo)
            if commands:
                return kelo, commands[0]
        time.sleep(0.02)
    raise TimeoutError("kelo and its command did not start")
