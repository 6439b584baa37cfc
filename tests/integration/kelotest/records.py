"""The log format of the recording test plugins (see tests/plugins/testlib.h).

One line per call: the entry name, then TAB-separated fields.  "name=value"
is a string, "name!" a null string, "name#=N" starts a vector of the next N
"name=" fields, "name#!" is a null vector.  Values use the escapes \\\\ \\t
\\n \\r \\xHH.
"""

from __future__ import annotations

import re
from dataclasses import dataclass, field
from pathlib import Path

_ESCAPE = re.compile(rb"\\(x[0-9a-fA-F]{2}|.)", re.S)
_SIMPLE = {b"n": b"\n", b"t": b"\t", b"r": b"\r", b"\\": b"\\"}


def unescape(text: str) -> str:
    """The value of an escaped field; bytes that are not UTF-8 become surrogates."""
    def one(m: re.Match) -> bytes:
        e = m.group(1)
        if e[:1] == b"x" and len(e) == 3:
            return bytes([int(e[1:], 16)])
        return _SIMPLE.get(e, e)
    raw = _ESCAPE.sub(one, text.encode("utf-8", "surrogateescape"))
    return raw.decode("utf-8", "surrogateescape")


def escape(text: str | bytes) -> str:
    """The control-file form of a value: every byte survives, one line."""
    if isinstance(text, str):
        text = text.encode("utf-8", "surrogateescape")
    out = []
    for b in text:
        c = chr(b)
        if c == "\\":
            out.append("\\\\")
        elif c == "\n":
            out.append("\\n")
        elif c == "\t":
            out.append("\\t")
        elif c == "\r":
            out.append("\\r")
        elif b < 0x20 or b >= 0x7f:
            out.append(f"\\x{b:02x}")
        else:
            out.append(c)
    return "".join(out)


@dataclass
class Record:
    """One call: .entry and its fields; vectors are lists, null is None."""

    entry: str
    fields: dict[str, object] = field(default_factory=dict)

    def __getitem__(self, name: str):
        return self.fields[name]

    def get(self, name: str, default=None):
        return self.fields.get(name, default)

    def __contains__(self, name: str) -> bool:
        return name in self.fields

    def int(self, name: str) -> int:
        return int(self.fields[name])  # type: ignore[arg-type]

    def vector_dict(self, name: str) -> dict[str, str]:
        """A key=value vector as a dict (first occurrence of a key wins)."""
        out: dict[str, str] = {}
        for item in self.fields.get(name) or []:
            key, _, value = item.partition("=")
            out.setdefault(key, value)
        return out


def parse_line(line: str) -> Record:
    parts = line.rstrip("\n").split("\t")
    rec = Record(parts[0])
    i = 1
    while i < len(parts):
        part = parts[i]
        i += 1
        if part.endswith("#!"):
            rec.fields[part[:-2]] = None
        elif "#=" in part and "=" not in part.split("#=", 1)[0]:
            name, count = part.split("#=", 1)
            items = []
            for _ in range(int(count)):
                item = parts[i]
                i += 1
                if item.endswith("!") and "=" not in item:
                    items.append(None)
                else:
                    items.append(unescape(item.split("=", 1)[1]))
            rec.fields[name] = items
        elif "=" in part:
            name, value = part.split("=", 1)
            rec.fields[name] = unescape(value)
        elif part.endswith("!"):
            rec.fields[part[:-1]] = None
    return rec


def read_records(path: Path) -> list[Record]:
    try:
        text = Path(path).read_text(encoding="utf-8", errors="surrogateescape")
    except FileNotFoundError:
        return []
    return [parse_line(line) for line in text.splitlines() if line]


def write_control(path: Path, lines: list[tuple[str, str]]) -> None:
    """Write a control file root-owned 0644 (the plugins refuse anything else)."""
    import os
    import tempfile
    path.parent.mkdir(parents=True, exist_ok=True)
    fd, tmp = tempfile.mkstemp(dir=path.parent, prefix=f".{path.name}.")
    with os.fdopen(fd, "w") as f:
        for key, value in lines:
            f.write(f"{key}={escape(value)}\n")
    os.chown(tmp, 0, 0)
    os.chmod(tmp, 0o644)
    os.replace(tmp, path)
