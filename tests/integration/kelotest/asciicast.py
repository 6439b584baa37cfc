"""asciicast v2 recordings, read strictly by the format's documentation, and
what keloreplay -e should write for a session, worked out independently.

The documented format: newline-delimited JSON in UTF-8; line 1 a header
object with the integer "version" 2, the integer "width" and "height" and
optional fields of fixed types; every later line an event [time, code,
data] with time a number of seconds since the start that never decreases,
code one of "o", "i", "m", "r", and data a string ("COLSxROWS" for "r").

The model decodes each stream with Python's own incremental UTF-8 decoder
(errors="replace": one U+FFFD per maximal ill-formed subpart, a character
split across chunks held back until its last byte), chunk by chunk in the
order of the timing records, each chunk at the sum of the pauses so far.
One adjustment: Python's decoder holds back the first two bytes of an
encoded surrogate at the end of a chunk (an error handler might accept
them), though they can never start a character; keloreplay replaces them
at once, and so does the model.
"""

from __future__ import annotations

import codecs
import json
import re
from dataclasses import dataclass
from decimal import Decimal

HEADER_TYPES = {"version": int, "width": int, "height": int, "timestamp": int,
                "duration": (int, float), "idle_time_limit": (int, float), "command": str,
                "title": str, "env": dict, "theme": dict}
CODES = {"o", "i", "m", "r"}
TTYIN, TTYOUT, TIMING = 3, 4, 5


@dataclass
class Event:
    time: float
    code: str
    data: str


def _no_constants(name: str):
    raise ValueError(f"{name} is not JSON")


def _is_number(v) -> bool:
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def read_cast(data: bytes) -> tuple[dict, list[Event]]:
    """The header and the events of a recording; AssertionError where it breaks the format."""
    text = data.decode("utf-8")  # strict: a recording is UTF-8
    assert text.endswith("\n"), "the last line ends with a newline"
    lines = text[:-1].split("\n")
    parsed = []
    for line in lines:
        # strict=True (the default) refuses raw control characters in strings
        parsed.append(json.loads(line, parse_constant=_no_constants))
    header, *events = parsed
    assert isinstance(header, dict), "line 1 is the header object"
    assert {"version", "width", "height"} <= header.keys()
    for key, value in header.items():
        assert key in HEADER_TYPES, f"unknown header field {key}"
        assert isinstance(value, HEADER_TYPES[key]) and not isinstance(value, bool), key
    assert header["version"] == 2
    assert header["width"] > 0 and header["height"] > 0
    if "env" in header:
        assert all(isinstance(v, str) for v in header["env"].values())

    out, last = [], 0.0
    for n, e in enumerate(events, 2):
        assert isinstance(e, list) and len(e) == 3, f"line {n}: {e!r}"
        t, code, payload = e
        assert _is_number(t) and t >= last, f"line {n}: time {t} after {last}"
        assert code in CODES and isinstance(payload, str), f"line {n}: {e!r}"
        if code == "r":
            assert re.fullmatch(r"[0-9]+x[0-9]+", payload), payload
        last = t
        out.append(Event(float(t), code, payload))
    return header, out


def timing_records(timing: bytes) -> list[tuple[int, int, int]]:
    """(index, delay in nanoseconds, byte count) of each line of a timing file."""
    out = []
    for line in timing.decode().splitlines():
        index, delay, count = line.split()[:3]
        out.append((int(index), int(Decimal(delay) * 10**9), int(count)))
    return out


def expected_events(streams: dict[int, bytes], timing: bytes, *, outputs=(1, 2, 4),
                    speed: float = 1.0, max_wait: float = 0.0) -> list[Event]:
    """What keloreplay -e writes for these streams (by index) and timing file."""
    wanted = {i: "o" for i in outputs}
    if streams.get(TTYIN):
        wanted[TTYIN] = "i"
    decoders = {i: codecs.getincrementaldecoder("utf-8")("replace") for i in wanted}
    offsets = dict.fromkeys(wanted, 0)
    now, out = 0, []
    for index, delay, count in timing_records(timing):
        wait = delay / 1e9 / speed
        if max_wait > 0:
            wait = min(wait, max_wait)
        now += round(wait * 1e9)
        if index not in wanted:
            continue
        chunk = streams[index][offsets[index]:offsets[index] + count]
        offsets[index] += count
        text = decoders[index].decode(chunk)
        held, _ = decoders[index].getstate()
        if held[:1] == b"\xed" and held[1:2] >= b"\xa0":
            text += "\ufffd" * len(held)
            decoders[index].reset()
        if text:
            out.append(Event(now // 1000 / 1e6, wanted[index], text))
    for index in sorted(decoders):
        text = decoders[index].decode(b"", final=True)
        if text:
            out.append(Event(now // 1000 / 1e6, wanted[index], text))
    return out


def merged(events: list[Event]) -> list[tuple[float, str, str]]:
    """Events with neighbours of one time and code joined: a long chunk may come in pieces."""
    out: list[tuple[float, str, str]] = []
    for e in events:
        if out and out[-1][1] == e.code and abs(out[-1][0] - e.time) < 1e-9:
            out[-1] = (out[-1][0], e.code, out[-1][2] + e.data)
        else:
            out.append((e.time, e.code, e.data))
    return out


def assert_same_events(got: list[Event], want: list[Event], tolerance: float = 1e-5) -> None:
    g, w = merged(got), merged(want)
    assert [(c, d) for _, c, d in g] == [(c, d) for _, c, d in w]
    for (gt, _, _), (wt, _, _) in zip(g, w):
        assert abs(gt - wt) <= tolerance, (gt, wt)
