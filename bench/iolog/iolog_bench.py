#!/usr/bin/python3
"""Session logging throughput and CPU time of kelo's keloers_io, side by side
with script(1) writing its own log of the same output.

Each contender writes the same file to a fresh pseudo-terminal that is its
controlling terminal and standard streams (the harness of
bench/pty_relay), while recording the session into one log directory:

  kelo-gzip   kelo /bin/cat FILE   keloers policy with "Defaults log_output"
  kelo-plain  kelo /bin/cat FILE   the same with "Defaults !compress_io"
  script      script -q --log-out OUT --log-timing TIMING -c 'exec cat FILE'

The file is text that compresses well (--data text, 79-character lines) or
base64 of random bytes, which deflate can only shrink to three quarters
(--data base64). --prefix may be given more than once: each build is then
a pair of contenders named after its prefix, all of them interleaved run
by run with script.

kelo runs with its default plugins (keloers.so, no kelo.conf) under a
policy file written for the run; the prefix's keloers and kelo.conf are put
back afterwards. Figures are medians over --runs runs: wall-clock
throughput, CPU time (user + system of the contender and every process it
waited for) and the size of what was logged. Run as root, after installing
a build:

  python3 bench/iolog/iolog_bench.py --prefix /opt/kelo-io/usr/local

The log directory must be root's and writable by nobody else all the way
up (the plugin refuses anything else): by default a fresh directory below
/var/lib, removed afterwards.
"""

from __future__ import annotations

import argparse
import base64
import os
import shutil
import statistics
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "pty_relay"))
from pty_relay_bench import MIB, make_file, run_on_pty  # noqa: E402

POLICY = """\
Defaults log_output
Defaults iolog_dir={logdir}
Defaults {compress}
root ALL = (ALL) NOPASSWD: ALL
"""


class Saved:
    """A file put back as it was (or removed) when the run ends."""

    def __init__(self, path: Path):
        self.path = path
        self.old = path.read_bytes() if path.exists() else None
        self.mode = path.stat().st_mode & 0o7777 if path.exists() else None

    def restore(self) -> None:
        if self.old is None:
            self.path.unlink(missing_ok=True)
        else:
            self.path.write_bytes(self.old)
            os.chmod(self.path, self.mode)


def make_base64(path: Path, size: int) -> None:
    """SIZE bytes of base64 text (76-character lines) of random bytes."""
    if path.exists() and path.stat().st_size == size:
        return
    with open(path, "wb") as f:
        left = size
        while left > 0:
            chunk = base64.encodebytes(os.urandom(3 * MIB))[:left]
            f.write(chunk)
            left -= len(chunk)


def write_policy(path: Path, logdir: Path, compress: bool) -> None:
    path.write_text(POLICY.format(logdir=logdir,
                                  compress="compress_io" if compress else "!compress_io"))
    os.chown(path, 0, 0)
    os.chmod(path, 0o440)


def logged_bytes(d: Path) -> int:
    return sum(p.stat().st_size for p in d.rglob("*") if p.is_file())


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--prefix", action="append", default=None,
                    help="a staged build (repeat to compare builds); default $KELO_PREFIX")
    ap.add_argument("--size-mib", type=int, default=256)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--data", choices=("text", "base64"), default="text")
    ap.add_argument("--file", default=None, help="data file (made if missing)")
    ap.add_argument("--dir", default=None, help="log directory (root's, made if missing)")
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("run as root", file=sys.stderr)
        return 2

    prefixes = [Path(p) for p in
                (args.prefix or [os.environ.get("KELO_PREFIX", "/opt/kelo-io/usr/local")])]
    script = shutil.which("script")
    for prefix in prefixes:
        kelo = prefix / "bin" / "kelo"
        if not kelo.exists() or not (prefix / "libexec" / "keloers.so").exists():
            print(f"need {kelo} and keloers.so beside it", file=sys.stderr)
            return 2
    if script is None:
        print("need util-linux script", file=sys.stderr)
        return 2

    workdir = Path(tempfile.mkdtemp(prefix="kelo-iolog-bench-", dir="/var/lib"))
    logdir = Path(args.dir) if args.dir else workdir / "logs"
    data = Path(args.file) if args.file else workdir / "data.txt"
    size = args.size_mib * MIB
    (make_base64 if args.data == "base64" else make_file)(data, size)
    os.chmod(workdir, 0o755)

    saved = []
    for prefix in prefixes:
        saved += [Saved(prefix / "etc" / "kelo.conf"), Saved(prefix / "etc" / "keloers")]
        saved[-2].path.unlink(missing_ok=True)
    script_dir = workdir / "script"
    contenders: dict[str, tuple[bool | None, Path | None, list[str]]] = {}
    for prefix in prefixes:
        tag = "" if len(prefixes) == 1 else prefix.parent.parent.name + ":"
        kelo = str(prefix / "bin" / "kelo")
        contenders[tag + "kelo-gzip"] = (True, prefix, [kelo, "/bin/cat", str(data)])
        contenders[tag + "kelo-plain"] = (False, prefix, [kelo, "/bin/cat", str(data)])
    contenders["script"] = (None, None, [script, "-q", "--log-out", str(script_dir / "out"),
                                         "--log-timing", str(script_dir / "timing"), "-c",
                                         f"exec cat {data}"])
    results: dict[str, list[tuple[float, float, int]]] = {name: [] for name in contenders}
    try:
        for _ in range(args.runs):
            for name, (compress, prefix, argv) in contenders.items():
                out = script_dir if compress is None else logdir
                shutil.rmtree(out, ignore_errors=True)
                out.mkdir(mode=0o700, parents=True)
                if prefix is not None:
                    write_policy(prefix / "etc" / "keloers", logdir, compress)
                wall, cpu, rc = run_on_pty(argv)
                if rc != 0:
                    print(f"{name} exited with {rc}", file=sys.stderr)
                    return 1
                results[name].append((wall, cpu, logged_bytes(out)))
    finally:
        for f in saved:
            f.restore()
        shutil.rmtree(workdir, ignore_errors=True)
        if args.dir:
            shutil.rmtree(logdir, ignore_errors=True)

    med = {name: (statistics.median(w for w, _, _ in r), statistics.median(c for _, c, _ in r),
                  statistics.median(b for _, _, b in r))
           for name, r in results.items()}
    base_wall, base_cpu, _ = med["script"]
    print(f"{args.size_mib} MiB of {args.data} logged through a pseudo-terminal, "
          f"median of {args.runs} runs")
    width = max(len(name) for name in med)
    print(f"{'':{width}} {'MB/s':>8} {'CPU s':>7} {'log MiB':>8} {'MB/s vs script':>15} "
          f"{'CPU vs script':>14}")
    for name, (wall, cpu, logged) in med.items():
        print(f"{name:{width}} {size / 1e6 / wall:8.1f} {cpu:7.3f} {logged / MIB:8.1f} "
              f"{base_wall / wall:15.2f} {cpu / base_cpu:14.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
