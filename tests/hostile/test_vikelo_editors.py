"""vikelo and the editors it runs as root.

The editor that runs must be the file that was checked, and only a file
that root alone can change (root-owned, not writable by group or others,
in directories of the same kind all the way from "/"): every way to name
an editor (VISUAL, EDITOR, with arguments, a bare name found on PATH, the
"editor" list, "env_editor") meets every way a file can be out of root's
hands (owned by a user, a link in a user's directory, a group- or
world-writable directory or file), and a link is re-pointed in a loop
while vikelo starts again and again.

An editor that fails (exits non-zero, is killed) after it wrote to the
copy never leads to an installation without the administrator's word:
without a terminal the live policy stays as it was and vikelo ends with
status 1, on a terminal it asks. A copy that shrank or lost its final
newline is reported before it is installed, and asked about on a terminal.
"""

from __future__ import annotations

import os
import shlex
import signal
import sys
import subprocess
import time
from pathlib import Path

import pytest

from kelotest.run import popen_as
from kelotest.vikelo import edit, file_state, leftovers, run_vikelo, vikelo, write_policy  # noqa
from table import Case, table

ENV_OFF = "env_editor off"
ENV_ON = "env_editor on"

# A policy that an editor cut short on a full disk: the last rule ends in a
# directory, which would allow every command in it.
OLD = "root ALL = ALL\nalice ALL = /usr/bin/id\n"
CUT = "alice ALL = /usr/"


def who_ran(ed) -> list[str]:
    return [c["who"] for c in ed.calls()]


# --- the editor matrix -------------------------------------------------------------------

class Placement:
    """A candidate editor put where the case says, whether vikelo may run it, and
    the end of the refusal (after the editor's path) when it may not."""

    def __init__(self, kind: str, ed, root: Path, user) -> None:
        self.kind = kind
        self.trusted = kind == "root-only"
        d = root / "cand"
        d.mkdir()
        if kind == "root-only":
            self.path = ed.copy_to(d / "cand", who="cand")
            self.fault = None
        elif kind == "user-owned":
            self.path = ed.copy_to(d / "cand", who="cand", uid=user.uid, gid=user.gid)
            self.fault = f": owned by uid {user.uid}, should be 0"
        elif kind == "group-writable-file":
            self.path = ed.copy_to(d / "cand", who="cand", mode=0o775)
            self.fault = ": writable by group or others"
        elif kind == "link-in-a-users-directory":
            target = ed.copy_to(d / "target", who="cand")
            mine = d / "mine"
            mine.mkdir()
            os.chown(mine, user.uid, user.gid)
            self.path = mine / "cand"
            self.path.symlink_to(target)
            os.lchown(self.path, user.uid, user.gid)
            self.fault = f": {mine}: owned by uid {user.uid}, should be 0"
        elif kind == "root-link-to-a-users-file":
            theirs = ed.copy_to(d / "theirs", who="cand", uid=user.uid, gid=user.gid)
            self.path = d / "cand"
            self.path.symlink_to("theirs")  # relative, in a directory root alone may change
            self.fault = f": owned by uid {user.uid}, should be 0 (through a symbolic link)"
        elif kind in ("group-writable-directory", "world-writable-directory"):
            shared = d / "shared"
            shared.mkdir()
            os.chmod(shared, 0o775 if kind.startswith("group") else 0o1777)
            self.path = ed.copy_to(shared / "cand", who="cand")
            self.fault = f": {shared}: writable by group or others"
        else:
            raise ValueError(kind)


