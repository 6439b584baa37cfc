"""vikelo stopped at every moment of an edit of three files: killed with
SIGKILL before, during and after the editor and between the installations
(at every counted system call, by the fault injector of tests/shims), or
sent SIGINT, SIGTERM or SIGHUP while it waits.  Each live file must then be
exactly its old or its new self, and the next run must work.
"""

from __future__ import annotations

import os
import select
import signal
import subprocess
import time
from pathlib import Path

import pytest

from kelotest.vikelo import file_state, run_vikelo, write_policy


class ThreeFiles:
    """The default policy including two files; old and new state of each."""

    def __init__(self, default_policy: Path, policy_dir: Path, ed) -> None:
        self.main = default_policy
        self.incs = [policy_dir / "inc1", policy_dir / "inc2"]
        head = ed.defaults + "".join(f"#include {p}\n" for p in self.incs)
        self.old = {self.main: (head + "root ALL = ALL\n", 0o440, 0, 0)}
        self.new = {self.main: ((head + "root ALL = ALL\nmain ALL = ALL\n").encode(), 0o440, 0, 0)}
        for i, p in enumerate(self.incs):
            self.old[p] = (f"inc{i} ALL = ALL\n", 0o644, 1, 1)
            self.new[p] = (f"inc{i} ALL = ALL\nnew{i} ALL = ALL\n".encode(), 0o440, 0, 0)
        self.ed = ed

    def reset(self) -> None:
        for p, (text, mode, uid, gid) in self.old.items():
            for leftover in p.parent.glob(p.name + ".*"):
                leftover.unlink()
            write_policy(p, text, mode, uid, gid)

    def plan_edits(self) -> None:
        self.ed.plan([{"do": "append", "text": "main ALL = ALL\n"},
                      {"do": "append", "text": "new0 ALL = ALL\n"},
                      {"do": "append", "text": "new1 ALL = ALL\n"}])

    def states(self) -> dict[Path, str]:
        """"old" or "new" for each file; fails on anything else."""
        seen = {}
        for p in self.old:
            state = file_state(p)
            old = (self.old[p][0].encode(), *self.old[p][1:])
            assert state in (old, self.new[p]), f"{p} is neither old nor new: {state}"
            seen[p] = "old" if state == old else "new"
        return seen

    def check_next_run(self, vikelo: Path) -> None:
        """A plain run after the interrupted one sees the files as they are and ends cleanly."""
        before = {p: file_state(p) for p in self.old}
        self.ed.plan([])
        r = run_vikelo(vikelo, [], input="\n\n", env=self.ed.env())
        assert r.returncode == 0, r.stderr
        assert all("unchanged" in line for line in r.err_lines), r.stderr
        assert {p: file_state(p) for p in self.old} == before
        for p in self.old:
            assert list(p.parent.glob(p.name + ".*")) == []


@pytest.fixture
def files(default_policy, policy_dir, scripted_editor) -> ThreeFiles:
    return ThreeFiles(default_policy, policy_dir, scripted_editor)


def test_sigkill_at_every_step_leaves_each_file_old_or_new(stage, files):
    shim = stage.build_dir / "tests" / "shims" / "fault_inject.so"
    steps = 0
    for n in range(1, 500):
        files.reset()
        files.plan_edits()
        r = run_vikelo(stage.vikelo, [], input="\n\n", env=files.ed.env(), preload=shim,
                       extra_env={"FAULT_KILL_AT": str(n)})
        if r.returncode == 0:
            break
        assert r.returncode == -signal.SIGKILL, r.stderr
        steps += 1
        files.states()
        files.check_next_run(stage.vikelo)
    else:
        pytest.fail("vikelo never got to its end")
    assert set(files.states().values()) == {"new"}
    # The copies, three edits, the installations and their syncs were all stopped at.
    assert steps > 30


