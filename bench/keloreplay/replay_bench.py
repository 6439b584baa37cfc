#!/usr/bin/python3
"""Replay pacing of keloreplay, side by side with util-linux scriptreplay.

One generated session of --chunks chunks (default 10,000) over --recorded
seconds of recorded time (default 120) is written twice, in keloreplay's
layout and in scriptreplay's (typescript with its header line, timing lines
"delay bytes"), and replayed by both at speed 1 and speed 10 with output to
a fresh pseudo-terminal that one reader drains. The figure is replay time
over recorded time (1.00 is perfect; the targets are within 2% at speed 1
and 5% at speed 10); medians over --runs runs.

  python3 bench/keloreplay/replay_bench.py --keloreplay /opt/kelo-replay/usr/local/bin/keloreplay
"""

from __future__ import annotations

import argparse
import os
import random
import statistics
import subprocess
import tempfile
import threading
import time
from pathlib import Path


def make_session(root: Path, chunks: int, recorded: float, seed: int = 1) -> int:
    """Both layouts below ROOT; returns the number of output bytes."""
    rng = random.Random(seed)
    # bursty delays like a terminal session: mostly short, some long pauses
    raw = [rng.expovariate(1.0) ** 2 for _ in range(chunks)]
    scale = recorded / sum(raw)
    delays = [d * scale for d in raw]
    data = []
    for i in range(chunks):
        n = rng.randint(1, 200)
        line = (f"{i:05d} " + "x" * n)[:n]
        data.append((line + "\r\n").encode())

    sess = root / "kelo" / "00" / "00" / "01"
    sess.mkdir(parents=True)
    for name in ("stdin", "stdout", "stderr", "ttyin"):
        (sess / name).write_bytes(b"")
    (sess / "ttyout").write_bytes(b"".join(data))
    (sess / "timing").write_text("".join(f"4 {d:.6f} {len(b)}\n" for d, b in zip(delays, data)))
    (sess / "log").write_text("1300000000:bench:root::/dev/pts/0\n/\n/bin/bench\n")

    (root / "typescript").write_bytes(b"Script started on 2011-03-13 07:06:40+00:00\n" +
                                      b"".join(data))
    (root / "script.timing").write_text("".join(f"{d:.6f} {len(b)}\n"
                                                for d, b in zip(delays, data)))
    return sum(len(b) for b in data)


def on_pty(argv: list[str]) -> tuple[float, int, int]:
    """Wall seconds, exit status and bytes read from the master for ARGV writing to a pty."""
    master, slave = os.openpty()
    got = [0]

    def drain() -> None:
        while True:
            try:
                b = os.read(master, 65536)
            except OSError:
                return
            if not b:
                return
            got[0] += len(b)

    reader = threading.Thread(target=drain, daemon=True)
    reader.start()
    start = time.monotonic()
    rc = subprocess.call(argv, stdin=subprocess.DEVNULL, stdout=slave, stderr=slave)
    took = time.monotonic() - start
    os.close(slave)
    reader.join(timeout=5)
    os.close(master)
    return took, rc, got[0]


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--keloreplay", default="/usr/local/bin/keloreplay")
    ap.add_argument("--scriptreplay", default="/usr/bin/scriptreplay")
    ap.add_argument("--chunks", type=int, default=10000)
    ap.add_argument("--recorded", type=float, default=120.0)
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--speeds", default="1,10")
    args = ap.parse_args()

    with tempfile.TemporaryDirectory(prefix="replay-bench-") as tmp:
        root = Path(tmp)
        nbytes = make_session(root, args.chunks, args.recorded)
        print(f"session: {args.chunks} chunks, {nbytes} bytes, {args.recorded:.1f} s recorded; "
              f"{args.runs} run(s) each, output to a pseudo-terminal")
        print(f"{'speed':>5}  {'keloreplay':>22}  {'scriptreplay':>22}  {'ratio':>6}")
        for speed in [float(s) for s in args.speeds.split(",")]:
            target = args.recorded / speed
            contenders = {
                "keloreplay": [args.keloreplay, "-d", str(root / "kelo"), "-s", f"{speed:g}",
                               "000001"],
                "scriptreplay": [args.scriptreplay, "-t", str(root / "script.timing"),
                                 "-O", str(root / "typescript"), "-d", f"{speed:g}"],
            }
            med = {}
            for name, argv in contenders.items():
                times = []
                for _ in range(args.runs):
                    took, rc, got = on_pty(argv)
                    if rc != 0:
                        raise SystemExit(f"{name} failed with status {rc}")
                    if got < nbytes:
                        raise SystemExit(f"{name} wrote {got} of {nbytes} bytes")
                    times.append(took)
                med[name] = statistics.median(times)
            k, s = med["keloreplay"] / target, med["scriptreplay"] / target
            print(f"{speed:>5g}  {med['keloreplay']:8.2f} s = {k:5.3f} x  "
                  f"{med['scriptreplay']:8.2f} s = {s:5.3f} x  {s / k:6.2f}")
        print("figures: replay time over recorded time (x); ratio: scriptreplay over keloreplay")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
