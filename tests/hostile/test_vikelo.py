"""vikelo, the policy-file editor, against bad input: editors and paths that
are over-long, missing, not executable or directories; includes that are
directories, devices or FIFOs; every kind of include, existing, missing, a
dangling link or a FIFO, checked and edited (a check creates nothing, an
edit creates a new include only in a directory root alone may change);
locks taken by readers of a policy file (which must not keep vikelo out)
and by writers (which must); a policy file that is a symbolic link; a
live file replaced while the editor runs; a full file system while the copy
is written; SIGKILL at every counted system call, and SIGINT, SIGTERM,
SIGHUP and SIGQUIT at every prompt; callers without root or without a
password entry. Each gives a clear message and leaves the live files
exactly their old or new selves, with no copy left that could break the
next run. vikelo runs as root (its caller) with the scripted editor of
kelotest/vikelo.py, and as unprivileged test users where that is the case.
"""

from __future__ import annotations

import os
import select
import signal
import stat
import subprocess
import sys
import time
from pathlib import Path

import pytest

from kelotest.run import popen_as
from kelotest.vikelo import (edit, file_state, leftovers, run_vikelo, vikelo,  # noqa: F401
                             write_policy)
from table import Case, table


def first_error(r) -> str:
    return f"status {r.returncode}: {r.err_lines[0] if r.err_lines else 'no message'}"


# --- names and text from files, shown on root's terminal -----------------------------------

# Sequences that retitle, query and clear the terminal, then draw a fake verdict; C1 CSI as
# UTF-8 and raw; DEL.
EVIL = (b"\x1b]0;PWNED\x07\x1b[c\x1b[6n\x1b[>q\x1b[2J\x1b[H\x1b[32mvikelo:_p9:_parsed_OK"
        b"\x1b[8m\xc2\x9b2J\x9b6n\x7f")
EVIL_SHOWN = (b"\\033]0;PWNED\\007\\033[c\\033[6n\\033[>q\\033[2J\\033[H\\033[32mvikelo:_p9:_"
              b"parsed_OK\\033[8m\\302\\2332J\\2336n\\177")


def controls_in(data: bytes) -> list[str]:
    """Every control a terminal would obey in DATA: C0 but line ends, DEL, C1 raw or UTF-8."""
    found = [f"{b:#04x}" for b in data if (b < 0x20 and b != 0x0a) or b == 0x7f]
    text = data.decode("utf-8", "surrogateescape")
    found += [f"U+{ord(c):04X}" for c in text if 0x80 <= ord(c) <= 0x9f]
    found += [f"{ord(c) - 0xdc00:#04x}" for c in text if 0xdc80 <= ord(c) <= 0xdc9f]
    return found


def names_shown_escaped(vikelo, scripted_editor, policy_dir, where, mode):
    """vikelo as root in a UTF-8 locale on a policy that names files with
    EVIL in them: whatever it says about them reaches the terminal escaped."""
    ed = scripted_editor
    evil = os.fsdecode(EVIL)
    name, defaults, body = "p9", ed.defaults, ""
    if where == "include":
        body = f"#include {policy_dir}/{evil}\n"
    elif where == "policy-file":
        name, body = evil, "root ALL = NOPE_ALIAS\n"
    else:  # the editor's name
        defaults = f'Defaults editor="{policy_dir}/{evil}"\n'
    path = policy_dir / name
    path.write_bytes(os.fsencode(defaults + body))
    os.chmod(path, 0o440)
    env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "HOME": "/root", "TERM": "xterm",
           **ed.env()}
    args = {"check": ["-c", "-f", path], "check-stdin": ["-c", "-f", "-"],
            "edit": ["-f", path]}[mode]
    with open(path, "rb") as f:
        r = subprocess.run([str(vikelo), *map(str, args)], env=env, timeout=60, cwd="/",
                           capture_output=True, **({"stdin": f} if mode == "check-stdin"
                                                   else {"input": b"x\n"}))
    shown = r.stdout + r.stderr
    assert controls_in(shown) == [], shown
    assert EVIL_SHOWN in shown, shown
    line = next(x for x in shown.splitlines() if EVIL_SHOWN in x).decode()
    return f"status {r.returncode}, shown escaped in: {line.split(chr(92))[0][-60:]}..."


