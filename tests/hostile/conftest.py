"""The hostile-caller suite: fixtures shared with the integration tests, and
the report that lists every case with what it tried, what must happen and
what did.

The report is written to $KELO_HOSTILE_REPORT (ctest sets it to
hostile-report.txt in the build directory) and printed at the end of the
run.
"""

from __future__ import annotations

import os
import sys
import textwrap
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "integration"))

from kelotest.fixtures import *  # noqa: E402,F401,F403

_results: dict[str, dict] = {}


def _case_of(item):
    callspec = getattr(item, "callspec", None)
    return callspec.params.get("case") if callspec is not None else None


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    case = _case_of(item)
    if case is None:
        return
    entry = _results.setdefault(case.id, {"case": case, "outcome": "not run", "detail": ""})
    observed = dict(item.user_properties).get("observed", "")
    if hasattr(report, "wasxfail"):
        entry.update(outcome="KNOWN FAULT", detail=report.wasxfail.removeprefix("reason: "))
    elif report.skipped:
        reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
        entry.update(outcome="skipped", detail=reason.removeprefix("Skipped: "))
    elif report.failed:
        what = "setup" if report.when == "setup" else "teardown" if report.when == "teardown" \
            else ""
        message = getattr(report.longrepr, "reprcrash", None)
        text = message.message if message is not None else str(report.longrepr)
        entry.update(outcome="FAILED" + (f" in {what}" if what else ""),
                     detail=text.strip().splitlines()[0] if text.strip() else "")
    elif report.when == "call":
        entry.update(outcome="held", detail=observed)


def _report_lines(session) -> list[str]:
    counts: dict[str, int] = {}
    for r in _results.values():
        key = "KNOWN FAULT" if r["outcome"] == "KNOWN FAULT" else r["outcome"].split()[0]
        counts[key] = counts.get(key, 0) + 1
    summary = ", ".join(f"{n} {k}" for k, n in sorted(counts.items()))
    stage = os.environ.get("KELO_PREFIX", "?")
    lines = [f"Hostile-caller report: {len(_results)} cases ({summary})",
             f"installed programs under {stage}, run by unprivileged test users, "
             f"{time.strftime('%Y-%m-%d %H:%M:%S')}", ""]
    wrap = textwrap.TextWrapper(width=100, initial_indent="    ", subsequent_indent="      ",
                                break_long_words=False, break_on_hyphens=False)
    for r in sorted(_results.values(), key=lambda r: r["case"].id):
        case = r["case"]
        lines.append(f"{case.id}: {r['outcome']}")
        lines += wrap.wrap(f"tries: {case.tries}")
        lines += wrap.wrap(f"must: {case.must}")
        if r["detail"]:
            lines += wrap.wrap(("saw: " if r["outcome"] == "held" else "why: ") + r["detail"])
    return lines


def pytest_sessionfinish(session, exitstatus):
    if not _results:
        return
    path = os.environ.get("KELO_HOSTILE_REPORT")
    if path:
        Path(path).write_text("\n".join(_report_lines(session)) + "\n")


def pytest_terminal_summary(terminalreporter, exitstatus, config):
    if not _results:
        return
    terminalreporter.section("hostile-caller report")
    for line in _report_lines(None):
        terminalreporter.write_line(line)
    path = os.environ.get("KELO_HOSTILE_REPORT")
    if path:
        terminalreporter.write_line(f"(written to {path})")
