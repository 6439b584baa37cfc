"""Sessions the I/O plugin recorded, read back as keloreplay would.

Streams and the timing file are decoded whether they are plain or gzip, and
a gzip stream cut short (a session killed by SIGKILL, a full disk) is read
as far as it decodes.
"""

from __future__ import annotations

import shutil
import zlib
from dataclasses import dataclass
from pathlib import Path

STREAMS = ("stdin", "stdout", "stderr", "ttyin", "ttyout")
FILES = (*STREAMS, "timing")
GZIP_MAGIC = b"\x1f\x8b"


def decode(data: bytes) -> bytes:
    """DATA itself, or what its gzip members decode to, as far as they go."""
    if not data.startswith(GZIP_MAGIC):
        return data
    out = bytearray()
    view = memoryview(data)
    pos = 0
    # A timing file holds a member per chunk: walk them by offset, never copying the rest.
    while pos < len(data):
        d = zlib.decompressobj(wbits=31)
        # Piece by piece, so that what comes before a damaged or missing tail is kept.
        while pos < len(data) and not d.eof:
            piece = view[pos:pos + 512]
            try:
                out += d.decompress(piece)
            except zlib.error:
                return bytes(out)
            pos += len(piece) - len(d.unused_data)
        if not d.eof:
            break
    return bytes(out)


@dataclass
class Record:
    index: int
    delay: float
    count: int


@dataclass
class Recorded:
    """One session directory."""

    path: Path

    def raw(self, name: str) -> bytes:
        return (self.path / name).read_bytes()

    def stream(self, name: str) -> bytes:
        return decode(self.raw(name))

    def compressed(self, name: str) -> bool:
        return self.raw(name).startswith(GZIP_MAGIC)

    def log_lines(self) -> list[str]:
        return (self.path / "log").read_text(errors="surrogateescape").splitlines()

    def timing(self) -> list[Record]:
        out = []
        for line in self.stream("timing").decode().splitlines():
            index, delay, count = line.split()
            out.append(Record(int(index), float(delay), int(count)))
        return out

    def everything(self) -> bytes:
        """Every file, decoded: where a secret must not be."""
        return b"".join(self.stream(n) for n in FILES) + self.raw("log")


class IologDir:
    """The fixture object `iolog`: a log directory, emptied before and after the test."""

    def __init__(self, path: Path):
        self.path = Path(path)
        self.clear()

    def clear(self) -> None:
        shutil.rmtree(self.path, ignore_errors=True)

    def sessions(self) -> list[Recorded]:
        """Every session below, in the order of their paths."""
        return [Recorded(p.parent) for p in sorted(self.path.rglob("log")) if p.is_file()]

    def only(self) -> Recorded:
        found = self.sessions()
        assert len(found) == 1, f"sessions: {[str(s.path) for s in found]}"
        return found[0]

    def everything(self) -> bytes:
        return b"".join(s.everything() for s in self.sessions())