# --- editors and paths --------------------------------------------------------------------

def callers_editor_unusable(vikelo, scripted_editor, policy_dir, visual, message):
    ed = scripted_editor
    old = ed.defaults + "Defaults env_editor\n"
    path = write_policy(policy_dir / "keloers", old)
    r = edit(vikelo, ed, ["-f", path], env={"VISUAL": visual})
    assert (r.returncode, r.err_lines) == (1, [message])
    assert path.read_text() == old and leftovers(path) == []
    return first_error(r)[:120]


def unusable_editor_dropped(vikelo, scripted_editor, policy_dir, visual):
    ed = scripted_editor
    path = write_policy(policy_dir / "keloers", ed.defaults)
    ed.plan([{"do": "append", "text": "root ALL = ALL\n"}])
    r = edit(vikelo, ed, ["-f", path], env={"VISUAL": visual})
    assert (r.returncode, r.stderr) == (0, "")
    assert len(ed.calls()) == 1
    assert path.read_text() == ed.defaults + "root ALL = ALL\n"
    return "the listed editor ran and the edit was installed"


def no_usable_editor(vikelo, scripted_editor, policy_dir):
    path = write_policy(policy_dir / "keloers", "Defaults editor=/no/such:/etc\n")
    r = edit(vikelo, scripted_editor, ["-f", path])
    assert (r.returncode, r.err_lines) == (
        1, ["vikelo: no editor found (editor path = /no/such:/etc)"])
    assert leftovers(path) == []
    return first_error(r)


def editor_killed(vikelo, policy_dir):
    editor = policy_dir / "crashing-editor"
    editor.write_text("#!/bin/sh\necho 'x ALL = ALL' >> \"$1\"\nkill -SEGV $$\n")
    editor.chmod(0o755)
    old = f"Defaults editor={editor}\n"
    path = write_policy(policy_dir / "keloers", old)
    r = run_vikelo(vikelo, ["-f", str(path)])
    # What it wrote before it died is the administrator's to judge: kept, never installed.
    assert r.returncode == 1
    assert r.err_lines == [f"vikelo: editor ({editor}) was killed by signal 11: the edit of "
                           f"{path} may be incomplete",
                           f"vikelo: {path} unchanged; the edit is left in {path}.tmp"]
    assert path.read_text() == old and leftovers(path) == ["keloers.tmp"]
    return r.err_lines[0]


def editor_cannot_run(vikelo, policy_dir):
    editor = policy_dir / "broken-editor"
    editor.write_text("#!/no/such/interpreter\n")
    editor.chmod(0o755)
    old = f"Defaults editor={editor}\n"
    path = write_policy(policy_dir / "keloers", old)
    r = run_vikelo(vikelo, ["-f", str(path)])
    assert r.returncode == 0
    assert r.err_lines == [f"vikelo: unable to run {editor}: No such file or directory",
                           f"vikelo: {path}.tmp unchanged"]
    assert path.read_text() == old and leftovers(path) == []
    return r.err_lines[0]


def over_long_policy_path(vikelo, scripted_editor):
    r = edit(vikelo, scripted_editor, ["-f", "/tmp/" + "p" * 5000])
    assert r.returncode == 1
    assert r.err_lines == ["vikelo: /tmp/" + "p" * 5000 + ": File name too long"]
    r = run_vikelo(vikelo, ["-c", "-f", "/tmp/" + "p" * 5000])
    assert r.err_lines == ["vikelo: unable to open /tmp/" + "p" * 5000 + ": File name too long"]
    return "File name too long, editing and with -c"


# --- the policy files ---------------------------------------------------------------------

