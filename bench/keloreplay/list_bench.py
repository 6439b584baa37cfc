#!/usr/bin/python3
"""Listing cost of keloreplay -l, side by side with find.

A tree of --sessions sessions (default 100,000) in the six-character layout
(00/00/00 onward, base 36), each with its five streams, timing and "log"
file, is listed by

  keloreplay  keloreplay -d DIR -l user U tty T fromdate D1 todate D2
              (a search of two terms and a date range)
  find        find DIR -name log -exec cat {} +

with output to /dev/null, after one warm-up run each (the tree is then in
the page cache: this measures the work, not the disk). Figures are the
medians over --runs runs (hyperfine); the target is at most 2x find's time.

  python3 bench/keloreplay/list_bench.py --keloreplay /opt/kelo-replay/usr/local/bin/keloreplay
"""

from __future__ import annotations

import argparse
import json
import os
import random
import subprocess
import tempfile
from pathlib import Path

DIGITS = "0123456789abcdefghijklmnopqrstuvwxyz"
USERS = ["alice", "bob", "carol", "dave", "erin"]


def sid(n: int) -> str:
    out = ""
    for _ in range(6):
        n, r = divmod(n, 36)
        out = DIGITS[r] + out
    return out


def make_tree(root: Path, count: int) -> None:
    rng = random.Random(1)
    for i in range(count):
        s = sid(i)
        d = root / s[0:2] / s[2:4] / s[4:6]
        d.mkdir(parents=True)
        for name in ("stdin", "stdout", "stderr", "ttyin", "ttyout", "timing"):
            (d / name).touch()
        user = rng.choice(USERS)
        tty = f"/dev/pts/{rng.randint(0, 9)}"
        start = 1300000000 + i * 60
        (d / "log").write_text(f"{start}:{user}:root::{tty}\n/home/{user}\n"
                               f"/usr/bin/vi /etc/file{i}\n")


def hyperfine(commands: dict[str, str], runs: int) -> dict[str, float]:
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        argv = ["hyperfine", "--style", "none", "--warmup", "1", "--runs", str(runs),
                "--export-json", out.name]
        for name, cmd in commands.items():
            argv += ["-n", name, cmd]
        subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
        results = json.load(open(out.name))["results"]
    return {r["command"]: r["median"] for r in results}


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--keloreplay", default="/usr/local/bin/keloreplay")
    ap.add_argument("--sessions", type=int, default=100000)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--dir", help="build the tree here (default: a temporary directory)")
    args = ap.parse_args()

    with tempfile.TemporaryDirectory(prefix="list-bench-", dir=args.dir) as tmp:
        root = Path(tmp)
        make_tree(root, args.sessions)
        search = ("user alice tty /dev/pts/3 fromdate 2011-03-20 todate 2011-05-01")
        kelo = f"{args.keloreplay} -d {root} -l {search} > /dev/null"
        find = f"find {root} -name log -exec cat {{}} + > /dev/null"
        listed = subprocess.run(f"{args.keloreplay} -d {root} -l {search} | wc -l", shell=True,
                                capture_output=True, text=True, check=True).stdout.strip()
        med = hyperfine({"keloreplay": kelo, "find": find}, args.runs)
        print(f"tree: {args.sessions} sessions (7 files each); keloreplay lists {listed} "
              f"matching \"{search}\"; medians of {args.runs} runs after a warm-up")
        print(f"{'keloreplay -l':>14}  {'find -exec cat':>14}  {'ratio':>6}")
        k, f = med["keloreplay"], med["find"]
        print(f"{k:12.3f} s  {f:12.3f} s  {k / f:6.2f}")
        print("ratio: keloreplay over find (target: at most 2)")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
