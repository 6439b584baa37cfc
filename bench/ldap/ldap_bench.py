#!/usr/bin/python3
"""Rules from an LDAP directory on a fleet: how fast they arrive, what
keloers-sync costs, and what a replica costs kelo.

  latency   from a write on one server (ldapmodify returns) to the new
            replica installed on every host, at 10 and 100 hosts: median
            and maximum over all hosts and writes (writes alternate between
            the two servers; every host follows the first)
  sync      keloers-sync at 100,000 rules: wall and CPU time and peak
            memory of --once (connect, refresh, render, check, install),
            and of the following daemon for one change
  decision  kelo -n true with the rules in the replica, against the same
            rules in the main file, medians of interleaved runs (runstat)

It builds the fleet of tests/fleet (two replicating slapd servers, hosts in
network namespaces) and removes it afterwards.  Run as root against a
staged build:

  python3 bench/ldap/ldap_bench.py --prefix /opt/kelo-ldap/usr/local
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from contextlib import ExitStack, contextmanager
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent / "tests" / "fleet"))

import fleet as fl  # noqa: E402

BENCH_USER = "kelobench"


def change(cn: str, value: str) -> str:
    return (f"dn: cn={cn},{fl.BASE}\nchangetype: modify\nreplace: keloCommand\n"
            f"keloCommand: {value}\n")


@contextmanager
def host_policy(prefix: Path):
    """The stage's policy includes the replica directory, as on a host that follows a
    directory: keloers-sync installs only what that policy passes with."""
    main = prefix / "etc" / "keloers"
    old = main.read_bytes() if main.exists() else None
    fl.root_file(main, f"#includedir {prefix / 'etc' / 'keloers.d'}\n", 0o440)
    try:
        yield
    finally:
        if old is None:
            main.unlink(missing_ok=True)
        else:
            main.write_bytes(old)


def latency(prefix: Path, nhosts: int, writes: int) -> tuple[float, float]:
    with host_policy(prefix):
        return _latency(prefix, nhosts, writes)


def _latency(prefix: Path, nhosts: int, writes: int) -> tuple[float, float]:
    f = fl.Fleet(nhosts, prefix / "sbin" / "keloers-sync",
                 prefix / "share" / "kelo" / "keloers-schema.ldif", prefix / "etc" / "keloers",
                 prefix / "etc" / "keloers.d")
    try:
        s1, s2 = f.servers
        s1.add(fl.rule_ldif("bench", 10, ["nobody"], ["ALL"], ["/bin/true start"]))
        f.start_hosts()
        f.wait_all("the first replica", lambda h: "start" in h.replica_text(), timeout=60)
        # One write through each server first, unmeasured: the servers' own replication
        # connection to each other is set up by the first change it carries.
        for k, server in enumerate(f.servers):
            server.modify(change("bench", f"/bin/true warm{k}"))
            f.wait_all("the warm-up write", lambda h: f"warm{k}" in h.replica_text(), timeout=30)
        samples = []
        for i in range(writes):
            marker = f"/bin/true write{i}"
            server = f.servers[i % 2]
            pending = set(range(nhosts))
            t0 = time.monotonic()
            server.modify(change("bench", marker))
            deadline = t0 + 30
            while pending and time.monotonic() < deadline:
                for k in list(pending):
                    if marker in f.hosts[k].replica_text():
                        samples.append(time.monotonic() - t0)
                        pending.discard(k)
                time.sleep(0.002)
            if pending:
                raise RuntimeError(f"{len(pending)} hosts never got write {i}")
            if os.environ.get("KELO_BENCH_VERBOSE"):
                print(f"  write {i} on server {i % 2 + 1}: slowest host {max(samples[-nhosts:]) * 1000:.0f}ms")
            time.sleep(0.2)
        return statistics.median(samples), max(samples)
    finally:
        f.close()


def proc_status(pid: int, key: str) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0


def proc_cpu(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def big_fleet(prefix: Path, rules: int) -> fl.Fleet:
    f = fl.Fleet(1, prefix / "sbin" / "keloers-sync",
                 prefix / "share" / "kelo" / "keloers-schema.ldif", prefix / "etc" / "keloers",
                 prefix / "etc" / "keloers.d")
    ldif = [fl.rule_ldif("bench", 5, [BENCH_USER], ["ALL"], ["/bin/true"], runas=["root"],
                         tags=["NOPASSWD"])]
    ldif += [fl.rule_ldif(f"r{i}", 10 + i, [f"ktnobody{i}"], ["ALL"], [f"/usr/bin/tool{i}"],
                          runas=["root"], tags=["NOPASSWD"]) for i in range(rules - 1)]
    f.servers[0].add("".join(ldif))
    return f


def sync_cost(f: fl.Fleet, runstat: Path) -> None:
    h = f.hosts[0]
    h.configure(f.uris(), f.ca[1], extra="max_entries 200000\n")
    r = subprocess.run(["ip", "netns", "exec", h.ns, str(runstat), "/usr/bin/time", "-f",
                        "cpu %U %S", *h.argv("--once")[4:]], capture_output=True, text=True,
                       timeout=600)
    lines = r.stderr.strip().splitlines()
    if r.returncode != 0 or not lines[-1].startswith("runstat: "):
        raise RuntimeError(r.stderr)
    wall, kib = lines[-1].split()[1:3]
    cpu = sum(float(x) for x in [ln for ln in lines if ln.startswith("cpu ")][-1].split()[1:])
    rules = h.replica_text().count("\n# dn: ")
    print(f"sync --once at {rules} rules: wall {float(wall):.2f}s, CPU {cpu:.2f}s, "
          f"peak RSS {int(kib) / 1024:.0f} MiB, replica {h.replica.stat().st_size / 1e6:.1f} MB")

    h.start()
    fl.poll("the daemon's first replica", lambda: "following" in h.log_text(), timeout=60)
    time.sleep(0.5)
    pid = int(subprocess.run(["pgrep", "-f", str(h.conf)], capture_output=True, text=True)
              .stdout.split()[-1])
    cpu0 = proc_cpu(pid)
    t0 = time.monotonic()
    f.servers[1].modify(change("r7", "/usr/bin/changed"))
    fl.poll("the change", lambda: "/usr/bin/changed" in h.replica_text(), timeout=60)
    wall = time.monotonic() - t0
    rules = h.replica_text().count("\n# dn: ")
    print(f"sync daemon, one change at {rules} rules: {wall:.2f}s to the replica, "
          f"CPU {proc_cpu(pid) - cpu0:.2f}s, RSS {proc_status(pid, 'VmRSS') / 1024:.0f} MiB, "
          f"peak {proc_status(pid, 'VmHWM') / 1024:.0f} MiB")
    h.stop()


def decisions(prefix: Path, replica: Path, runs: int, workdir: Path, stack: ExitStack) -> None:
    runstat = workdir / "runstat"
    subprocess.run(["cc", "-O2", "-o", str(runstat), str(HERE.parent / "parse" / "runstat.c")],
                   check=True)
    etc = prefix / "etc"
    include = etc / "keloers.d"
    made = not include.exists()
    include.mkdir(mode=0o755, exist_ok=True)
    if made:
        stack.callback(shutil.rmtree, include, True)
    main, conf = etc / "keloers", etc / "kelo.conf"
    for path in (main, conf, include / "directory"):
        old = path.read_bytes() if path.exists() else None
        stack.callback(lambda p=path, o=old: p.write_bytes(o) if o is not None
                       else p.unlink(missing_ok=True))
    conf.unlink(missing_ok=True)
    text = replica.read_text()
    fl.root_file(include / "directory", text, 0o440)

    def run(argv):
        r = subprocess.run(["setpriv", f"--reuid={BENCH_USER}", f"--regid={BENCH_USER}",
                            "--init-groups", "--reset-env", str(runstat), *argv], cwd=workdir,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        last = r.stderr.strip().splitlines()[-1] if r.stderr.strip() else ""
        if r.returncode != 0 or not last.startswith("runstat: "):
            raise RuntimeError(f"kelo refused or failed: {r.stderr.strip()}")
        return float(last.split()[1])

    kelo = [str(prefix / "bin" / "kelo"), "-n", "true"]
    times = {"replica": [], "main": []}
    layouts = {"replica": f"#includedir {include}\n", "main": text}
    for _ in range(2):
        for name, body in layouts.items():
            fl.root_file(main, body, 0o440)
            run(kelo)
    for _ in range(runs):
        for name, body in layouts.items():
            fl.root_file(main, body, 0o440)
            times[name].append(run(kelo))
    rep, mai = statistics.median(times["replica"]), statistics.median(times["main"])
    rules = text.count("\n# dn: ") + text.startswith("# dn: ")
    print(f"kelo -n true at {rules} rules: replica {rep * 1000:.2f}ms, main file "
          f"{mai * 1000:.2f}ms, ratio {rep / mai:.3f}")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--prefix", type=Path, default=Path("/opt/kelo-ldap/usr/local"))
    ap.add_argument("--hosts", type=int, nargs="+", default=[10, 100])
    ap.add_argument("--writes", type=int, default=20)
    ap.add_argument("--rules", type=int, default=100000)
    ap.add_argument("--runs", type=int, default=15, help="kelo runs per layout")
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("run as root", file=sys.stderr)
        return 2
    for n in args.hosts:
        med, worst = latency(args.prefix, n, args.writes)
        print(f"write to replica on every host, {n} hosts: median {med * 1000:.0f}ms, "
              f"maximum {worst * 1000:.0f}ms", flush=True)
    with ExitStack() as stack:
        workdir = Path(tempfile.mkdtemp(prefix="kelo-ldap-bench-"))
        stack.callback(shutil.rmtree, workdir, True)
        os.chmod(workdir, 0o755)
        if subprocess.run(["id", BENCH_USER], capture_output=True).returncode != 0:
            subprocess.run(["useradd", "--no-create-home", "--shell", "/usr/sbin/nologin",
                            BENCH_USER], check=True)
            stack.callback(subprocess.run, ["userdel", BENCH_USER], check=False)
        runstat = workdir / "runstat"
        subprocess.run(["cc", "-O2", "-o", str(runstat),
                        str(HERE.parent / "parse" / "runstat.c")], check=True)
        f = big_fleet(args.prefix, args.rules)
        stack.callback(f.close)
        with host_policy(args.prefix):
            sync_cost(f, runstat)
        replica = workdir / "replica"
        shutil.copy(f.hosts[0].replica, replica)
        for size in (1000, args.rules):
            if size < args.rules:
                lines = replica.read_text().splitlines(keepends=True)
                part = workdir / "replica-small"
                part.write_text("".join(lines[:2 + 2 * size]))
                decisions(args.prefix, part, args.runs, workdir, stack)
            else:
                decisions(args.prefix, replica, max(5, args.runs // 3), workdir, stack)
    return 0


if __name__ == "__main__":
    sys.exit(main())