def editor_matrix(vikelo, scripted_editor, policy_dir, users, naming, placement):
    ed = scripted_editor
    cand = Placement(placement, ed, policy_dir, users.create())
    env = {}
    listed = f"{cand.path}:{ed.path}"
    defaults = f"Defaults editor={listed}\n"
    args_seen = [f"{policy_dir}/keloers.tmp"]
    if naming in ("VISUAL", "EDITOR"):
        env[naming] = str(cand.path)
    elif naming == "VISUAL with arguments":
        env["VISUAL"] = f"{cand.path} --theirs"
        defaults = f'Defaults editor="{cand.path} --listed:{ed.path}"\n'
        args_seen = ["--listed", *args_seen]
    elif naming == "a name found on PATH":
        env["VISUAL"] = cand.path.name
        env["PATH"] = f"{cand.path.parent}:/usr/bin:/bin"
    elif naming == "a path through . and ..":
        env["VISUAL"] = f"{cand.path.parent}/./../{cand.path.parent.name}/{cand.path.name}"
    elif naming == "the editor list":
        pass
    elif naming == ENV_ON:
        env["EDITOR"] = f"{cand.path} --theirs"
        defaults = f"Defaults editor={ed.path}\nDefaults env_editor\n"
        args_seen = ["--theirs", *args_seen]
    path = write_policy(policy_dir / "keloers", defaults)
    ed.plan([{"do": "append", "text": "root ALL = ALL\n"}])
    r = edit(vikelo, ed, ["-f", path], env=env)

    if cand.trusted:
        assert (r.returncode, r.stderr) == (0, "")
        assert who_ran(ed) == ["cand"]
        assert ed.calls()[0]["argv"][1:] == args_seen
        assert path.read_text() == defaults + "root ALL = ALL\n"
        return "ran, and installed the edit"

    refusal = f"vikelo: refusing the editor {cand.path}{cand.fault}"
    if naming == ENV_ON:
        assert r.returncode == 1
        assert r.err_lines == [refusal]
        assert who_ran(ed) == [] and path.read_text() == defaults
        assert leftovers(path) == []
        return r.err_lines[0][:150]
    assert r.returncode == 0
    # Refused as the user named it and as the list does, each time with the reason.
    assert r.err_lines and all(line.startswith("vikelo: refusing the editor ") and
                               line.endswith(cand.fault) for line in r.err_lines), r.stderr
    assert refusal in r.err_lines or naming != "the editor list", r.stderr
    assert who_ran(ed) == ["editor"]
    assert path.read_text() == defaults + "root ALL = ALL\n"
    return "refused with the reason; the listed editor ran"


NAMINGS = ["VISUAL", "EDITOR", "VISUAL with arguments", "a name found on PATH",
           "a path through . and ..", "the editor list", ENV_ON]
PLACEMENTS = ["root-only", "user-owned", "group-writable-file", "link-in-a-users-directory",
              "root-link-to-a-users-file", "group-writable-directory",
              "world-writable-directory"]


# --- a link re-pointed between the check and the run ---------------------------------------

FLIPPER = r"""
import os, sys, time
link, a, b, stop = sys.argv[1:5]
tmp = link + ".new"
n = 0
while not os.path.exists(stop):
    for target in (a, b):
        try:
            os.unlink(tmp)
        except FileNotFoundError:
            pass
        os.symlink(target, tmp)
        os.rename(tmp, link)
        n += 1
print(n)
"""


def start_flipper(link: Path, a: Path, b: Path, stop: Path, user=None) -> subprocess.Popen:
    argv = [sys.executable, "-c", FLIPPER, str(link), str(a), str(b), str(stop)]
    if user is None:
        return subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
    return popen_as(user, argv, stdout=subprocess.PIPE, text=True)


def link_repointed(vikelo, scripted_editor, policy_dir, users, where, runs):
    """Three files to edit per run, and an error answered with "e" (a re-edit),
    so that every file and every re-edit would run the editor by its name
    again."""
    ed = scripted_editor
    user = users.create()
    marker = policy_dir / "theirs-ran"
    other = ed.copy_to(policy_dir / "other", who="other")
    if where == "a directory root alone may change":
        linkdir = policy_dir / "bin"
        linkdir.mkdir()
        flip_user = None
    else:
        linkdir = user.home / "bin"
        linkdir.mkdir()
        os.chown(linkdir, user.uid, user.gid)
        flip_user = user
        other = user.home / "theirs"
        other.write_text(f"#!/bin/sh\ntouch {marker}\n")
        os.chown(other, user.uid, user.gid)
        os.chmod(other, 0o755)
    link = linkdir / "editor"
    link.symlink_to(ed.path)
    if flip_user is not None:
        os.lchown(link, user.uid, user.gid)
    incs = [write_policy(policy_dir / f"inc{i}", "root ALL = ALL\n") for i in range(2)]
    text = ed.defaults + "".join(f"#include {p}\n" for p in incs)
    stop = policy_dir / "stop"
    flipper = start_flipper(link, ed.path, other, stop, flip_user)
    seen = {"editor": 0, "other": 0}
    try:
        for _ in range(runs):
            path = write_policy(policy_dir / "keloers", text)
            ed.plan([{"do": "append", "text": "oops\n"}, {"do": "keep"}, {"do": "keep"},
                     {"do": "write", "text": text}])
            r = edit(vikelo, ed, ["-f", path], input="\n\ne\n", env={"VISUAL": str(link)})
            for who in who_ran(ed):
                seen[who] += 1
            assert not marker.exists(), "their script ran as root"
            assert "other" not in who_ran(ed), f"an editor other than the checked one ran: {r}"
            assert r.returncode == 0, r.stderr
    finally:
        stop.touch()
        flips = flipper.communicate(timeout=30)[0].strip()
    assert seen["editor"] == 4 * runs
    return f"{runs} runs, {seen['editor']} edits, the link re-pointed {flips} times: only the " \
           "checked editor ran"


