"""Recorded sessions written by hand, in the layout keloreplay reads.

A session directory holds the five streams (stdin, stdout, stderr, ttyin,
ttyout), the "timing" file (one record per chunk: stream index, delay in
seconds with a decimal point, byte count) and the three-line "log" file.
Streams and timing may each be plain or gzip-compressed.
"""

from __future__ import annotations

import gzip
import os
from dataclasses import dataclass, field
from pathlib import Path

import pytest

from .run import run_as

STREAMS = ("stdin", "stdout", "stderr", "ttyin", "ttyout")
STDIN, STDOUT, STDERR, TTYIN, TTYOUT, TIMING = range(6)


@dataclass
class Chunk:
    index: int
    delay: float
    data: bytes


@dataclass
class Session:
    """What to write; every field has a plain default."""

    chunks: list[Chunk] = field(default_factory=list)
    start: int = 1300000000
    user: str = "alice"
    runas_user: str = "root"
    runas_group: str = ""
    tty: str = "/dev/pts/1"
    cwd: str = "/home/alice"
    command: str = "/bin/echo hello"
    gzip_streams: bool = False
    gzip_timing: bool = False

    def log_text(self) -> str:
        return (f"{self.start}:{self.user}:{self.runas_user}:{self.runas_group}:{self.tty}\n"
                f"{self.cwd}\n{self.command}\n")

    def timing_text(self) -> str:
        return "".join(f"{c.index} {c.delay:.6f} {len(c.data)}\n" for c in self.chunks)

    def stream(self, index: int) -> bytes:
        return b"".join(c.data for c in self.chunks if c.index == index)

    def output(self, indexes=(STDOUT, STDERR, TTYOUT)) -> bytes:
        """The bytes a replay with these streams writes, in order."""
        return b"".join(c.data for c in self.chunks if c.index in indexes)

    def total_delay(self) -> float:
        return sum(c.delay for c in self.chunks)


def _write(path: Path, data: bytes, compress: bool) -> None:
    path.write_bytes(gzip.compress(data) if compress else data)


def write_session(root: Path, rel: str, s: Session) -> Path:
    """Write S into root/rel (made, with its parents); returns the directory."""
    d = Path(root) / rel
    d.mkdir(parents=True, exist_ok=True)
    for i, name in enumerate(STREAMS):
        _write(d / name, s.stream(i), s.gzip_streams)
    _write(d / "timing", s.timing_text().encode(), s.gzip_timing)
    # Text that is not UTF-8 (kept as surrogates) is written as the bytes it was.
    (d / "log").write_bytes(s.log_text().encode("utf-8", "surrogateescape"))
    for p in [d, *d.iterdir()]:
        os.chmod(p, 0o755 if p.is_dir() else 0o644)
    return d


def short_id_path(sid: str) -> str:
    """The directory of a six-character identifier: 00A1b2 -> 00/A1/b2."""
    assert len(sid) == 6
    return f"{sid[0:2]}/{sid[2:4]}/{sid[4:6]}"


@pytest.fixture
def sessions(shared_tmp):
    d = shared_tmp / "sessions"
    d.mkdir()
    os.chmod(d, 0o755)
    return d


@pytest.fixture
def replay(stage_paths, user, sessions):
    """replay(*args) -> CompletedProcess (bytes) of keloreplay -d SESSIONS args as USER."""
    def run(*args, env=None, timeout=60, directory=None):
        d = sessions if directory is None else directory
        return run_as(user, [stage_paths.keloreplay, "-d", d, *args], env=env, timeout=timeout,
                      text=False)
    return run
