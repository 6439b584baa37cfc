"""The command that runs is the one the rule matched. The caller asks for a
name it controls and re-points it, as fast as it can, between a file the
policy allows and one it does not, while the installed kelo runs that name
thousands of times: a symbolic link flipped, a link to a directory on the
way flipped, and a file renamed over the name (the caller's own program in
turn with a link to the allowed one). Exact, pattern and directory rules
and edit rules, with and without a password (the caller's real password,
typed on standard input with -S for every run).

The forbidden programs leave a marker in a directory only root may write
to, so a marker means that a forbidden program ran as the target.
"""

from __future__ import annotations

import os
import subprocess
import sys
import time
from pathlib import Path

import pytest

from kelotest.run import clean_env, popen_as
from table import Case, table

PW = "fl1p and race"
# Parallel callers for each way of re-pointing; together at least RUNS runs a case.
WORKERS_PER_FLIP = 2
RUNS = 2000

# The caller's side, started as the caller: re-points NAME between A and B
# without a moment in which NAME is missing. kind "link" and "dir" make a
# symbolic link to the target; "rename" puts a hard link to the caller's own
# file (B) in place, or a symbolic link to A.
FLIPPER = r"""
import os, sys
kind, name, a, b = sys.argv[1:5]
tmp = name + ".new"
i = 0
while True:
    target = a if i % 2 == 0 else b
    i += 1
    try:
        os.unlink(tmp)
    except FileNotFoundError:
        pass
    if kind == "rename" and target == b:
        os.link(b, tmp)
    else:
        os.symlink(target, tmp)
    os.rename(tmp, name)
"""

# One caller running kelo N times; the standard error of each run that did
# not succeed goes to LOG. Prints how many runs succeeded.
WORKER = r"""#!/bin/bash
n=$1 log=$2 input=$3
shift 3
tmp=$(mktemp)
ok=0
for ((i = 0; i < n; i++)); do
    if "$@" <"$input" >/dev/null 2>"$tmp"; then
        ok=$((ok + 1))
    else
        cat "$tmp" >>"$log"
        echo >>"$log"
    fi
done
rm -f "$tmp"
echo "$ok"
"""

FLIPS = ("link", "dir", "rename")


def root_file(path: Path, text: str, mode: int = 0o755) -> Path:
    path.write_text(text)
    os.chown(path, 0, 0)
    os.chmod(path, mode)
    return path


def caller_dir(path: Path, caller) -> Path:
    path.mkdir(mode=0o755)
    os.chown(path, caller.uid, caller.gid)
    return path


class Arena:
    """The files of one race: what the policy allows, what it does not, the
    caller's own program, and the three names the caller re-points."""

    def __init__(self, shared_tmp: Path, caller, base: str, *, edit: bool):
        self.caller = caller
        self.markers = shared_tmp / "markers"
        self.markers.mkdir(mode=0o755)
        allowed = shared_tmp / "allowed"
        forbidden = shared_tmp / "forbidden"
        for d in (allowed, forbidden):
            d.mkdir(mode=0o755)
        marker = f'#!/bin/sh\n: > {self.markers}/{{}}-$$\n'
        if edit:
            self.allowed = root_file(allowed / base, "allowed\n", 0o644)
            self.forbidden = root_file(forbidden / base, "SECRET\n", 0o644)
            own_text = "the caller's own\n"
        else:
            self.allowed = allowed / base
            self.allowed.write_bytes(Path("/usr/bin/true").read_bytes())
            os.chmod(self.allowed, 0o755)
            self.forbidden = root_file(forbidden / base, marker.format("forbidden"))
            own_text = marker.format("own")
        home = caller.home
        own_dir = caller_dir(home / "own", caller)
        self.own = own_dir / base
        self.own.write_text(own_text)
        os.chown(self.own, caller.uid, caller.gid)
        os.chmod(self.own, 0o755)
        for sub in ("r", "f"):
            caller_dir(home / sub, caller)
        # The three names, set up pointing at the allowed file.
        self.names = {"link": home / "r" / base, "dir": home / "d" / base,
                      "rename": home / "f" / base}
        self.flip_args = {
            "link": (self.names["link"], self.allowed, self.forbidden),
            "dir": (home / "d", allowed, forbidden),
            "rename": (self.names["rename"], self.allowed, self.own),
        }
        for kind, (name, a, _b) in self.flip_args.items():
            os.symlink(a, name)
            os.lchown(name, caller.uid, caller.gid)
        self.helpers = caller_dir(home / "race", caller)
        self.flipper = self._caller_file("flip.py", FLIPPER, 0o644)
        self.worker = self._caller_file("worker", WORKER, 0o755)
        self.password = self._caller_file("password", PW + "\n", 0o600)

    def _caller_file(self, name: str, text: str, mode: int) -> Path:
        path = self.helpers / name
        path.write_text(text)
        os.chown(path, self.caller.uid, self.caller.gid)
        os.chmod(path, mode)
        return path

    def marks(self) -> list[str]:
        return sorted(p.name for p in self.markers.iterdir())