# --- editors that fail ---------------------------------------------------------------------

def editor_fails(vikelo, scripted_editor, policy_dir, end):
    ed = scripted_editor
    path = write_policy(policy_dir / "keloers", ed.defaults + OLD)
    step = {"do": "write", "text": ed.defaults + "root ALL = ALL\n" + CUT, **end}
    ed.plan([step])
    r = edit(vikelo, ed, ["-f", path])
    assert r.returncode == 1
    if "status" in end:
        first = f"vikelo: editor ({ed.path}) exited with status {end['status']}: the edit of " \
                f"{path} may be incomplete"
    else:
        first = f"vikelo: editor ({ed.path}) was killed by signal {end['die']}: the edit of " \
                f"{path} may be incomplete"
    assert r.err_lines == [first, f"vikelo: {path} unchanged; the edit is left in {path}.tmp"]
    assert path.read_text() == ed.defaults + OLD
    assert Path(f"{path}.tmp").read_text() == ed.defaults + "root ALL = ALL\n" + CUT
    return f"status {r.returncode}: {r.err_lines[0][-60:]}"


def editor_fails_on_a_re_edit(vikelo, scripted_editor, policy_dir):
    ed = scripted_editor
    path = write_policy(policy_dir / "keloers", ed.defaults + OLD)
    ed.plan([{"do": "append", "text": "oops\n"},
             {"do": "write", "text": ed.defaults + "root ALL = ALL\n" + CUT, "status": 1}])
    r = edit(vikelo, ed, ["-f", path], input="e\n")
    assert r.returncode == 1
    assert r.err_lines[-1] == f"vikelo: {path} unchanged; the edit is left in {path}.tmp"
    assert path.read_text() == ed.defaults + OLD
    return r.err_lines[-1]


def editor_fails_without_writing(vikelo, scripted_editor, policy_dir):
    ed = scripted_editor
    path = write_policy(policy_dir / "keloers", ed.defaults + OLD)
    ed.plan([{"do": "keep", "status": 1}])
    r = edit(vikelo, ed, ["-f", path])
    assert r.returncode == 0
    assert r.err_lines == [f"vikelo: editor ({ed.path}) exited with status 1",
                           f"vikelo: {path}.tmp unchanged"]
    assert path.read_text() == ed.defaults + OLD and leftovers(path) == []
    return "; ".join(r.err_lines)


def copy_cut(vikelo, scripted_editor, policy_dir, how):
    """The editor exits 0 but the copy looks cut: reported, then installed."""
    ed = scripted_editor
    path = write_policy(policy_dir / "keloers", ed.defaults + OLD)
    old_size = len(ed.defaults + OLD)
    new = ed.defaults + ("root ALL = ALL\n" if how == "shorter" else OLD + "bob ALL = ALL")
    ed.plan([{"do": "write", "text": new}])
    r = edit(vikelo, ed, ["-f", path])
    assert r.returncode == 0
    if how == "shorter":
        why = f"vikelo: {path}: the edited copy is smaller than the installed file " \
              f"({len(new)} bytes, was {old_size})"
    else:
        why = f"vikelo: {path}: the edited copy does not end with a newline, though the " \
              "installed file does"
    assert r.err_lines == [why]
    assert path.read_text() == new
    return why[len("vikelo: ") + len(str(path)) + 2:]


# --- the same on a terminal -----------------------------------------------------------------