@pytest.mark.parametrize("edit", [0, 1, 2])
@pytest.mark.parametrize("then", ["keep", "append"])
def test_sigkill_during_the_editor_changes_nothing(stage, files, edit, then):
    files.reset()
    plan = [{"do": "append", "text": "main ALL = ALL\n"},
            {"do": "append", "text": "new0 ALL = ALL\n"},
            {"do": "append", "text": "new1 ALL = ALL\n"}]
    plan[edit] = {"do": "signal_parent", "sig": signal.SIGKILL, "pause": 0.1,
                  "then": {"do": then, "text": "late ALL = ALL\n"}}
    files.ed.plan(plan)
    r = run_vikelo(stage.vikelo, [], input="\n\n", env=files.ed.env())
    assert r.returncode == -signal.SIGKILL
    assert set(files.states().values()) == {"old"}
    files.check_next_run(stage.vikelo)


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP])
def test_a_terminating_signal_during_the_editor_ends_after_it(stage, files, sig):
    files.reset()
    files.ed.plan([{"do": "signal_parent", "sig": sig,
                    "then": {"do": "append", "text": "main ALL = ALL\n"}}])
    r = run_vikelo(stage.vikelo, [], input="\n\n", env=files.ed.env())
    assert r.returncode == sig
    assert r.err_lines == [f"vikelo exiting due to signal: {signal.strsignal(sig)}"]
    assert set(files.states().values()) == {"old"}
    for p in files.old:
        assert list(p.parent.glob(p.name + ".*")) == []
    assert len(files.ed.calls()) == 1


def test_keyboard_signals_during_the_editor_belong_to_the_editor(stage, files):
    files.reset()
    files.ed.plan([{"do": "signal_parent", "sig": signal.SIGINT,
                    "then": {"do": "append", "text": "main ALL = ALL\n"}},
                   {"do": "signal_parent", "sig": signal.SIGQUIT,
                    "then": {"do": "append", "text": "new0 ALL = ALL\n"}},
                   {"do": "append", "text": "new1 ALL = ALL\n"}])
    r = run_vikelo(stage.vikelo, [], input="\n\n", env=files.ed.env())
    assert (r.returncode, r.stderr) == (0, "")
    assert set(files.states().values()) == {"new"}


def wait_for_output(proc: subprocess.Popen, text: str, timeout: float = 30) -> str:
    """Reads proc's standard output until TEXT has come."""
    seen = ""
    deadline = time.monotonic() + timeout
    while text not in seen:
        left = deadline - time.monotonic()
        assert left > 0, f"{text!r} never came: {seen!r}"
        if select.select([proc.stdout], [], [], left)[0]:
            chunk = os.read(proc.stdout.fileno(), 4096).decode()
            assert chunk, f"output ended before {text!r}: {seen!r}"
            seen += chunk
    return seen


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT])
@pytest.mark.parametrize("prompt", ["press return", "What now?"])
def test_a_signal_at_a_prompt_removes_the_copies(stage, files, sig, prompt):
    files.reset()
    files.ed.plan([{"do": "append", "text": "main ALL = ALL\n" if prompt == "press return"
                    else "wrong\n"}])
    env = {"PATH": "/usr/bin:/bin", "LANG": "C", **files.ed.env()}
    proc = subprocess.Popen([str(stage.vikelo)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env)
    try:
        if prompt == "What now?":
            # Both included files are offered first; their editor keeps them.
            proc.stdin.write(b"\n\n")
            proc.stdin.flush()
        wait_for_output(proc, prompt)
        proc.send_signal(sig)
        # Standard input stays open until it has ended: its end would answer the prompt.
        proc.wait(timeout=30)
        _, err = proc.communicate(timeout=30)
    finally:
        proc.kill()
    assert proc.returncode == sig
    assert err.decode().splitlines()[-1] == f"vikelo exiting due to signal: {signal.strsignal(sig)}"
    assert set(files.states().values()) == {"old"}
    for p in files.old:
        assert list(p.parent.glob(p.name + ".*")) == []
