#!/usr/bin/python3
"""Start-up cost of running one command as root, side by side:

  kelo     kelo /bin/true          as an unprivileged user, under the trivial
                                   permitting policy plugin (no I/O plugin,
                                   so the command is run directly)
  doas     doas -n /bin/true       as the same user, "permit nopass" for it
  runuser  runuser -u nobody -- /bin/true   as root (no privilege check at all)

Wall-clock medians come from hyperfine (no intermediate shell); peak memory
is the median "maximum resident set size" of /usr/bin/time -f %M over
--mem-runs runs. Ratios are against doas. Run as root, after installing a
build (cmake --install, or ctest -R stage.install):

  python3 bench/startup/startup_bench.py --prefix /opt/kelo-exec/usr/local \\
      --plugin build-exec/tests/plugins/permit_policy.so

A temporary user is created for the run; /etc/doas.conf, PREFIX/etc/kelo.conf
and the installed plugin are put back (or removed) afterwards.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from contextlib import ExitStack
from pathlib import Path

BENCH_USER = "kelobench"
DOAS_CONF = Path("/etc/doas.conf")


def replace_file(stack: ExitStack, path: Path, text: str, mode: int) -> None:
    """Write PATH (root-owned, MODE) for the run; restore or remove it at exit."""
    old = path.read_bytes() if path.exists() else None
    old_mode = path.stat().st_mode & 0o7777 if path.exists() else None

    def restore() -> None:
        if old is None:
            path.unlink(missing_ok=True)
        else:
            path.write_bytes(old)
            os.chmod(path, old_mode)

    stack.callback(restore)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    os.chown(path, 0, 0)
    os.chmod(path, mode)


def bench_user(stack: ExitStack) -> str:
    subprocess.run(["useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", BENCH_USER],
                   check=True)
    stack.callback(subprocess.run, ["userdel", BENCH_USER], check=False)
    return BENCH_USER


def as_user(user: str | None, argv: list[str]) -> list[str]:
    return argv if user is None else ["runuser", "-u", user, "--", *argv]


def hyperfine(user: str | None, command: str, runs: int, workdir: Path) -> float:
    """Median wall-clock seconds of COMMAND run by USER (None: root)."""
    out = workdir / f"hf-{os.getpid()}-{abs(hash(command))}.json"
    argv = as_user(user, ["hyperfine", "-N", "--warmup", "20", "--runs", str(runs),
                          "--export-json", str(out), "--style", "none", command])
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, cwd=workdir)
    return json.loads(out.read_text())["results"][0]["median"]


def peak_rss(user: str | None, argv: list[str], runs: int, workdir: Path) -> int:
    """Median maximum resident set size in KiB."""
    values = []
    for _ in range(runs):
        r = subprocess.run(as_user(user, ["/usr/bin/time", "-f", "%M", *argv]), cwd=workdir,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                           check=True)
        values.append(int(r.stderr.strip().splitlines()[-1]))
    return int(statistics.median(values))


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--prefix", type=Path, default=Path("/opt/kelo-exec/usr/local"))
    ap.add_argument("--plugin", type=Path,
                    default=Path(__file__).resolve().parents[2] / "build-exec" / "tests" /
                    "plugins" / "permit_policy.so")
    ap.add_argument("--runs", type=int, default=300)
    ap.add_argument("--mem-runs", type=int, default=25)
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("run as root", file=sys.stderr)
        return 2
    kelo = args.prefix / "bin" / "kelo"
    for tool in ("hyperfine", "doas", "runuser"):
        if shutil.which(tool) is None:
            print(f"{tool} is not installed", file=sys.stderr)
            return 2
    if not kelo.exists() or not args.plugin.exists():
        print(f"need {kelo} and {args.plugin}", file=sys.stderr)
        return 2

    with ExitStack() as stack:
        workdir = Path(tempfile.mkdtemp(prefix="kelo-bench-"))
        stack.callback(shutil.rmtree, workdir, True)
        os.chmod(workdir, 0o777)
        user = bench_user(stack)
        plugin = args.prefix / "libexec" / "kelo_bench_permit.so"
        replace_file(stack, plugin, "", 0o644)
        shutil.copyfile(args.plugin, plugin)
        replace_file(stack, args.prefix / "etc" / "kelo.conf",
                     f"Plugin permit_policy {plugin.name}\n", 0o644)
        replace_file(stack, DOAS_CONF, f"permit nopass {user} as root\n", 0o400)

        contenders = [
            ("kelo", user, [str(kelo), "/bin/true"]),
            ("doas", user, ["doas", "-n", "/bin/true"]),
            ("runuser", None, ["runuser", "-u", "nobody", "--", "/bin/true"]),
        ]
        for name, who, argv in contenders:
            r = subprocess.run(as_user(who, argv), capture_output=True, text=True, cwd=workdir)
            if r.returncode != 0:
                print(f"{name} does not work: {r.stderr.strip()}", file=sys.stderr)
                return 1
        results = {}
        for name, who, argv in contenders:
            results[name] = (hyperfine(who, " ".join(argv), args.runs, workdir),
                             peak_rss(who, argv, args.mem_runs, workdir))

    base_time, base_rss = results["doas"]
    print(f"{'':8} {'median':>10} {'vs doas':>8} {'max RSS':>10} {'vs doas':>8}")
    for name, (seconds, rss) in results.items():
        print(f"{name:8} {seconds * 1000:8.3f}ms {seconds / base_time:8.2f} "
              f"{rss:7d}KiB {rss / base_rss:8.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
