#!/usr/bin/python3
"""Relay throughput of kelo's pseudo-terminal mode, side by side with script(1).

Each contender writes the same file to a fresh pseudo-terminal that is its
controlling terminal and standard streams; one `cat` drains the master to
/dev/null for all of them alike:

  kelo     kelo /bin/cat FILE   on a pty of its own, with a counting I/O plugin
  script   script -q -c 'cat FILE' /dev/null   (util-linux)
  cat      cat FILE   straight onto the pty

Figures are medians over --runs runs: wall-clock throughput and CPU time
(user + system of the contender and every process it waited for). Run as
root, after installing a build:

  python3 bench/pty_relay/pty_relay_bench.py --prefix /opt/kelo-pty/usr/local

The benchmark plugins are compiled from bench_plugins.c and installed into
PREFIX/libexec for the run; PREFIX/etc/kelo.conf is put back afterwards.
"""

from __future__ import annotations

import argparse
import fcntl
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import termios
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
MIB = 1024 * 1024


def make_file(path: Path, size: int) -> None:
    """SIZE bytes of 79-character text lines."""
    if path.exists() and path.stat().st_size == size:
        return
    line = bytes(range(0x21, 0x21 + 79)) + b"\n"
    block = line * (MIB // len(line) + 1)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            chunk = block[: min(left, len(block))]
            f.write(chunk)
            left -= len(chunk)


def install_plugins(prefix: Path) -> tuple[Path, bytes | None]:
    """Compile and install the benchmark plugins; returns kelo.conf and its old content."""
    libexec = prefix / "libexec"
    libexec.mkdir(parents=True, exist_ok=True)
    so = libexec / "kelo_bench_plugins.so"
    include = HERE.parent.parent  # includes are written from the repository root
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", f"-I{include}", "-o", str(so),
                    str(HERE / "bench_plugins.c")], check=True)
    os.chown(so, 0, 0)
    os.chmod(so, 0o644)
    conf = prefix / "etc" / "kelo.conf"
    conf.parent.mkdir(parents=True, exist_ok=True)
    old = conf.read_bytes() if conf.exists() else None
    conf.write_text("Plugin bench_policy kelo_bench_plugins.so\n"
                    "Plugin bench_io kelo_bench_plugins.so\n")
    os.chown(conf, 0, 0)
    os.chmod(conf, 0o644)
    return conf, old


def run_on_pty(argv: list[str]) -> tuple[float, float, int]:
    """Wall seconds, CPU seconds and exit status of ARGV writing to a fresh pty."""
    master, slave = os.openpty()
    attrs = termios.tcgetattr(slave)
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    fcntl.ioctl(slave, termios.TIOCSWINSZ, b"\x18\x00\x50\x00\x00\x00\x00\x00")
    reader = subprocess.Popen(["cat"], stdin=master, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)

    def become_session_leader() -> None:
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        try:
            for fd in (0, 1, 2):
                os.dup2(slave, fd)
            os.closerange(3, 1024)
            become_session_leader()
            os.execv(argv[0], argv)
        finally:
            os._exit(127)
    os.close(slave)
    _, status, usage = os.wait4(pid, 0)
    wall = time.monotonic() - start
    os.close(master)
    reader.wait()
    return wall, usage.ru_utime + usage.ru_stime, os.waitstatus_to_exitcode(status)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--prefix", default=os.environ.get("KELO_PREFIX", "/opt/kelo-pty/usr/local"))
    ap.add_argument("--size-mib", type=int, default=256)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--file", default=None, help="data file (made if missing)")
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("run as root", file=sys.stderr)
        return 2

    prefix = Path(args.prefix)
    kelo = prefix / "bin" / "kelo"
    script = shutil.which("script")
    if not kelo.exists() or script is None:
        print(f"need {kelo} and util-linux script", file=sys.stderr)
        return 2

    workdir = Path(tempfile.mkdtemp(prefix="kelo-bench-"))
    data = Path(args.file) if args.file else workdir / "data.txt"
    size = args.size_mib * MIB
    make_file(data, size)
    conf, old_conf = install_plugins(prefix)
    contenders = {
        "kelo": [str(kelo), "/bin/cat", str(data)],
        "script": [script, "-q", "-c", f"cat {data}", "/dev/null"],
        "cat": ["/bin/cat", str(data)],
    }
    results: dict[str, list[tuple[float, float]]] = {name: [] for name in contenders}
    try:
        for _ in range(args.runs):
            for name, argv in contenders.items():
                wall, cpu, rc = run_on_pty(argv)
                if rc != 0:
                    print(f"{name} exited with {rc}", file=sys.stderr)
                    return 1
                results[name].append((wall, cpu))
    finally:
        if old_conf is None:
            conf.unlink(missing_ok=True)
        else:
            conf.write_bytes(old_conf)
        if not args.file:
            shutil.rmtree(workdir, ignore_errors=True)

    med = {name: (statistics.median(w for w, _ in r), statistics.median(c for _, c in r))
           for name, r in results.items()}
    print(f"{args.size_mib} MiB through a pseudo-terminal, median of {args.runs} runs")
    print(f"{'':8} {'MiB/s':>9} {'CPU s':>8} {'MiB/s vs script':>16} {'CPU vs script':>14}")
    for name, (wall, cpu) in med.items():
        print(f"{name:8} {args.size_mib / wall:9.1f} {cpu:8.3f} "
              f"{med['script'][0] / wall:16.2f} {cpu / med['script'][1]:14.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