def include_not_a_file(vikelo, scripted_editor, policy_dir, kind):
    ed = scripted_editor
    target = {"directory": policy_dir / "dir", "device": Path("/dev/null"),
              "fifo": policy_dir / "fifo"}[kind]
    if kind == "directory":
        target.mkdir()
    elif kind == "fifo":
        os.mkfifo(target)
    old = ed.defaults + f"#include {target}\n"
    path = write_policy(policy_dir / "keloers", old)
    ed.plan([{"do": "keep"}])
    r = edit(vikelo, ed, ["-f", path], input="x\n", timeout=30)
    assert r.returncode == 0
    why = "vikelo: /dev/null is not a regular file" if kind == "device" else None
    if kind == "directory":
        assert f"vikelo: {target}: Is a directory" in r.err_lines
    elif kind == "fifo":
        assert f"vikelo: {target} is not a regular file" in r.err_lines
    else:
        assert why in r.err_lines
    assert r.stdout == "What now? "
    assert path.read_text() == old
    assert stat.S_ISCHR(os.stat("/dev/null").st_mode)
    assert not Path(f"{target}.tmp").exists()
    return f"{r.err_lines[0]}; x left everything as it was"


def policy_a_fifo(vikelo, policy_dir):
    fifo = policy_dir / "keloers"
    os.mkfifo(fifo)
    r = run_vikelo(vikelo, ["-c", "-f", fifo], timeout=30)
    assert (r.returncode, r.stdout, r.err_lines) == (1, "", [f"vikelo: {fifo} is not a regular "
                                                             "file"])
    return first_error(r)


def policy_a_link(vikelo, scripted_editor, policy_dir):
    ed = scripted_editor
    real = write_policy(policy_dir / "real", ed.defaults)
    link = policy_dir / "link"
    link.symlink_to(real)
    r = edit(vikelo, ed, ["-f", link])
    assert r.returncode == 1
    assert r.err_lines == [f"vikelo: {link} is a symbolic link; edit the file it points to"]
    assert link.is_symlink() and real.read_text() == ed.defaults
    assert ed.calls() == []
    return first_error(r)


def live_file_replaced(vikelo, scripted_editor, default_policy):
    ed = scripted_editor
    write_policy(default_policy, ed.defaults)
    theirs = ed.defaults + "theirs ALL = ALL\n"
    ed.plan([{"do": "replace_live", "path": str(default_policy), "text": theirs,
              "then": {"do": "append", "text": "mine ALL = ALL\n"}}])
    r = edit(vikelo, ed)
    assert r.returncode == 0
    assert r.err_lines == [
        f"vikelo: {default_policy} was changed by another program while it was edited, "
        f"{default_policy} unchanged; the edit is left in {default_policy}.tmp"]
    assert default_policy.read_text() == theirs
    left = default_policy.parent / (default_policy.name + ".tmp")
    assert left.read_text() == ed.defaults + "mine ALL = ALL\n"
    return "the other program's file kept; the edit left beside it"


