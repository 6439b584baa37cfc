"""The report of the hostile-caller suite: every case, what it tried, what
must happen, and whether it held (with what was seen), failed (with why)
or was skipped (with why).

    python3 report.py RESULTS-DIR REPORT-FILE

reads the outcome files the module runs wrote to RESULTS-DIR (conftest.py),
writes the report to REPORT-FILE and prints it; ctest runs it as
hostile.report after every hostile module. It exits non-zero when a module
that started left no outcomes, or when no case ran at all.
"""

from __future__ import annotations

import json
import os
import sys
import textwrap
import time
from pathlib import Path


def report_lines(entries: list[dict]) -> list[str]:
    counts: dict[str, int] = {}
    for r in entries:
        key = "KNOWN FAULT" if r["outcome"] == "KNOWN FAULT" else r["outcome"].split()[0]
        counts[key] = counts.get(key, 0) + 1
    summary = ", ".join(f"{n} {k}" for k, n in sorted(counts.items()))
    stage = os.environ.get("KELO_PREFIX", "?")
    lines = [f"Hostile-caller report: {len(entries)} cases ({summary})",
             f"installed programs under {stage}, run by unprivileged test users, "
             f"{time.strftime('%Y-%m-%d %H:%M:%S')}", ""]
    wrap = textwrap.TextWrapper(width=100, initial_indent="    ", subsequent_indent="      ",
                                break_long_words=False, break_on_hyphens=False)
    for r in sorted(entries, key=lambda r: r["id"]):
        lines.append(f"{r['id']}: {r['outcome']}")
        lines += wrap.wrap(f"tries: {r['tries']}")
        lines += wrap.wrap(f"must: {r['must']}")
        if r["detail"]:
            lines += wrap.wrap(("saw: " if r["outcome"] == "held" else "why: ") + r["detail"])
    return lines


def main(argv: list[str]) -> int:
    if len(argv) != 3:
        print("usage: report.py RESULTS-DIR REPORT-FILE", file=sys.stderr)
        return 2
    results, out = Path(argv[1]), Path(argv[2])
    entries: list[dict] = []
    lost = []
    # A module run marks that it started; one that ended without its
    # outcomes (killed by ctest's time-out, say) is named.
    for started in sorted(results.glob("*.started")):
        f = started.with_suffix(".json")
        if f.exists():
            entries += json.loads(f.read_text())
        else:
            lost.append(started.stem)
    lines = report_lines(entries)
    out.write_text("\n".join(lines) + "\n")
    print("\n".join(lines))
    print(f"(written to {out})")
    if lost:
        print(f"report.py: no outcomes from {', '.join(lost)}", file=sys.stderr)
        return 1
    if not entries:
        print("report.py: no hostile-caller case ran", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
