"""Driving the installed vikelo with a scripted editor.

The editor is a small program that vikelo runs as it would run vi: it
records every invocation (its arguments and the copy's content as it found
it) and then carries out the next step of a plan the test wrote, such as
appending a rule, emptying the copy or killing vikelo.  The policy files
name it in their "editor" Defaults, so vikelo takes it as the administrator's
editor without any environment variable.
"""

from __future__ import annotations

import json
import os
import stat
import subprocess
import tempfile
from dataclasses import dataclass
from pathlib import Path

import pytest

# Steps: {"do": "append"|"write", "text": T}, {"do": "keep"}, {"do": "empty"},
# {"do": "replace_live", "path": P} (another program replaces the live file),
# {"do": "signal_parent", "sig": N, "then": STEP} (signals vikelo, then STEP),
# {"do": "wait_for", "path": P} (waits until P exists, then keeps the copy),
# {"do": "exit", "status": N}.  No step left: keep.  Any step may end the
# editor with "status": N, or with "die": SIG (it then kills itself), as an
# editor that hit a full disk or crashed would end after writing.
EDITOR = r"""#!/usr/bin/python3
import json, os, signal, sys, time
WHO = "editor"
d = os.environ["VIKELO_TEST_DIR"]
copy = sys.argv[-1]
with open(copy, "rb") as f:
    content = f.read().decode("utf-8", "surrogateescape")
st = os.stat(copy)
with open(os.path.join(d, "calls"), "a") as f:
    f.write(json.dumps({"argv": sys.argv, "content": content, "who": WHO,
                        "mode": st.st_mode & 0o7777, "uid": st.st_uid}) + "\n")
plan_path = os.path.join(d, "plan")
with open(plan_path) as f:
    plan = json.load(f)
step = plan.pop(0) if plan else {"do": "keep"}
with open(plan_path, "w") as f:
    json.dump(plan, f)

def run(step):
    do = step["do"]
    if do == "signal_parent":
        os.kill(os.getppid(), step["sig"])
        time.sleep(step.get("pause", 0))
        return run(step.get("then", {"do": "keep"}))
    if do == "append":
        with open(copy, "a") as f:
            f.write(step["text"])
    elif do == "write":
        with open(copy, "w") as f:
            f.write(step["text"])
    elif do == "empty":
        open(copy, "w").close()
    elif do == "replace_live":
        tmp = step["path"] + ".other"
        with open(tmp, "w") as f:
            f.write(step["text"])
        os.rename(tmp, step["path"])
        return run(step.get("then", {"do": "keep"}))
    elif do == "wait_for":
        deadline = time.monotonic() + 60
        while not os.path.exists(step["path"]) and time.monotonic() < deadline:
            time.sleep(0.02)
    elif do == "exit":
        sys.exit(step["status"])
    if "die" in step:
        os.kill(os.getpid(), step["die"])
    return step.get("status", 0)

sys.exit(run(step))
"""


@dataclass
class Result:
    returncode: int
    stdout: str
    stderr: str

    @property
    def err_lines(self) -> list[str]:
        return self.stderr.splitlines()

    @property
    def out_lines(self) -> list[str]:
        return self.stdout.splitlines()


class ScriptedEditor:
    """The editor program, its plan and its record, in a root-owned directory.

    vikelo runs only an editor that root alone can change, in directories
    that root alone can change: BASE is such a directory (the stage's).
    """

    def __init__(self, base: Path | None = None) -> None:
        self.dir = Path(tempfile.mkdtemp(prefix="vikelo-ed-", dir=base))
        os.chmod(self.dir, 0o755)
        self.path = self.dir / "editor"
        self.copy_to(self.path)
        self.plan([])

    def copy_to(self, path: Path, who: str = "editor", uid: int = 0, gid: int = 0,
                mode: int = 0o755) -> Path:
        """Another copy of the program at PATH, following the same plan; its
        calls are recorded with "who": WHO."""
        path = Path(path)
        path.write_text(EDITOR.replace('WHO = "editor"', f"WHO = {who!r}", 1))
        os.chown(path, uid, gid)
        os.chmod(path, mode)
        return path

    def plan(self, steps: list[dict]) -> None:
        """The steps of the next edits; forgets the calls so far."""
        # Writable by all, so that vikelo run by a test user can drive it too.
        for name, text in (("plan", json.dumps(steps)), ("calls", "")):
            (self.dir / name).write_text(text)
            os.chmod(self.dir / name, 0o666)

    def calls(self) -> list[dict]:
        p = self.dir / "calls"
        if not p.exists():
            return []
        return [json.loads(line) for line in p.read_text().splitlines()]

    @property
    def defaults(self) -> str:
        """The Defaults line that makes vikelo use this editor."""
        return f"Defaults editor={self.path}\n"

    def env(self) -> dict[str, str]:
        return {"VIKELO_TEST_DIR": str(self.dir)}

    def cleanup(self) -> None:
        subprocess.run(["rm", "-rf", str(self.dir)], check=False)


def run_vikelo(vikelo: Path, args: list[str], *, input: str | None = "",
               env: dict[str, str] | None = None, user=None, timeout: float = 60,
               preload: Path | None = None, extra_env: dict[str, str] | None = None) -> Result:
    """Run vikelo (as root unless USER) with a plain environment; wait for it."""
    full = {"PATH": "/usr/bin:/bin", "LANG": "C", "HOME": "/root", "TERM": "dumb"}
    full.update(env or {})
    full.update(extra_env or {})
    if preload is not None:
        full["LD_PRELOAD"] = str(preload)
    kw: dict = {}
    if user is not None:
        kw = {"user": user.uid, "group": user.gid, "extra_groups": list(user.all_gids)}
    proc = subprocess.run([str(vikelo), *args], input=input if input is not None else None,
                          stdin=None if input is not None else subprocess.DEVNULL,
                          capture_output=True, text=True, env=full, timeout=timeout,
                          cwd="/", **kw)
    return Result(proc.returncode, proc.stdout, proc.stderr)


def file_state(path: Path) -> tuple[bytes, int, int, int] | None:
    """Content, mode bits, uid and gid of PATH, or None when it is missing."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return None
    if not stat.S_ISREG(st.st_mode):
        return (b"", stat.S_IFMT(st.st_mode), st.st_uid, st.st_gid)
    return (Path(path).read_bytes(), stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid)


def write_policy(path: Path, text: str, mode: int = 0o440, uid: int = 0, gid: int = 0) -> Path:
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    os.chown(path, uid, gid)
    os.chmod(path, mode)
    return path


@pytest.fixture
def vikelo(stage) -> Path:
    return stage.vikelo


def edit(vikelo, ed, args=(), input="", **kw):
    return run_vikelo(vikelo, list(args), input=input, env={**ed.env(), **kw.pop("env", {})}, **kw)


def leftovers(path: Path) -> list[str]:
    return sorted(p.name for p in path.parent.glob(path.name + ".*"))
