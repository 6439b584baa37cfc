#!/usr/bin/python3
"""Policy parse speed and memory, side by side with doas -C.

Generates policy files of 1,000, 100,000 and 1,000,000 lines and doas.conf
files with the same number of rules, parses each several times, and prints
the median wall time, lines per second and peak resident memory of both,
their ratio, and how the parse time grows with the size of the file.
Runs of the two programs alternate so that both meet the same load, and
each is started by the small launcher runstat.c (built with cc at start),
which times it and reads its peak resident set without counting the
interpreter's memory in. "rate k/d" is the ratio of the two rates
(above 1: kelo parses faster); "net k/d" is the same ratio after each
program's start-up time on an empty file, printed first, is taken off,
which matters at 1,000 lines where starting the process is most of a run.

Two workloads: "mixed" (users, aliases, Defaults, commands with arguments,
comments) and "rules" (one user rule a line, saying what the
doas.conf line beside it says), so that like can be compared with like.

    bench/parse/parse_bench.py [--dump PATH] [--doas PATH] [--sizes N,N,...]
                               [--workload mixed|rules|both] [--repeats N]

--dump defaults to build-lang/tests/tools/keloers_dump next to this tree.

The machine this runs on is usually shared: figures move by a factor of
two with the load, so compare the ratios of one run, not times across runs;
perf stat's instruction counts are the steady figure for comparing builds.

Where the time goes (perf stat, 1,000,000 lines): about 4.3 billion user
instructions for the rules workload (doas: 6.7), of which the scanner and
the parser take three quarters. The tree takes about 330 bytes a rule (doas:
about 200), the records being what the data model fixes; they come from
an arena in large blocks that are faulted in with one call each, so the
kernel's share is mostly clearing and freeing those pages. The mixed
workload spends a fifth of its time inserting its 300,000 aliases into the
red-black tree (cache misses on the way down), work that doas.conf lines
do not have. At 1,000 lines the start-up dominates: the C++ runtime's
loading costs kelo's tool about 0.5 ms more than doas (an empty C++ main
takes 1.7 ms here, an empty C one 0.9 ms); see "net k/d".
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

POLICY_BLOCK = [
    "User_Alias ADMINS{i} = alice{i}, bob{i}, %keloadm{i}, #10{i}",
    "Host_Alias SERVERS{i} = web{i}, db{i}.example.com, 10.{a}.{b}.0/24",
    "Cmnd_Alias SHELLS{i} = /bin/sh, /bin/bash -c *, /usr/bin/zsh",
    "Defaults:user{i} !lecture, passwd_tries=3, timestamp_timeout=5",
    'Defaults env_keep += "LANG{i} LC_ALL"',
    "user{i} ALL = (root) NOPASSWD: /usr/bin/apt-get update, /bin/systemctl restart nginx{i}",
    "ADMINS{i} SERVERS{i} = (ALL : ALL) ALL, !SHELLS{i}",
    "%group{i} host{i} = /usr/bin/ls -l /var/log/app{i}, !/bin/su",
    "# block {i}: web application operators",
    "user{i}b ALL = (www-data) SETENV: /usr/bin/php /srv/app{i}/artisan *",
]

RULES_BLOCK = [
    "user{i} ALL = (root) NOPASSWD: /usr/bin/apt-get update",
    "%group{i} ALL = (root) /usr/bin/ls -l /var/log/app{i}",
    "user{i}b ALL = (www-data) SETENV: /usr/bin/php",
    "user{i} ALL = (root) !/bin/su",
    "# block {i}: web application operators",
    "%keloadm{i} ALL = (ALL) ALL",
    "alice{i} ALL = (root) NOPASSWD: /bin/systemctl restart nginx{i}",
    "bob{i} ALL = (root) ALL",
    "user{i} ALL = (www-data) NOPASSWD: /usr/bin/php /srv/app{i}/artisan",
    "%group{i} ALL = (root) !/bin/sh",
]

DOAS_BLOCK = [
    "permit nopass user{i} as root cmd /usr/bin/apt-get args update",
    "permit persist :group{i} as root cmd /usr/bin/ls args -l /var/log/app{i}",
    "permit setenv {{ LANG LC_ALL }} user{i}b as www-data cmd /usr/bin/php",
    "deny user{i} as root cmd /bin/su",
    "# block {i}: web application operators",
    "permit keepenv :keloadm{i}",
    "permit nopass alice{i} as root cmd /bin/systemctl args restart nginx{i}",
    "permit bob{i} as root",
    "permit nopass keepenv user{i} as www-data cmd /usr/bin/php args /srv/app{i}/artisan",
    "deny :group{i} as root cmd /bin/sh",
]


def generate(path, block, lines):
    with open(path, "w") as out:
        written = 0
        i = 0
        while written < lines:
            for tmpl in block:
                if written == lines:
                    break
                out.write(tmpl.format(i=i, a=i % 256, b=(i // 256) % 256) + "\n")
                written += 1
            i += 1


def build_runstat(tmp):
    """The small launcher that times each run and reads its peak memory."""
    exe = os.path.join(tmp, "runstat")
    subprocess.run(["cc", "-O2", "-o", exe, os.path.join(HERE, "runstat.c")], check=True)
    return exe


def run_once(runstat, argv):
    """Wall time and peak resident set (KiB) of one run."""
    proc = subprocess.run([runstat] + argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = proc.stderr.decode(errors="replace")
    if proc.returncode != 0:
        sys.exit("%s failed (%d): %s" % (" ".join(argv), proc.returncode, err[-500:]))
    last = err.strip().splitlines()[-1].split()
    return float(last[1]), int(last[2])


def measure_pair(runstat, argv_a, argv_b, repeats):
    """Runs a and b in turn, so that both see the same load on a shared machine."""
    runs_a, runs_b = [], []
    for _ in range(repeats):
        runs_a.append(run_once(runstat, argv_a))
        runs_b.append(run_once(runstat, argv_b))

    def summary(runs):
        return statistics.median(r[0] for r in runs), max(r[1] for r in runs)

    return summary(runs_a), summary(runs_b)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dump", default=os.path.join(ROOT, "build-lang/tests/tools/keloers_dump"))
    ap.add_argument("--doas", default="/usr/bin/doas")
    ap.add_argument("--sizes", default="1000,100000,1000000")
    ap.add_argument("--workload", choices=["mixed", "rules", "both"], default="both")
    ap.add_argument("--repeats", type=int, default=0,
                    help="runs of each program per size (default 21, 5 at 1,000,000 lines)")
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    workloads = ["mixed", "rules"] if args.workload == "both" else [args.workload]
    start = startup(args)
    for w in workloads:
        bench(args, sizes, w, POLICY_BLOCK if w == "mixed" else RULES_BLOCK, start)


def startup(args):
    """Median time of both programs on an empty file: what every run pays before parsing."""
    with tempfile.TemporaryDirectory(prefix="parse_bench.") as tmp:
        runstat = build_runstat(tmp)
        empty = os.path.join(tmp, "empty")
        open(empty, "w").close()
        (kt, km), (dt, dm) = measure_pair(runstat, [args.dump, "-n", empty],
                                          [args.doas, "-C", empty], args.repeats or 41)
    print("start-up (empty file): kelo %.2f ms %.1f MB, doas %.2f ms %.1f MB" %
          (kt * 1000, km / 1024, dt * 1000, dm / 1024))
    return kt, dt


def bench(args, sizes, workload, block, start):
    rows = []
    with tempfile.TemporaryDirectory(prefix="parse_bench.") as tmp:
        runstat = build_runstat(tmp)
        for n in sizes:
            policy = os.path.join(tmp, "keloers.%d" % n)
            doasconf = os.path.join(tmp, "doas.conf.%d" % n)
            generate(policy, block, n)
            generate(doasconf, DOAS_BLOCK, n)
            repeats = args.repeats or (5 if n >= 1000000 else 21)
            (kt, km), (dt, dm) = measure_pair(runstat, [args.dump, "-n", policy],
                                              [args.doas, "-C", doasconf], repeats)
            rows.append((n, kt, km, dt, dm))

    print("workload %s: median of runs; peak RSS is the largest of the runs" % workload)
    print("%9s  %10s %12s %8s  %10s %12s %8s  %10s %10s" %
          ("lines", "kelo s", "kelo l/s", "kelo MB", "doas s", "doas l/s", "doas MB", "rate k/d",
           "net k/d"))
    for n, kt, km, dt, dm in rows:
        net = (dt - start[1]) / (kt - start[0]) if kt > start[0] and dt > start[1] else float("nan")
        print("%9d  %10.4f %12.0f %8.1f  %10.4f %12.0f %8.1f  %10.2f %10.2f" %
              (n, kt, n / kt, km / 1024, dt, n / dt, dm / 1024, dt / kt, net))
    times = {n: kt for n, kt, _, _, _ in rows}
    if 1000 in times and 100000 in times:
        print("growth: kelo t(100000)/t(1000) = %.1f (linear would be at most 100; target <= 110)" %
              (times[100000] / times[1000]))
    if 100000 in times and 1000000 in times:
        print("growth: kelo t(1000000)/t(100000) = %.1f" % (times[1000000] / times[100000]))


if __name__ == "__main__":
    main()
