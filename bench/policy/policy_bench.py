#!/usr/bin/python3
"""Policy decisions of the keloers plugin against doas, side by side:

  kelo    kelo -n true    under the keloers policy (no kelo.conf: keloers.so)
  doas    doas -n true    under /etc/doas.conf

both run by the same unprivileged user, with a NOPASSWD rule for it at the
top of a policy of N rules (10, 1,000 and 100,000 by default) that name
either users that do not exist or users that do (cycling over this
machine's accounts). The rule that allows the request comes first, so
keloers, whose last matching entry decides, searches every rule, and doas
reads and checks them all anyway. Runs alternate between the two programs
(interleaved), each started by runstat (bench/parse/runstat.c: wall time
and peak resident set of the program alone); medians are printed with the
ratio kelo/doas. Run as root against a staged build:

  python3 bench/policy/policy_bench.py --prefix /opt/kelo-policy/usr/local

A temporary user is created for the run; /etc/doas.conf, PREFIX/etc/kelo.conf
and PREFIX/etc/keloers are put back (or removed) afterwards.
"""

from __future__ import annotations

import argparse
import os
import pwd
import shutil
import statistics
import subprocess
import sys
import tempfile
from contextlib import ExitStack
from pathlib import Path

HERE = Path(__file__).resolve().parent
BENCH_USER = "kelobench"
DOAS_CONF = Path("/etc/doas.conf")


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
    tmp = path.with_name(f".{path.name}.bench")
    tmp.write_text(text)
    os.chown(tmp, 0, 0)
    os.chmod(tmp, mode)
    os.replace(tmp, path)


def policies(size: int, names: list[str]) -> tuple[str, str]:
    """The keloers and doas texts of SIZE rules; the bench user's comes first."""
    kelo = ["Defaults env_reset", f"{BENCH_USER} ALL = (root) NOPASSWD: /bin/true"]
    doas = [f"permit nopass {BENCH_USER} as root cmd true"]
    for i in range(size - 1):
        name = names[i % len(names)]
        kelo.append(f"{name} ALL = (root) NOPASSWD: /usr/bin/tool{i}")
        doas.append(f"permit nopass {name} as root cmd /usr/bin/tool{i}")
    return "\n".join(kelo) + "\n", "\n".join(doas) + "\n"


def run_once(runstat: Path, argv: list[str], workdir: Path) -> tuple[float, int]:
    cmd = ["setpriv", f"--reuid={BENCH_USER}", f"--regid={BENCH_USER}", "--init-groups",
           "--reset-env", str(runstat), *argv]
    r = subprocess.run(cmd, cwd=workdir, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                       text=True)
    last = r.stderr.strip().splitlines()[-1] if r.stderr.strip() else ""
    if not last.startswith("runstat: "):
        raise RuntimeError(f"{argv[0]} failed: {r.stderr.strip()}")
    seconds, kib = last.split()[1:3]
    return float(seconds), int(kib)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--prefix", type=Path, default=Path("/opt/kelo-policy/usr/local"))
    ap.add_argument("--sizes", type=int, nargs="+", default=[10, 1000, 100000])
    ap.add_argument("--runs", type=int, default=30, help="runs of each program per policy")
    ap.add_argument("--big-runs", type=int, default=5,
                    help="runs per policy of 100,000 rules or more")
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("run as root", file=sys.stderr)
        return 2
    kelo = args.prefix / "bin" / "kelo"
    if not kelo.exists() or shutil.which("doas") is None:
        print(f"need {kelo} and doas", file=sys.stderr)
        return 2

    with ExitStack() as stack:
        workdir = Path(tempfile.mkdtemp(prefix="kelo-bench-"))
        stack.callback(shutil.rmtree, workdir, True)
        os.chmod(workdir, 0o755)
        runstat = workdir / "runstat"
        subprocess.run(["cc", "-O2", "-o", str(runstat), str(HERE.parent / "parse" / "runstat.c")],
                       check=True)
        if subprocess.run(["id", BENCH_USER], capture_output=True).returncode != 0:
            subprocess.run(["useradd", "--no-create-home", "--shell", "/usr/sbin/nologin",
                            BENCH_USER], check=True)
            stack.callback(subprocess.run, ["userdel", BENCH_USER], check=False)
        for path in (DOAS_CONF, args.prefix / "etc" / "kelo.conf", args.prefix / "etc" / "keloers"):
            keep(stack, path)
        (args.prefix / "etc" / "kelo.conf").unlink(missing_ok=True)

        known = [p.pw_name for p in pwd.getpwall() if p.pw_name != BENCH_USER]
        print(f"{'rules':>7} {'users':>8} {'kelo':>10} {'doas':>10} {'ratio':>6} "
              f"{'kelo RSS':>10} {'doas RSS':>10} {'ratio':>6}")
        for size in args.sizes:
            for kind in ("unknown", "known"):
                names = known if kind == "known" else [f"ktnobody{i}" for i in range(size)]
                kelo_text, doas_text = policies(size, names)
                write(args.prefix / "etc" / "keloers", kelo_text, 0o440)
                write(DOAS_CONF, doas_text, 0o400)
                runs = args.big_runs if size >= 100000 else args.runs
                k_runs, d_runs = [], []
                run_once(runstat, [str(kelo), "-n", "true"], workdir)  # warm the caches
                run_once(runstat, ["doas", "-n", "true"], workdir)
                for _ in range(runs):
                    k_runs.append(run_once(runstat, [str(kelo), "-n", "true"], workdir))
                    d_runs.append(run_once(runstat, ["doas", "-n", "true"], workdir))
                kt = statistics.median(t for t, _ in k_runs)
                dt = statistics.median(t for t, _ in d_runs)
                km = statistics.median(m for _, m in k_runs)
                dm = statistics.median(m for _, m in d_runs)
                print(f"{size:7d} {kind:>8} {kt * 1000:8.2f}ms {dt * 1000:8.2f}ms {kt / dt:6.2f} "
                      f"{km:7.0f}KiB {dm:7.0f}KiB {km / dm:6.2f}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
