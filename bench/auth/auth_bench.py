#!/usr/bin/python3
"""Running a command with a valid time stamp, side by side:

  kelo   kelo true    under the keloers policy ("USER ALL = (root) ALL"),
                      after one authentication
  doas   doas true    under "permit persist USER as root", after one
                      authentication

Both run as the same unprivileged user on one pseudo-terminal (its
controlling terminal), started by one timing process, which authenticates
each once (the password is typed on the terminal) and then runs them in
turns, so that both see the same machine at the same moment. The timing
process is the parent of every run: doas ties its record to the parent
process, kelo to the terminal session. Figures are wall-clock medians over
--runs runs of each, after --warmup runs. Run as root, after staging a
build and its PAM service file (ctest -R stage.install, or cmake --install):

  python3 bench/auth/auth_bench.py --prefix /opt/kelo-auth/usr/local

A temporary user with a password is created for the run; /etc/doas.conf
and PREFIX/etc/keloers are put back (or removed) afterwards, and so are
the user's time stamps. --defaults changes the policy's Defaults line.
"""

from __future__ import annotations

import argparse
import fcntl
import json
import os
import pwd
import secrets
import shutil
import subprocess
import sys
import tempfile
from contextlib import ExitStack
from pathlib import Path

import pexpect

DOAS_CONF = Path("/etc/doas.conf")
# Benchmarks on one machine take turns with /etc/doas.conf.
DOAS_LOCK = Path("/run/lock/kelo-bench-doas.lock")

# Run by the user on the terminal: authenticate each once, then take turns.
TIMER = r"""
import json, os, statistics, sys, time
kelo, runs, warmup = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
commands = {"kelo": [kelo, "true"], "doas": ["/usr/bin/doas", "true"]}

def once(argv):
    pid = os.posix_spawn(argv[0], argv, os.environ)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)

for name, argv in commands.items():
    print(f"AUTH {name}", flush=True)
    if once(argv) != 0:
        sys.exit(f"{name} failed to authenticate")
times = {name: [] for name in commands}
for i in range(warmup + runs):
    for name, argv in commands.items():
        start = time.perf_counter()
        rc = once(argv)
        elapsed = time.perf_counter() - start
        if rc != 0:
            sys.exit(f"{name} failed (status {rc}): its time stamp was not honoured")
        if i >= warmup:
            times[name].append(elapsed)
print("RESULT " + json.dumps(times), flush=True)
"""


def replace_file(stack: ExitStack, path: Path, text: str, mode: int) -> None:
    """Write PATH (root-owned, MODE) for the run; restore or remove it at exit."""
    old = path.read_bytes() if path.exists() else None
    old_stat = path.stat() if path.exists() else None

    def restore() -> None:
        if old is None:
            path.unlink(missing_ok=True)
        else:
            path.write_bytes(old)
            os.chown(path, old_stat.st_uid, old_stat.st_gid)
            os.chmod(path, old_stat.st_mode & 0o7777)

    stack.callback(restore)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    os.chown(path, 0, 0)
    os.chmod(path, mode)


def bench_user(stack: ExitStack, password: str) -> pwd.struct_passwd:
    name = "kb" + secrets.token_hex(4)
    subprocess.run(["useradd", "--no-create-home", "--shell", "/bin/sh", name], check=True)
    stack.callback(subprocess.run, ["userdel", name], check=False)
    subprocess.run(["chpasswd"], input=f"{name}:{password}\n", text=True, check=True)
    return pwd.getpwnam(name)


def spawn_as(pw: pwd.struct_passwd, argv: list[str], cwd: str) -> pexpect.spawn:
    def become() -> None:
        os.fchown(0, pw.pw_uid, -1)
        os.setgroups([pw.pw_gid])
        os.setgid(pw.pw_gid)
        os.setuid(pw.pw_uid)

    env = {"PATH": "/usr/bin:/bin", "HOME": cwd, "USER": pw.pw_name, "LOGNAME": pw.pw_name,
           "TERM": "xterm", "LANG": "C"}
    return pexpect.spawn(argv[0], argv[1:], env=env, cwd=cwd, preexec_fn=become,
                         encoding="utf-8", timeout=600)


def median_ms(values: list[float]) -> float:
    ordered = sorted(values)
    n = len(ordered)
    mid = ordered[n // 2] if n % 2 else (ordered[n // 2 - 1] + ordered[n // 2]) / 2
    return mid * 1000


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--prefix", required=True, type=Path, help="the staged install prefix")
    parser.add_argument("--runs", type=int, default=300)
    parser.add_argument("--warmup", type=int, default=20)
    parser.add_argument("--defaults", default="!lecture",
                        help="the policy's Defaults line (default: %(default)s)")
    parser.add_argument("--pam-stack", type=Path,
                        help="a PAM service file to use for kelo's service in this run")
    parser.add_argument("--pam-service", default=None,
                        help="kelo's PAM service name (default: the build's, from --build)")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("auth_bench: must run as root", file=sys.stderr)
        return 1
    kelo = args.prefix / "bin" / "kelo"
    if not kelo.exists() or not shutil.which("doas"):
        print(f"auth_bench: needs {kelo} (staged) and doas", file=sys.stderr)
        return 1
    # The time-stamp directory of the staged build, mirroring cmake/Paths.cmake.
    vardir = args.prefix.parent.parent / "var" / "lib" / "kelo"

    password = "bench " + secrets.token_hex(6)
    with ExitStack() as stack:
        lock = stack.enter_context(open(DOAS_LOCK, "a"))
        fcntl.flock(lock, fcntl.LOCK_EX)
        pw = bench_user(stack, password)
        stack.callback(shutil.rmtree, vardir / pw.pw_name, True)
        replace_file(stack, DOAS_CONF, f"permit persist {pw.pw_name} as root\n", 0o400)
        replace_file(stack, args.prefix / "etc" / "keloers",
                     f"Defaults {args.defaults}\n{pw.pw_name} ALL = (root) ALL\n", 0o440)
        conf = args.prefix / "etc" / "kelo.conf"
        if conf.exists():
            replace_file(stack, conf, "", 0o644)
            conf.unlink()
        work = Path(tempfile.mkdtemp(prefix="kelo-auth-bench-"))
        stack.callback(shutil.rmtree, work, True)
        os.chmod(work, 0o755)
        timer = work / "timer.py"
        timer.write_text(TIMER)
        os.chmod(timer, 0o644)

        child = spawn_as(pw, ["/usr/bin/python3", str(timer), str(kelo), str(args.runs),
                              str(args.warmup)], str(work))
        stack.callback(child.close, True)
        for _ in range(2):
            child.expect(r"AUTH (\w+)")
            child.expect(r"[Pp]assword.*:")
            child.sendline(password)
        child.expect(r"RESULT (.*)\r\n")
        times = json.loads(child.match.group(1))

    k, d = median_ms(times["kelo"]), median_ms(times["doas"])
    print(f"{'':6} {'median':>10} {'p90':>10}   (ms, {args.runs} runs each, interleaved)")
    for name in ("kelo", "doas"):
        values = sorted(times[name])
        p90 = values[int(len(values) * 0.9)] * 1000
        print(f"{name:6} {median_ms(values):10.2f} {p90:10.2f}")
    print(f"kelo/doas median ratio: {k / d:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
