"""Starting the installed programs as a hostile caller would: as a test user,
with a process state the caller arranged after dropping to its own ids
(descriptors, signal dispositions and mask, limits, environment).
"""

from __future__ import annotations

import os
import subprocess
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from dataclasses import dataclass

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


@dataclass(frozen=True)
class Lane:
    """A processor a busy loop holds, and the words that run a program on it
    behind the loop."""
    cpu: int
    prefix: tuple[str, ...]


@contextmanager
def crawling(count: int = 1, nice: int = 10) -> Iterator[list[Lane]]:
    """COUNT lanes (fewer on a machine with fewer processors), each a busy
    loop on a processor of its own: a program run in a lane at NICE gets
    short turns with long waits between them, so that a watcher on another
    processor often finds it paused in the middle of a step, and has time
    to act before it goes on. The processors are picked from one that
    depends on the process id, so that modules running side by side mostly
    crawl on different ones."""
    cpus = sorted(os.sched_getaffinity(0))
    first = os.getpid() % len(cpus)
    chosen = [cpus[(first + i) % len(cpus)] for i in range(max(1, min(count, len(cpus) - 1)))]
    hogs = []
    try:
        for cpu in chosen:
            hog = subprocess.Popen(["taskset", "-c", str(cpu), "/usr/bin/python3", "-c",
                                    "print(flush=True)\nwhile True: pass"],
                                   stdout=subprocess.PIPE)
            hogs.append(hog)
            hog.stdout.readline()
        yield [Lane(cpu, ("taskset", "-c", str(cpu), "nice", "-n", str(nice))) for cpu in chosen]
    finally:
        for hog in hogs:
            hog.kill()
            hog.wait()


def beside(lanes: Sequence[Lane]) -> tuple[str, ...]:
    """The words that run a program on any processor but the lanes'."""
    rest = sorted(os.sched_getaffinity(0) - {lane.cpu for lane in lanes})
    return ("taskset", "-c", ",".join(map(str, rest))) if rest else ()