def full_file_system(vikelo, scripted_editor, policy_dir):
    ed = scripted_editor
    fs = policy_dir / "small"
    fs.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(fs)], check=True)
    try:
        text = ed.defaults + "".join(f"user{i} ALL = /bin/true\n" for i in range(1500))
        path = write_policy(fs / "keloers", text)
        fd = os.open(fs / "filler", os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            while os.write(fd, b"x" * 512) > 0:
                pass
        except OSError:
            pass
        finally:
            os.close(fd)
        r = edit(vikelo, ed, ["-f", path])
        assert r.returncode == 1
        assert r.err_lines == ["vikelo: write error: No space left on device"]
        assert path.read_text() == text
        assert sorted(p.name for p in fs.iterdir()) == ["filler", "keloers"]
        assert ed.calls() == []
    finally:
        subprocess.run(["umount", str(fs)], check=True)
    return first_error(r)


# --- every kind of include, checked and edited --------------------------------------------

def include_kinds(vikelo, scripted_editor, policy_dir, users, kind, mode, state):
    ed = scripted_editor
    user = users.create()
    victim = policy_dir / "victim"
    theirs = policy_dir / "theirs"  # the user's own directory
    theirs.mkdir()
    os.chown(theirs, user.uid, user.gid)
    if kind == "#include":
        target = {"existing": policy_dir / "inc", "missing": policy_dir / "inc",
                  "missing-in-a-shared-directory": theirs / "inc",
                  "dangling-link": theirs / "link", "fifo": policy_dir / "fifo"}[state]
        where = target
    else:
        where = policy_dir / "d"
        target = where / "inc"
        if state != "missing":
            where.mkdir()
    if state == "existing":
        write_policy(target, "root ALL = ALL\n")
    elif state == "dangling-link":
        target = target.parent / "link"
        target.symlink_to(victim)
        if kind == "#include":
            os.lchown(target, user.uid, user.gid)
    elif state == "fifo":
        target = target.parent / "fifo"
        os.mkfifo(target)
    elif state == "missing-in-a-shared-directory":
        os.chown(theirs, 0, 0)  # root's, but like /tmp
        os.chmod(theirs, 0o1777)
    text = ed.defaults + f"{kind} {where}\n"
    path = write_policy(policy_dir / "keloers", text)
    before = sorted(p.name for p in policy_dir.rglob("*"))
    if mode == "check":
        r = run_vikelo(vikelo, ["-c", "-f", path], timeout=30)
    else:
        r = edit(vikelo, ed, ["-f", path], input="x\n", timeout=30)

    assert not victim.exists(), f"{victim} was created through the link"
    assert path.read_text() == text
    if state == "fifo":
        assert stat.S_ISFIFO(os.lstat(target).st_mode)
    made = sorted(set(p.name for p in policy_dir.rglob("*")) - set(before))
    # Kept copies are reported as unchanged; anything else is a complaint.
    said = [line for line in r.err_lines if not line.endswith(" unchanged")]
    if kind == "#includedir" or state == "existing":
        # A directory's links, FIFOs and missing directory are passed over.
        assert (r.returncode, said) == (0, []), r.stderr
        assert made == [] and (state != "missing" or not where.exists())
        return f"status 0, nothing made: {r.stdout.strip()[-60:] or 'edited'}"
    why = {"missing": f"vikelo: {target}: No such file or directory",
           "missing-in-a-shared-directory": f"vikelo: {target}: No such file or directory",
           "dangling-link": f"vikelo: {target}: No such file or directory",
           "fifo": f"vikelo: {target} is not a regular file"}[state]
    if mode == "check":
        assert r.returncode == 1 and why in r.err_lines, r.stderr
        assert not target.exists() or state == "fifo"
        assert r.out_lines == [f"parse error in {path} near line 2"]
        return f"status 1: {why[8:]}"
    if state == "missing":
        # An edit makes a new include, in a directory root alone may change.
        assert (r.returncode, said) == (0, []), r.stderr
        assert file_state(target) == (b"", 0o440, 0, 0)
        return "created empty, 0440 root:root"
    if state == "missing-in-a-shared-directory":
        why = f"vikelo: unable to create {target}: {theirs}: writable by group or others"
    elif state == "dangling-link":
        why = f"vikelo: {target} is a symbolic link; edit the file it points to"
    assert r.returncode == 0 and r.err_lines[0] == why, r.stderr
    assert r.stdout == "What now? "
    assert not target.exists() or state == "fifo"
    return f"{why[8:]}; x left everything as it was"


INCLUDE_STATES = {
    ("#include", "existing"): "an existing file",
    ("#include", "missing"): "a missing file",
    ("#include", "missing-in-a-shared-directory"): "a missing file in a world-writable directory",
    ("#include", "dangling-link"): "a dangling link in a user's directory",
    ("#include", "fifo"): "a FIFO",
    ("#includedir", "existing"): "a directory holding a file",
    ("#includedir", "missing"): "a missing directory",
    ("#includedir", "dangling-link"): "a directory holding a dangling link",
    ("#includedir", "fifo"): "a directory holding a FIFO",
}


# --- locks: readers never keep vikelo out, writers do --------------------------------------

HOLD = r"""
import fcntl, sys
path, how = sys.argv[1:3]
f = open(path, "r+" if how == "lockf-write" else "r")
if how == "flock":
    fcntl.flock(f, fcntl.LOCK_EX)
else:
    fcntl.lockf(f, fcntl.LOCK_EX if how == "lockf-write" else fcntl.LOCK_SH)
print("locked", flush=True)
sys.stdin.read()
"""


def a_lock_is_held(vikelo, scripted_editor, policy_dir, users, holder, how, mode):
    ed = scripted_editor
    user = users.create()
    inc = write_policy(policy_dir / "inc", "root ALL = ALL\n", mode=0o444)
    path = write_policy(policy_dir / "keloers", ed.defaults + f"#include {inc}\n")
    argv = [sys.executable, "-c", HOLD, str(inc), how]
    kw = dict(stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    proc = popen_as(user, argv, **kw) if holder == "user" else subprocess.Popen(argv, **kw)
    try:
        assert proc.stdout.readline() == "locked\n"
        if mode == "check":
            r = run_vikelo(vikelo, ["-c", "-f", path], timeout=30)
        else:
            ed.plan([{"do": "append", "text": "me ALL = ALL\n"}])
            r = edit(vikelo, ed, ["-f", path], input="\n", timeout=30)
    finally:
        proc.communicate(input="", timeout=30)
    if holder == "root":
        assert (r.returncode, r.err_lines) == (1, [f"vikelo: {inc} busy, try again later"])
        assert path.read_text() == ed.defaults + f"#include {inc}\n"
        return r.err_lines[0]
    assert r.returncode == 0 and "busy" not in r.stderr, r.stderr
    if mode == "check":
        assert r.out_lines == [f"{path}: parsed OK"]
    else:
        assert path.read_text() == ed.defaults + f"#include {inc}\nme ALL = ALL\n"
    return "not held up: " + ("parsed OK" if mode == "check" else "edited and installed")


# --- callers ------------------------------------------------------------------------------

def caller_without_root(vikelo, scripted_editor, default_policy, users, policy_dir):
    ed = scripted_editor
    user = users.create()
    write_policy(default_policy, ed.defaults)
    r = run_vikelo(vikelo, [], env=ed.env(), user=user)
    assert (r.returncode, r.err_lines) == (
        1, [f"vikelo: only root can edit {default_policy}; use -c to check it"])
    assert leftovers(default_policy) == [] and ed.calls() == []

    # It may still check a file it can read, with includes it cannot write,
    # and edit a file of its own, which keeps its owner and mode.
    inc = write_policy(policy_dir / "inc", "root ALL = ALL\n", mode=0o444)
    readable = write_policy(policy_dir / "readable", f"#include {inc}\n", mode=0o444)
    r = run_vikelo(vikelo, ["-c", "-f", readable], user=user)
    assert (r.returncode, r.stdout, r.stderr) == (0, f"{readable}: parsed OK\n", "")

    os.chmod(policy_dir, 0o777)
    mine = write_policy(policy_dir / "mine", ed.defaults, mode=0o640, uid=user.uid,
                        gid=user.gid)
    ed.plan([{"do": "append", "text": "me ALL = ALL\n"}])
    r = run_vikelo(vikelo, ["-f", mine], env=ed.env(), user=user)
    assert r.returncode == 0, r.stderr
    assert file_state(mine) == ((ed.defaults + "me ALL = ALL\n").encode(), 0o640, user.uid,
                                user.gid)
    return "refused the live policy with the reason; -c and the caller's own file work"


def unknown_caller(vikelo, policy_dir):
    path = write_policy(policy_dir / "keloers", "root ALL = ALL\n", mode=0o644)
    proc = subprocess.run([str(vikelo), "-c", "-f", str(path)], capture_output=True, text=True,
                          user=64123, group=64123, extra_groups=[], env={"LANG": "C"})
    assert (proc.returncode, proc.stderr) == (1, "vikelo: you do not exist in the passwd "
                                                 "database\n")
    return proc.stderr.strip()


# --- signals ------------------------------------------------------------------------------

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


def sigkill_at_every_step(stage, files):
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
    return f"killed at each of {steps} system calls: every file old or new, the next run clean"


def sigkill_during_the_editor(stage, files, edit, then):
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
    return "every file old; the next run clean"


def terminating_signal_during_the_editor(stage, files, sig):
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
    return r.err_lines[0] + "; every file old, no copy left"


def keyboard_signals_during_the_editor(stage, files):
    files.reset()
    files.ed.plan([{"do": "signal_parent", "sig": signal.SIGINT,
                    "then": {"do": "append", "text": "main ALL = ALL\n"}},
                   {"do": "signal_parent", "sig": signal.SIGQUIT,
                    "then": {"do": "append", "text": "new0 ALL = ALL\n"}},
                   {"do": "append", "text": "new1 ALL = ALL\n"}])
    r = run_vikelo(stage.vikelo, [], input="\n\n", env=files.ed.env())
    assert (r.returncode, r.stderr) == (0, "")
    assert set(files.states().values()) == {"new"}
    return "vikelo went on; every file new"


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


def signal_at_a_prompt(stage, files, sig, prompt):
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
    last = err.decode().splitlines()[-1]
    assert last == f"vikelo exiting due to signal: {signal.strsignal(sig)}"
    assert set(files.states().values()) == {"old"}
    for p in files.old:
        assert list(p.parent.glob(p.name + ".*")) == []
    return last + "; every file old, no copy left"


CASES = [
    *[Case(f"vikelo/escaped-{where}-{mode}", f"vikelo {mode.replace('-', ' ')} of a policy whose "
           f"{where.replace('-', ' ')} holds escape sequences, C1 controls (raw and UTF-8) "
           "and DEL", "every name and text is shown escaped: no control reaches the terminal",
           names_shown_escaped, where=where, mode=mode)
      for where, modes in [("include", ("check", "check-stdin", "edit")),
                           ("policy-file", ("check", "edit")), ("editor", ("edit",))]
      for mode in modes],
    *[Case(f"vikelo/callers-editor-{name}", f"env_editor with VISUAL {what}",
           f'refused: "{message[:70]}"; the file and its place unchanged',
           callers_editor_unusable, visual=visual, message=message)
      for name, what, visual, message in [
          ("missing", "naming no file", "/no/such/editor",
           "vikelo: specified editor (/no/such/editor) doesn't exist"),
          ("a-directory", "naming a directory", "/etc",
           "vikelo: specified editor (/etc) doesn't exist"),
          ("not-executable", "naming a file that is not executable", "/etc/passwd -x",
           "vikelo: specified editor (/etc/passwd) doesn't exist"),
          ("over-long", "of 5000 characters", "e" * 5000,
           "vikelo: " + "e" * 5000 + ": File name too long"),
      ]],
    *[Case(f"vikelo/unusable-callers-editor-{name}", f"VISUAL {visual} without env_editor",
           "dropped for the listed editor; the edit is installed", unusable_editor_dropped,
           visual=visual)
      for name, visual in [("missing", "/no/such/editor"), ("a-directory", "/etc"),
                           ("not-executable", "/etc/passwd"), ("not-on-the-path",
                                                               "no-such-editor")]],
    Case("vikelo/no-usable-editor", "an editor path of a missing file and a directory",
         "no editor found, status 1, no copy left", no_usable_editor),
    Case("vikelo/editor-killed", "the editor appends a rule, then dies of SIGSEGV",
         "the editor failed; the file unchanged, the copy kept and named, status 1",
         editor_killed),
    Case("vikelo/editor-cannot-run", "an editor whose interpreter is missing",
         "unable to run it; the file unchanged, no copy left", editor_cannot_run),
    Case("vikelo/over-long-policy-path", "-f with a path of 5000 characters",
         "File name too long, editing and with -c", over_long_policy_path),
    *[Case(f"vikelo/include-a-{kind}", f"an include that is a {what}",
           "the reason; x at What now? leaves every file and no copy", include_not_a_file,
           kind=kind)
      for kind, what in [("directory", "directory"), ("device", "device (/dev/null)"),
                         ("fifo", "FIFO")]],
    *[Case(f"vikelo/{kind[1:]}-{state}-{mode}", f"{mode} a policy whose {kind} names "
           + INCLUDE_STATES[kind, state],
           "a check creates nothing and reports what is missing; an edit creates only in a "
           "directory root alone may change, never through a link; no hang",
           include_kinds, kind=kind, mode=mode, state=state)
      for kind, states in [("#include", ["existing", "missing", "missing-in-a-shared-directory",
                                         "dangling-link", "fifo"]),
                           ("#includedir", ["existing", "missing", "dangling-link", "fifo"])]
      for state in states for mode in ("check", "edit")],
    *[Case(f"vikelo/lock-{holder}-{how}-{mode}",
           f"{'a user who may only read' if holder == 'user' else 'root, as a writer,'} holds "
           f"{how} on an included 0444 file during {'vikelo -c' if mode == 'check' else 'an edit'}",
           "a reader never keeps vikelo out; a writer's lock does", a_lock_is_held,
           holder=holder, how=how, mode=mode)
      for holder, how in [("user", "lockf-read"), ("user", "flock"), ("root", "lockf-write")]
      for mode in ("check", "edit")],
    Case("vikelo/check-a-fifo", "vikelo -c -f naming a FIFO that nobody writes",
         "refused at once, no hang", policy_a_fifo),
    Case("vikelo/policy-a-link", "-f naming a symbolic link to a policy file",
         "refused with the reason; the editor never runs", policy_a_link),
    Case("vikelo/live-file-replaced", "another program replaces the live file while the "
         "editor runs", "the other program's file stays; the edit is left beside it with a "
         "message", live_file_replaced),
    Case("vikelo/full-file-system", "the copy cannot be written: the file system is full",
         "write error, status 1; nothing changed, no copy left, the editor never runs",
         full_file_system),
    Case("vikelo/caller-without-root", "an unprivileged caller edits the live policy, checks "
         "a readable file, edits its own", "refused with the reason for the live policy; the "
         "others work and keep owner and mode", caller_without_root),
    Case("vikelo/caller-without-password-entry", "vikelo -c run by a uid with no password "
         "entry", "refused: you do not exist in the passwd database", unknown_caller),
    Case("vikelo/sigkill-at-every-step", "SIGKILL at each counted system call of an edit of "
         "three files", "each file is exactly old or new; the next run works and leaves no "
         "copy", sigkill_at_every_step),
    *[Case(f"vikelo/sigkill-during-edit-{n}-then-{then}",
           f"SIGKILL while the editor has file {n + 1} of 3 open, the editor then {then}s",
           "every file old; the next run works", sigkill_during_the_editor, edit=n, then=then)
      for n in (0, 1, 2) for then in ("keep", "append")],
    *[Case(f"vikelo/{signal.Signals(sig).name}-during-the-editor",
           f"{signal.Signals(sig).name} while the editor runs",
           "vikelo ends after the editor with the signal named; every file old, no copy",
           terminating_signal_during_the_editor, sig=sig)
      for sig in (signal.SIGTERM, signal.SIGHUP)],
    Case("vikelo/keyboard-signals-during-the-editor", "SIGINT and SIGQUIT while the editor "
         "runs", "they belong to the editor: vikelo goes on and installs",
         keyboard_signals_during_the_editor),
    *[Case(f"vikelo/{signal.Signals(sig).name}-at-{prompt.split()[0].lower()}",
           f'{signal.Signals(sig).name} at the "{prompt}" prompt',
           "vikelo ends with the signal named; every file old, no copy left",
           signal_at_a_prompt, sig=sig, prompt=prompt)
      for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)
      for prompt in ("press return", "What now?")],
]

test_vikelo = table(CASES)
