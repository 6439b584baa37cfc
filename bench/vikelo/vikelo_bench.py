#!/usr/bin/python3
"""vikelo -c -f FILE side by side with doas -C FILE.

Checks generated policies of 1,000, 100,000 and 1,000,000 lines with
vikelo's check-only mode and doas.conf files with the same number of rules
with doas -C, in turn so that both meet the same load, and prints the
median wall time, lines per second and peak resident memory of both, their
ratios, and how vikelo's time grows with the number of lines. The policies,
the doas.conf files and the launcher that times each run and reads its peak
memory are those of bench/parse (parse_bench.py, runstat.c).

Two workloads: "mixed" (users, aliases, Defaults, commands with arguments,
comments) and "rules" (one user rule a line, saying what the doas.conf
line beside it says).

    bench/vikelo/vikelo_bench.py [--vikelo PATH] [--doas PATH] [--sizes N,N,...]
                                 [--workload mixed|rules|both] [--repeats N]

--vikelo defaults to build-ci/plugins/keloers/vikelo/vikelo next to this tree
(build-ci$KELO_BUILD_SUFFIX when that is set).

"rate v/d" is vikelo's rate over doas's (above 1: vikelo is faster), "mem
v/d" vikelo's peak memory over doas's, "insn v/d" vikelo's instructions (user
and kernel, from perf stat, when it is installed) over doas's. The machine
is usually shared: compare the ratios of one run, not times across runs; at
1,000 lines a run is mostly starting the process, and its time moves with
the load by more than the two programs differ, which the instruction counts
do not.

Where it stands: check-only mode keeps no tree. The parse hands each rule,
Defaults line and alias to the checker, which keeps only what the alias
checks need (the names, and the places that refer to them) in an index of
its own, and the parse reuses the memory of what it handed over; so a
rules-only policy of any size runs in the memory of an empty one. Start-up
is mostly the dynamic loader (the C++ runtime is linked in statically) and
the locale, which doas does not load: with LANG=C.UTF-8 that is a third of
vikelo's start-up instructions and about 0.4 MB.
"""
import argparse
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "bench", "parse"))

import parse_bench  # noqa: E402  (the generator, the blocks and the launcher)


def default_vikelo():
    sfx = os.environ.get("KELO_BUILD_SUFFIX", "")
    return os.path.join(ROOT, "build-ci" + sfx, "plugins/keloers/vikelo/vikelo")


def instructions(argv):
    """User plus kernel instructions of one run (perf stat), or None without perf."""
    try:
        proc = subprocess.run(["perf", "stat", "-x,", "-e", "instructions:u,instructions:k"] + argv,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    except OSError:
        return None
    counts = [line.split(",")[0] for line in proc.stderr.splitlines() if "instructions" in line]
    if len(counts) != 2 or not all(c.isdigit() for c in counts):
        return None
    return sum(int(c) for c in counts)


def instruction_ratio(argv_v, argv_d):
    """Instructions of vikelo over doas's: the figure that the machine's load does not move."""
    v, d = instructions(argv_v), instructions(argv_d)
    return v / d if v and d else float("nan")


def startup(runstat, args, tmp):
    empty = os.path.join(tmp, "empty")
    open(empty, "w").close()
    (vt, vm), (dt, dm) = parse_bench.measure_pair(runstat, [args.vikelo, "-c", "-f", empty],
                                                  [args.doas, "-C", empty], args.repeats or 41)
    ins = instruction_ratio([args.vikelo, "-c", "-f", empty], [args.doas, "-C", empty])
    print("start-up (empty file): vikelo %.2f ms %.1f MB, doas %.2f ms %.1f MB, rate v/d %.2f, "
          "instructions v/d %.2f" % (vt * 1000, vm / 1024, dt * 1000, dm / 1024, dt / vt, ins))


def bench(runstat, args, tmp, sizes, workload):
    block = parse_bench.POLICY_BLOCK if workload == "mixed" else parse_bench.RULES_BLOCK
    rows = []
    for n in sizes:
        policy = os.path.join(tmp, "keloers.%s.%d" % (workload, n))
        doasconf = os.path.join(tmp, "doas.conf.%d" % n)
        parse_bench.generate(policy, block, n)
        parse_bench.generate(doasconf, parse_bench.DOAS_BLOCK, n)
        repeats = args.repeats or (5 if n >= 1000000 else 21)
        (vt, vm), (dt, dm) = parse_bench.measure_pair(runstat, [args.vikelo, "-c", "-f", policy],
                                                      [args.doas, "-C", doasconf], repeats)
        ins = instruction_ratio([args.vikelo, "-c", "-f", policy], [args.doas, "-C", doasconf])
        rows.append((n, vt, vm, dt, dm, ins))
        os.unlink(policy)

    print("workload %s: median of runs; peak RSS is the largest of the runs" % workload)
    print("%9s  %10s %12s %9s  %10s %12s %8s  %8s %8s %8s" %
          ("lines", "vikelo s", "vikelo l/s", "vikelo MB", "doas s", "doas l/s", "doas MB",
           "rate v/d", "mem v/d", "insn v/d"))
    for n, vt, vm, dt, dm, ins in rows:
        print("%9d  %10.4f %12.0f %9.1f  %10.4f %12.0f %8.1f  %8.2f %8.2f %8.2f" %
              (n, vt, n / vt, vm / 1024, dt, n / dt, dm / 1024, dt / vt, vm / dm, ins))
    times = {n: vt for n, vt, *_ in rows}
    for a, b in ((1000, 100000), (100000, 1000000)):
        if a in times and b in times:
            print("growth: vikelo t(%d)/t(%d) = %.1f (linear: at most %d)" %
                  (b, a, times[b] / times[a], b // a))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vikelo", default=default_vikelo())
    ap.add_argument("--doas", default="/usr/bin/doas")
    ap.add_argument("--sizes", default="1000,100000,1000000")
    ap.add_argument("--workload", choices=["mixed", "rules", "both"], default="both")
    ap.add_argument("--repeats", type=int, default=0,
                    help="runs of each program per size (default 21, 5 at 1,000,000 lines)")
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    workloads = ["mixed", "rules"] if args.workload == "both" else [args.workload]
    with tempfile.TemporaryDirectory(prefix="vikelo_bench.") as tmp:
        runstat = parse_bench.build_runstat(tmp)
        startup(runstat, args, tmp)
        for w in workloads:
            bench(runstat, args, tmp, sizes, w)


if __name__ == "__main__":
    main()