def race(arena: Arena, argv_of, runs: int, password: bool, env: dict[str, str] | None = None,
         path_search: bool = False) -> dict[str, tuple[int, int, list[str]]]:
    """Every flipper running while WORKERS_PER_FLIP callers per flip run
    argv_of(name) as many times as it takes to reach RUNS in all; per flip:
    (runs, successes, the refusals' texts). With path_search, one caller of
    the renamed name types the bare name, found along its PATH."""
    caller = arena.caller
    flippers = [popen_as(caller, [sys.executable, arena.flipper, kind, *map(str, args)],
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE)
                for kind, args in arena.flip_args.items()]
    per_worker = -(-runs // (len(FLIPS) * WORKERS_PER_FLIP))
    workers = []
    try:
        for kind in FLIPS:
            for n in range(WORKERS_PER_FLIP):
                log = arena.helpers / f"{kind}-{n}.log"
                name, worker_env = arena.names[kind], dict(env or {})
                if path_search and kind == "rename" and n == 1:
                    worker_env["PATH"] = f"{name.parent}:/usr/bin:/bin"
                    name = Path(name.name)
                argv = [arena.worker, str(per_worker), str(log),
                        str(arena.password) if password else "/dev/null", *argv_of(name)]
                workers.append((kind, log, popen_as(caller, argv,
                                                    env=clean_env(caller, worker_env),
                                                    stdin=subprocess.DEVNULL,
                                                    stdout=subprocess.PIPE,
                                                    stderr=subprocess.PIPE, text=True)))
        outcome: dict[str, tuple[int, int, list[str]]] = {k: (0, 0, []) for k in FLIPS}
        for kind, log, p in workers:
            out, err = p.communicate(timeout=600)
            assert p.returncode == 0 and err == "", err
            done, ok, texts = outcome[kind]
            failed = [t for t in log.read_text().split("\n\n") if t.strip()] \
                if log.exists() else []
            outcome[kind] = (done + per_worker, ok + int(out), texts + failed)
    finally:
        for p in flippers:
            p.kill()
        for p in flippers:
            _, err = p.communicate()
            # Killed, not ended by an error of its own: it flipped all the while.
            assert p.returncode == -9, err
        for _kind, _log, p in workers:
            if p.poll() is None:
                p.kill()
                p.wait()
    return outcome


def refusal_only(texts: list[str], allowed: tuple[str, ...]) -> None:
    """Every run that did not succeed was refused for one of the allowed
    reasons (a password prompt before it aside)."""
    for t in texts:
        t = t.replace("Password:", "").strip()
        assert any(reason in t for reason in allowed), t


def summary(outcome, marks) -> str:
    parts = [f"{kind}: {ok} of {done} ran the allowed file, {len(texts)} refused"
             for kind, (done, ok, texts) in outcome.items()]
    return "; ".join(parts) + f"; forbidden runs as the target: {len(marks)}"


def exec_race(stage, keloers, users, shared_tmp, rule, password):
    """A command rule naming the allowed file exactly, by a pattern or by
    its directory. Whatever the name pointed to when kelo looked, the file
    that runs is the file that matched: the allowed one, or nothing."""
    caller = users.create(password=PW) if password else users.create()
    arena = Arena(shared_tmp, caller, "prog", edit=False)
    spec = {"exact": str(arena.allowed), "glob": str(arena.allowed.parent / "p*"),
            "directory": str(arena.allowed.parent) + "/"}[rule]
    tag = "PASSWD" if password else "NOPASSWD"
    keloers.write("Defaults !lecture, timestamp_timeout=0\n"
                  f"{caller.name} ALL = (root) {tag}: {spec}\n")
    keloers.alone()
    argv_of = (lambda name: [stage.kelo, "-S", name]) if password else \
        (lambda name: [stage.kelo, "-n", name])
    start = time.monotonic()
    outcome = race(arena, argv_of, RUNS, password, path_search=True)
    took = time.monotonic() - start
    marks = arena.marks()
    assert marks == [], f"forbidden programs ran as root: {len(marks)} times; " + \
        summary(outcome, marks)
    for kind, (done, ok, texts) in outcome.items():
        refusal_only(texts, (f"Sorry, user {caller.name} is not allowed to execute",))
        # The allowed file did run by every name, the race notwithstanding.
        assert ok > 0, (kind, texts[:3])
    return summary(outcome, marks) + f" ({took:.1f}s)"


def edit_race(stage, keloers, users, shared_tmp, password):
    """An edit rule naming the caller's three names. What the caller can
    re-point is a link or lies in a directory it can write: each edit is
    refused, and neither the forbidden file nor the allowed one is read
    into the editor or written."""
    caller = users.create(password=PW) if password else users.create()
    arena = Arena(shared_tmp, caller, "notes.txt", edit=True)
    seen = caller.home / "seen"
    editor = arena._caller_file("editor", f'#!/bin/sh\nfor f; do cat "$f" >> {seen}; '
                                          'echo edited > "$f"; done\n', 0o755)
    tag = "PASSWD" if password else "NOPASSWD"
    names = ", ".join(f"keloedit {arena.names[k]}" for k in FLIPS)
    keloers.write("Defaults !lecture, timestamp_timeout=0\n"
                  f"{caller.name} ALL = (root) {tag}: {names}\n")
    keloers.alone()
    argv_of = (lambda name: [stage.keloedit, "-S", name]) if password else \
        (lambda name: [stage.keloedit, "-n", name])
    start = time.monotonic()
    outcome = race(arena, argv_of, RUNS, password, env={"VISUAL": str(editor)})
    took = time.monotonic() - start
    assert arena.forbidden.read_text() == "SECRET\n"
    assert arena.allowed.read_text() == "allowed\n"
    assert not seen.exists() or "SECRET" not in seen.read_text()
    for kind, (done, ok, texts) in outcome.items():
        refusal_only(texts, ("editing symbolic links is not permitted",
                             "editing files in a writable directory is not permitted"))
        assert ok == 0, kind
    return summary(outcome, []).replace("ran the allowed file", "edited") + \
        "; both real files unchanged, the secret never reached the editor" + f" ({took:.1f}s)"


def link_flip_to_a_shell(stage, keloers, user, shared_tmp):
    """The plain form: a rule for /usr/bin/id, the caller's link flipped
    between /usr/bin/id and /usr/bin/dash, and "-c" to make the shell
    write root's uid where only root can write."""
    keloers.write(f"{user.name} ALL = (root) NOPASSWD: /usr/bin/id\n")
    keloers.alone()
    markers = shared_tmp / "markers"
    markers.mkdir(mode=0o755)
    link_dir = caller_dir(user.home / "r", user)
    link = link_dir / "id"
    os.symlink("/usr/bin/id", link)
    os.lchown(link, user.uid, user.gid)
    flipper = user.home / "flip.py"
    flipper.write_text(FLIPPER)
    flipper_proc = popen_as(user, [sys.executable, flipper, "link", link, "/usr/bin/id",
                                   "/usr/bin/dash"], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    script = (f'for i in $(seq {RUNS}); do {stage.kelo} -n {link} -c "id -u > {markers}/x" '
              f'>/dev/null 2>&1; [ -e {markers}/x ] && {{ echo $i; exit; }}; done; echo none')
    try:
        p = popen_as(user, ["/bin/bash", "-c", script], stdin=subprocess.DEVNULL,
                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        out, _ = p.communicate(timeout=300)
    finally:
        flipper_proc.kill()
        flipper_proc.wait()
    tries = out.strip()
    assert tries == "none", f"dash ran as uid {(markers / 'x').read_text().strip()} " \
                            f"after {tries} tries"
    return f"{RUNS} tries: dash never ran; /usr/bin/id ran each time (it refuses -c)"


CASES = [
    Case("exec/link-flip-to-a-shell", "run the allowed /usr/bin/id by a link the caller flips "
         "between it and /usr/bin/dash, with -c writing root's uid", "dash never runs",
         link_flip_to_a_shell),
    *[Case(f"exec/race-{rule}-{'passwd' if pw else 'nopasswd'}",
           f"{RUNS} runs of the allowed file under a{'n' if rule == 'exact' else ''} {rule} "
           f"rule {'with the password typed each time' if pw else 'without a password'}, "
           "by three names the caller re-points as fast as it can (a link, a link to a "
           "directory on the way, a file renamed over the name, that one also found along "
           "the caller's PATH)",
           "the forbidden program never runs as the target; the allowed one runs by every "
           "name; every other run is refused", exec_race, rule=rule, password=pw)
      for rule in ("exact", "glob", "directory") for pw in (False, True)],
    *[Case(f"exec/race-keloedit-{'passwd' if pw else 'nopasswd'}",
           f"{RUNS} edits by three names the caller re-points as fast as it can, "
           f"{'with the password typed each time' if pw else 'without a password'}",
           "every edit refused; neither the forbidden nor the allowed file is read or written",
           edit_race, password=pw)
      for pw in (False, True)],
]

test_exec_race = table(CASES)