def on_a_terminal(vikelo, scripted_editor, policy_dir, tmux, trouble, answer):
    ed = scripted_editor
    path = write_policy(policy_dir / "keloers", ed.defaults + OLD)
    bad = ed.defaults + "root ALL = ALL\n" + CUT + "\n"
    if trouble == "editor-fails":
        first = {"do": "write", "text": bad, "status": 1}
        said = f"editor ({ed.path}) exited with status 1"
    else:
        first = {"do": "write", "text": bad}
        said = "the edited copy is smaller than the installed file"
    good = ed.defaults + OLD + "bob ALL = /bin/ls\n"
    ed.plan([first, {"do": "write", "text": good}])
    log = policy_dir / "pane.log"
    env = {"PATH": "/usr/bin:/bin", "LANG": "C", **ed.env()}
    t = tmux(None, f"{shlex.quote(str(vikelo))} -f {shlex.quote(str(path))}; "
                   f"echo status=$? > {shlex.quote(str(log))}", env=env, width=250)
    t.wait_for("What now?")
    assert said in t.capture()
    assert path.read_text() == ed.defaults + OLD
    t.type_line(answer)
    deadline = time.monotonic() + 30
    while not log.exists() or not log.read_text().endswith("\n"):
        assert time.monotonic() < deadline, t.capture()
        time.sleep(0.05)
    assert log.read_text() == "status=0\n"
    expected = {"x": ed.defaults + OLD, "Q": bad, "e": good}[answer]
    assert path.read_text() == expected
    assert len(ed.calls()) == (2 if answer == "e" else 1)
    assert leftovers(path) == []
    return {"x": "asked; x left the file as it was", "Q": "asked; Q installed the copy",
            "e": "asked; e edited again and the new copy was installed"}[answer]


CASES = [
    *[Case(f"vikelo-editor/{naming.replace(' ', '-')}/{placement}",
           f"the editor named by {naming}, {placement.replace('-', ' ')}",
           "runs" if placement == "root-only" else
           "refused with the reason" + ("; vikelo stops" if naming == ENV_ON else
                                        "; the listed editor runs instead"),
           editor_matrix, naming=naming, placement=placement)
      for naming in NAMINGS for placement in PLACEMENTS],
    Case("vikelo-editor/link-re-pointed-by-root", "VISUAL names a link that root re-points "
         "between the listed editor and another while vikelo runs 25 times (three files and "
         "a re-edit each)", "only the editor that was checked ever runs", link_repointed,
         where="a directory root alone may change", runs=25),
    Case("vikelo-editor/link-re-pointed-by-a-user", "VISUAL names a link in a user's "
         "directory that the user re-points between the listed editor and their script while "
         "vikelo runs 25 times", "their script never runs; the link is refused each time",
         link_repointed, where="a user's directory", runs=25),
    *[Case(f"vikelo-editor/fails-{name}", f"the editor cuts the copy after a directory, then "
           f"{what}; no terminal", "status 1, the live file as it was, the copy kept and named",
           editor_fails, end=end)
      for name, what, end in [("exit-1", "exits 1 (a full disk)", {"status": 1}),
                              ("sigkill", "is killed by SIGKILL", {"die": signal.SIGKILL}),
                              ("sigsegv", "dies of SIGSEGV", {"die": signal.SIGSEGV})]],
    Case("vikelo-editor/fails-on-a-re-edit", "a syntax error, e, then the editor cuts the copy "
         "and exits 1", "status 1, nothing installed", editor_fails_on_a_re_edit),
    Case("vikelo-editor/fails-without-writing", "the editor exits 1 without touching the copy",
         "said; nothing to install, no copy left", editor_fails_without_writing),
    *[Case(f"vikelo-editor/copy-{how}", f"the editor exits 0, the copy {what}",
           "reported before it is installed", copy_cut, how=how)
      for how, what in [("shorter", "smaller than the file"),
                        ("without-final-newline", "without its final newline")]],
    *[Case(f"vikelo-editor/terminal-{trouble}-{answer}",
           f"on a terminal: {trouble.replace('-', ' ')}, the answer {answer}",
           "What now? is asked before anything is installed; the answer is followed",
           on_a_terminal, trouble=trouble, answer=answer)
      for trouble in ("editor-fails", "copy-shorter") for answer in ("x", "Q", "e")],
]

test_vikelo_editors = table(CASES)
