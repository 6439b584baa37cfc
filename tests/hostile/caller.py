"""Starting the installed programs as a hostile caller would: as a test user,
with a process state the caller arranged after dropping to its own ids
(descriptors, signal dispositions and mask, limits, environment).
"""

from __future__ import annotations

import subprocess
from collections.abc import Callable, Sequence

from kelotest.run import popen_as


def run_hostile(user, argv: Sequence, preexec: Callable[[], None] | None = None,
                timeout: float = 30, **kw) -> subprocess.CompletedProcess:
    """popen_as with nothing on standard input and the output captured as text."""
    kw.setdefault("stdin", subprocess.DEVNULL)
    kw.setdefault("stdout", subprocess.PIPE)
    kw.setdefault("stderr", subprocess.PIPE)
    p = popen_as(user, argv, preexec, text=True, errors="surrogateescape", **kw)
    try:
        out, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
        raise AssertionError(f"{argv[0]} did not end within {timeout}s: {out!r} {err!r}")
    return subprocess.CompletedProcess(p.args, p.returncode, out, err)


def proc_status(pid: int, key: str) -> str:
    """A field of /proc/PID/status (SigIgn, SigBlk, State, ...)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            if name == key:
                return value.strip()
    raise KeyError(key)
