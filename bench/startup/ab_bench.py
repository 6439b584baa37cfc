#!/usr/bin/python3
"""Two staged builds of kelo side by side, and doas beside them:

  PREFIX/bin/kelo -n true   for each --prefix given, under the keloers policy
                            of --rules rules (the caller's NOPASSWD rule first)
  doas -n true              under a doas.conf of as many rules

all run by the same unprivileged user, in turns (interleaved), either with
no terminal (kelo runs the command directly) or, with --pty, on a fresh
pseudo-terminal that is the caller's controlling terminal (kelo runs it on
a pseudo-terminal of its own, with its monitor and login record). Each run
is started by runstat (bench/parse/runstat.c: wall time and peak resident
set of the program alone); medians are printed with the ratio to the
first build. Made for comparing a change against the tree it was made on:
stage both (ctest -R stage.install in each build folder), then

  python3 bench/startup/ab_bench.py --prefix /opt/kelo-new/usr/local \\
      --prefix /opt/kelo-old/usr/local [--pty] [--runs 200]

A temporary user is created for the run; /etc/doas.conf and each
PREFIX/etc/keloers and PREFIX/etc/kelo.conf are put back afterwards.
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
from contextlib import ExitStack
from pathlib import Path

HERE = Path(__file__).resolve().parent
BENCH_USER = "keloab"
DOAS_CONF = Path("/etc/doas.conf")
# Benchmarks on one machine take turns with /etc/doas.conf.
DOAS_LOCK = Path("/run/lock/kelo-bench-doas.lock")


def keep(stack: ExitStack, path: Path) -> None:
    """Put PATH back as it was (or remove it) when the run ends."""
    old = path.read_bytes() if path.exists() else None
    st = path.stat() if path.exists() else None

    def restore() -> None:
        if old is None:
            path.unlink(missing_ok=True)
        else:
            path.write_bytes(old)
            os.chown(path, st.st_uid, st.st_gid)
            os.chmod(path, st.st_mode & 0o7777)

    stack.callback(restore)


def write(path: Path, text: str, mode: int) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    tmp = path.with_name(f".{path.name}.ab")
    tmp.write_text(text)
    os.chown(tmp, 0, 0)
    os.chmod(tmp, mode)
    os.replace(tmp, path)


def policies(size: int) -> tuple[str, str]:
    kelo = ["Defaults env_reset", f"{BENCH_USER} ALL = (root) NOPASSWD: /bin/true"]
    doas = [f"permit nopass {BENCH_USER} as root cmd true"]
    for i in range(size - 1):
        kelo.append(f"ktnobody{i} ALL = (root) NOPASSWD: /usr/bin/tool{i}")
        doas.append(f"permit nopass ktnobody{i} as root cmd /usr/bin/tool{i}")
    return "\n".join(kelo) + "\n", "\n".join(doas) + "\n"


def run_once(runstat: Path, argv: list[str], workdir: Path, pty: bool) -> tuple[float, int]:
    cmd = ["setpriv", f"--reuid={BENCH_USER}", f"--regid={BENCH_USER}", "--init-groups",
           "--reset-env", str(runstat), *argv]
    if pty:
        master, slave = os.openpty()
        reader = subprocess.Popen(["cat"], stdin=master, stdout=subprocess.DEVNULL)

        def on_terminal() -> None:
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

        r = subprocess.run(cmd, cwd=workdir, stdin=slave, stdout=slave, stderr=subprocess.PIPE,
                           text=True, preexec_fn=on_terminal)
        os.close(slave)
        os.close(master)
        reader.wait()
    else:
        r = subprocess.run(cmd, cwd=workdir, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, text=True, start_new_session=True)
    last = r.stderr.strip().splitlines()[-1] if r.stderr.strip() else ""
    if not last.startswith("runstat: ") or r.returncode != 0:
        raise RuntimeError(f"{argv[0]} failed: {r.stderr.strip()}")
    seconds, kib = last.split()[1:3]
    return float(seconds), int(kib)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--prefix", type=Path, action="append", required=True)
    ap.add_argument("--rules", type=int, default=10)
    ap.add_argument("--runs", type=int, default=200)
    ap.add_argument("--pty", action="store_true", help="run on a controlling terminal")
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("run as root", file=sys.stderr)
        return 2
    if shutil.which("doas") is None:
        print("need doas", file=sys.stderr)
        return 2

    with ExitStack() as stack:
        lock = stack.enter_context(open(DOAS_LOCK, "a"))
        fcntl.flock(lock, fcntl.LOCK_EX)
        workdir = Path(tempfile.mkdtemp(prefix="kelo-ab-"))
        stack.callback(shutil.rmtree, workdir, True)
        os.chmod(workdir, 0o755)
        runstat = workdir / "runstat"
        subprocess.run(["cc", "-O2", "-o", str(runstat), str(HERE.parent / "parse" / "runstat.c")],
                       check=True)
        subprocess.run(["useradd", "--no-create-home", "--shell", "/usr/sbin/nologin",
                        BENCH_USER], check=True)
        stack.callback(subprocess.run, ["userdel", BENCH_USER], check=False)
        kelo_text, doas_text = policies(args.rules)
        keep(stack, DOAS_CONF)
        write(DOAS_CONF, doas_text, 0o400)
        contenders = {}
        for prefix in args.prefix:
            for name in ("keloers", "kelo.conf"):
                keep(stack, prefix / "etc" / name)
            (prefix / "etc" / "kelo.conf").unlink(missing_ok=True)
            write(prefix / "etc" / "keloers", kelo_text, 0o440)
            contenders[str(prefix)] = [str(prefix / "bin" / "kelo"), "-n", "true"]
        contenders["doas"] = ["doas", "-n", "true"]

        results: dict[str, list[tuple[float, int]]] = {name: [] for name in contenders}
        for argv in contenders.values():
            run_once(runstat, argv, workdir, args.pty)  # warm the caches
        for _ in range(args.runs):
            for name, argv in contenders.items():
                results[name].append(run_once(runstat, argv, workdir, args.pty))

    first = next(iter(results))
    base_t = statistics.median(t for t, _ in results[first])
    base_m = statistics.median(m for _, m in results[first])
    where = "on a terminal" if args.pty else "without a terminal"
    print(f"{args.rules} rules, {where}, median of {args.runs} interleaved runs")
    print(f"{'':40} {'time':>9} {'ratio':>6} {'peak RSS':>10} {'ratio':>6}")
    for name, r in results.items():
        t = statistics.median(x for x, _ in r)
        m = statistics.median(y for _, y in r)
        print(f"{name:40} {t * 1000:7.2f}ms {t / base_t:6.2f} {m:7.0f}KiB {m / base_m:6.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
