"""The hostile-caller suite: fixtures shared with the integration tests, and
the report that lists every case with what it tried, what must happen and
what did.

ctest runs each module as a test of its own (hostile.<module>), side by
side: each writes its cases' outcomes to $KELO_HOSTILE_RESULTS/<module>.json,
and hostile.report, run after all of them, writes the report of every case
to hostile-report.txt in the build directory and prints it (report.py). A
pytest run of its own (the folder, or one module) writes its report to
$KELO_HOSTILE_REPORT when that is set and prints it at the end.
"""

from __future__ import annotations

import json
import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "integration"))

from kelotest.fixtures import *  # noqa: E402,F401,F403
from report import report_lines  # noqa: E402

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


def _entries() -> list[dict]:
    return [{"id": r["case"].id, "tries": r["case"].tries, "must": r["case"].must,
             "outcome": r["outcome"], "detail": r["detail"]} for r in _results.values()]


def _run_name(session) -> str:
    modules = sorted({Path(str(item.fspath)).stem for item in session.items})
    part = os.environ.get("KELO_HOSTILE_PART")
    name = modules[0] if len(modules) == 1 else "suite"
    return f"{name}.{part}" if part else name


def pytest_collection_finish(session):
    results = os.environ.get("KELO_HOSTILE_RESULTS")
    if results and session.items:
        Path(results).mkdir(parents=True, exist_ok=True)
        Path(results, f"{_run_name(session)}.started").touch()


def pytest_sessionfinish(session, exitstatus):
    if not _results:
        return
    results = os.environ.get("KELO_HOSTILE_RESULTS")
    if results:
        Path(results).mkdir(parents=True, exist_ok=True)
        Path(results, f"{_run_name(session)}.json").write_text(
            json.dumps(_entries(), indent=1) + "\n")
    path = os.environ.get("KELO_HOSTILE_REPORT")
    if path:
        Path(path).write_text("\n".join(report_lines(_entries())) + "\n")


def pytest_terminal_summary(terminalreporter, exitstatus, config):
    if not _results:
        return
    terminalreporter.section("hostile-caller cases of this run")
    for line in report_lines(_entries()):
        terminalreporter.write_line(line)
    path = os.environ.get("KELO_HOSTILE_REPORT")
    if path:
        terminalreporter.write_line(f"(written to {path})")
