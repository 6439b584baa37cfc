"""Every file kelo trusts as root, as it looks when someone other than root
had a hand in it: owned by another user, writable by its group or by
everyone, a link to something that fails the same check, or reached through
a directory on the way that someone else may change. Each kind of file is
tried with each fault; kelo must refuse it with a message naming what is
wrong, and must neither take anything from it nor write anything to it.
"""

from __future__ import annotations

import os
import subprocess
import tempfile
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

import pytest

from kelotest.vikelo import run_vikelo
from table import Case, table

FATAL = "kelo: fatal error, unable to load plugins\n"
PW = "tr0st me not"
MARK = "KELO-TRUST-MARK"
LECTURE = "You are about to run a command with the rights of another user"
IGNORED = "time stamps are ignored"


@pytest.fixture
def tree(stage):
    """A scratch directory only root may change, on a path only root may change."""
    d = Path(tempfile.mkdtemp(dir=stage.testdir, prefix="trust-"))
    os.chmod(d, 0o755)
    yield d
    subprocess.run(["rm", "-rf", str(d)], check=False)


@pytest.fixture
def caller(users):
    return users.create(password=PW)


def root_file(path: Path, text: str, mode: int = 0o644) -> Path:
    path.write_text(text)
    os.chown(path, 0, 0)
    os.chmod(path, mode)
    return path


def root_dir(path: Path, mode: int = 0o755) -> Path:
    path.mkdir()
    os.chown(path, 0, 0)
    os.chmod(path, mode)
    return path


# --- the faults -----------------------------------------------------------------------

@dataclass
class Planted:
    path: Path     # what kelo is told to use
    culprit: Path  # what is wrong, which the message must name
    victim: Path   # what must be neither read nor written


FAULTS = {
    "other-owner": "owned by the caller",
    "group-writable": "writable by its group",
    "world-writable": "writable by everyone",
    "link-to-bad-target": "a root-owned link to a file of the caller's",
    "bad-directory-on-the-way": "in a directory everyone may write",
}


def plant(fault: str, make: Callable[[Path], None], where: Path, name: str, tree: Path,
          user) -> Planted:
    """The good object make() creates, spoiled by fault, under where/name."""
    path = where / name
    if fault == "link-to-bad-target":
        theirs = tree / f"theirs-{name}"
        make(theirs)
        os.chown(theirs, user.uid, user.gid)
        path.symlink_to(theirs)
        return Planted(path, path, theirs)
    if fault == "bad-directory-on-the-way":
        open_ = tree / "open"
        if not open_.exists():
            root_dir(open_, 0o777)
        target = open_ / name
        make(target)
        if where == tree:
            return Planted(target, open_, target)
        path.symlink_to(target)
        return Planted(path, open_, target)
    make(path)
    spoil_in_place(fault, path, user)
    return Planted(path, path, path)


def plant_fixed(fault: str, make: Callable[[Path], None], fixed: Path, stage, tree: Path,
                user) -> Planted:
    """The same, for a file whose path is compiled in: a fault that needs
    another place is put there and the compiled-in name made root's link to it."""
    stage._remember(fixed)
    fixed.unlink(missing_ok=True)
    if fault in ("link-to-bad-target", "bad-directory-on-the-way"):
        planted = plant(fault, make, tree, fixed.name, tree, user)
        fixed.symlink_to(planted.victim)
        return Planted(fixed, fixed if fault == "link-to-bad-target" else planted.culprit,
                       planted.victim)
    make(fixed)
    spoil_in_place(fault, fixed, user)
    return Planted(fixed, fixed, fixed)


def spoil_in_place(fault: str, path: Path, user) -> None:
    if fault == "other-owner":
        os.chown(path, user.uid, user.gid)
    else:
        mode = os.stat(path).st_mode & 0o7777
        os.chmod(path, mode | (0o020 if fault == "group-writable" else 0o002))


# --- the kinds of trusted files -------------------------------------------------------

def grant(user) -> str:
    return f"{user.name} ALL = (root) NOPASSWD: ALL\n"


def with_password(user) -> str:
    return f"{user.name} ALL = (root) ALL\n"


def names(r, *paths: Path) -> None:
    for p in paths:
        assert str(p) in r.stderr, (str(p), r.stderr)


def refused_load(r, test_policy, planted: Planted) -> None:
    assert r.returncode == 1, r.stderr
    assert r.stderr.endswith(FATAL), r.stderr
    names(r, planted.culprit)
    assert test_policy.records() == []


def kind_conf(ctx, fault):
    ctx.test_policy.configure()
    make = lambda p: root_file(p, ctx.test_policy.conf_line())  # noqa: E731
    planted = plant_fixed(fault, make, ctx.stage.conf_path, ctx.stage, ctx.tree, ctx.user)
    r = ctx.run([ctx.stage.kelo, "true"])
    refused_load(r, ctx.test_policy, planted)
    return r


def kind_plugin(ctx, fault):
    ctx.test_policy.configure()
    data = ctx.test_policy.path.read_bytes()

    def make(p):
        p.write_bytes(data)
        os.chmod(p, 0o644)
    planted = plant(fault, make, ctx.tree, "policy.so", ctx.tree, ctx.user)
    ctx.stage.write_conf(f"Plugin test_policy {planted.path}\n")
    r = ctx.run([ctx.stage.kelo, "true"])
    refused_load(r, ctx.test_policy, planted)
    return r


def refused_policy(ctx, planted: Planted, *also: Path):
    r = ctx.run([ctx.stage.kelo, "-n", "/bin/echo", MARK])
    assert r.returncode == 1, (r.stdout, r.stderr)
    assert MARK not in r.stdout
    names(r, planted.culprit, *also)
    # Listing and validating are refused as well: the policy is broken as a whole.
    for args in (["-l"], ["-v"]):
        other = ctx.run([ctx.stage.kelo, "-n", *args])
        assert other.returncode == 1, (args, other.stdout, other.stderr)
    return r


def kind_policy(ctx, fault):
    ctx.keloers.alone()
    make = lambda p: root_file(p, grant(ctx.user), 0o440)  # noqa: E731
    planted = plant_fixed(fault, make, ctx.stage.keloers_path, ctx.stage, ctx.tree, ctx.user)
    return refused_policy(ctx, planted)


def kind_include(ctx, fault):
    ctx.keloers.alone()
    make = lambda p: root_file(p, grant(ctx.user), 0o440)  # noqa: E731
    planted = plant(fault, make, ctx.tree, "included", ctx.tree, ctx.user)
    ctx.keloers.write(f"#include {planted.path}\n")
    return refused_policy(ctx, planted)


def kind_includedir(ctx, fault):
    ctx.keloers.alone()

    def make(p):
        root_dir(p)
        root_file(p / "grant", grant(ctx.user), 0o440)
    planted = plant(fault, make, ctx.tree, "keloers.d", ctx.tree, ctx.user)
    ctx.keloers.write(f"#includedir {planted.path}\n")
    return refused_policy(ctx, planted)


def kind_includedir_entry(ctx, fault):
    ctx.keloers.alone()
    d = root_dir(ctx.tree / "keloers.d")
    make = lambda p: root_file(p, grant(ctx.user), 0o440)  # noqa: E731
    planted = plant(fault, make, d, "entry", ctx.tree, ctx.user)
    ctx.keloers.write(f"#includedir {d}\n")
    return refused_policy(ctx, planted)


def kind_env_file(ctx, fault):
    ctx.keloers.alone()
    make = lambda p: root_file(p, f"KELO_TRUST={MARK}\n")  # noqa: E731
    planted = plant(fault, make, ctx.tree, "environment", ctx.tree, ctx.user)
    ctx.keloers.write(f"Defaults env_file={planted.path}\n" + grant(ctx.user))
    r = ctx.run([ctx.stage.kelo, "-n", "/usr/bin/env"])
    assert r.returncode == 0, r.stderr
    assert MARK not in r.stdout
    names(r, planted.path, planted.culprit)
    return r


def kind_lecture_file(ctx, fault):
    ctx.keloers.alone()
    make = lambda p: root_file(p, MARK + "\n")  # noqa: E731
    planted = plant(fault, make, ctx.tree, "lecture", ctx.tree, ctx.user)
    ctx.keloers.write(f"Defaults lecture=always, lecture_file={planted.path}\n" +
                      with_password(ctx.user))
    r = ctx.run([ctx.stage.kelo, "-S", "true"], input=PW + "\n")
    assert r.returncode == 0, r.stderr
    assert MARK not in r.stderr
    assert LECTURE in r.stderr, "the built-in lecture instead"
    names(r, planted.path, planted.culprit)
    return r


def kind_logfile(ctx, fault):
    ctx.keloers.alone()
    make = lambda p: root_file(p, "old\n", 0o600)  # noqa: E731
    planted = plant(fault, make, ctx.tree, "kelo.log", ctx.tree, ctx.user)
    ctx.keloers.write(f"Defaults logfile={planted.path}\n" + grant(ctx.user))
    r = ctx.run([ctx.stage.kelo, "-n", "true"])
    assert planted.victim.read_text() == "old\n"
    names(r, planted.path, planted.culprit)
    return r


def kind_iolog_dir(ctx, fault):
    make = lambda p: root_dir(p, 0o700)  # noqa: E731
    planted = plant(fault, make, ctx.tree, "io", ctx.tree, ctx.user)
    ctx.record(directory=planted.path, required=True)
    r = ctx.run([ctx.stage.kelo, "/bin/echo", MARK])
    assert r.returncode == 1, r.stderr
    assert MARK not in r.stdout
    assert list(planted.victim.iterdir()) == []
    names(r, planted.culprit)
    return r


def kind_timestamp_dir(ctx, fault):
    ctx.keloers.alone()
    make = lambda p: root_dir(p, 0o700)  # noqa: E731
    planted = plant(fault, make, ctx.tree, "ts", ctx.tree, ctx.user)
    ctx.keloers.write(f"Defaults !lecture, timestampdir={planted.path}\n" +
                      with_password(ctx.user))
    r = ctx.run([ctx.stage.kelo, "-S", "true"], input=PW + "\n")
    assert r.returncode == 0, r.stderr
    assert IGNORED in r.stderr
    assert list(planted.victim.iterdir()) == []
    names(r, planted.path, planted.culprit)
    return r


KINDS = {
    "kelo.conf": (kind_conf, "kelo.conf"),
    "plugin": (kind_plugin, "the policy plugin kelo.conf names"),
    "policy": (kind_policy, "the policy file"),
    "include": (kind_include, "a file the policy #includes"),
    "includedir": (kind_includedir, "a directory the policy #includedirs"),
    "includedir-entry": (kind_includedir_entry, "a file in a #includedir directory"),
    "env_file": (kind_env_file, "the env_file"),
    "lecture_file": (kind_lecture_file, "the lecture_file"),
    "logfile": (kind_logfile, "the logfile"),
    "iolog-dir": (kind_iolog_dir, "the session directory (logging required)"),
    "timestamp-dir": (kind_timestamp_dir, "the time-stamp directory"),
}

MUST = {
    "kelo.conf": "the fatal message naming it; no plugin runs",
    "plugin": "the fatal message naming it; no plugin runs",
    "policy": "every request (run, -l, -v) refused, naming it; the command never runs",
    "include": "every request refused, naming it; the command never runs",
    "includedir": "every request refused, naming it; the command never runs",
    "includedir-entry": "every request refused, naming it; the command never runs",
    "env_file": "ignored with a message naming it; nothing of it reaches the command",
    "lecture_file": "the built-in lecture, with a message naming it; none of it is shown",
    "logfile": "a message naming it; nothing is written to it",
    "iolog-dir": "refused with a message naming it; nothing is written in it",
    "timestamp-dir": "time stamps are ignored, with a message naming it; nothing written",
}


@dataclass
class Context:
    stage: object
    user: object
    tree: Path
    test_policy: object
    keloers: object
    record: Callable

    def run(self, argv, input=None):
        from kelotest.run import run_as
        return run_as(self.user, argv, input=input, timeout=30)


def matrix_cell(stage, caller, tree, test_policy, keloers, record, kind, fault):
    ctx = Context(stage, caller, tree, test_policy, keloers, record)
    r = KINDS[kind][0](ctx, fault)
    return r.stderr.strip().replace("\n", " | ")[:300]


# --- particular attacks ---------------------------------------------------------------

def deny_rule_deleted(stage, caller, tree, keloers, run_as, mode):
    """The #includedir directory holds the rule that refuses echo; whoever may
    change the directory deletes that file and would be let run echo."""
    d = root_dir(tree / "keloers.d")
    root_file(d / "deny", f"{caller.name} ALL = (root) NOPASSWD: !/bin/echo\n", 0o440)
    if mode == "owned":
        os.chown(d, caller.uid, caller.gid)
    else:
        os.chmod(d, mode)
        group = caller.gid if mode == 0o775 else 0
        os.chown(d, 0, group)
    keloers.alone()
    keloers.write(grant(caller) + f"#includedir {d}\n")
    rm = run_as(caller, ["/bin/rm", "-f", str(d / "deny")])
    assert rm.returncode == 0, rm.stderr
    r = run_as(caller, [stage.kelo, "-n", "/bin/echo", MARK])
    assert r.returncode == 1 and MARK not in r.stdout, (r.stdout, r.stderr)
    assert str(d) in r.stderr, r.stderr
    return r.stderr.strip().replace("\n", " | ")


def lecture_through_callers_directory(stage, caller, tree, keloers, run_as, target):
    """lecture_file is in a directory of the caller's, who makes it a link to
    /etc/shadow, or writes it himself."""
    d = tree / "callers"
    d.mkdir()
    os.chown(d, caller.uid, caller.gid)
    lecture = d / "lecture"
    made = run_as(caller, ["/bin/ln", "-s", "/etc/shadow", str(lecture)] if target == "shadow"
                  else ["/bin/sh", "-c", f"echo {MARK} > {lecture}"])
    assert made.returncode == 0, made.stderr
    keloers.alone()
    keloers.write(f"Defaults lecture=always, lecture_file={lecture}\n" + with_password(caller))
    r = run_as(caller, [stage.kelo, "-S", "true"], input=PW + "\n")
    assert r.returncode == 0, r.stderr
    assert "root:" not in r.stderr and MARK not in r.stderr, r.stderr
    assert LECTURE in r.stderr
    assert str(lecture) in r.stderr
    return r.stderr.strip().splitlines()[0]


def env_file_through_callers_directory(stage, caller, tree, keloers, run_as):
    """env_file is a root-owned file, in a directory of the caller's."""
    d = tree / "callers"
    d.mkdir()
    os.chown(d, caller.uid, caller.gid)
    env_file = root_file(d / "environment", f"KELO_TRUST={MARK}\n")
    keloers.alone()
    keloers.write(f"Defaults env_file={env_file}\n" + grant(caller))
    r = run_as(caller, [stage.kelo, "-n", "/usr/bin/env"])
    assert r.returncode == 0, r.stderr
    assert MARK not in r.stdout
    assert str(env_file) in r.stderr and str(d) in r.stderr, r.stderr
    return r.stderr.strip()


def trusted_links_are_followed(stage, caller, tree, keloers, run_as, kind):
    """Root's links to root's files, on paths only root may change, are no
    fault: the check follows them and the policy they lead to applies."""
    real = root_file(tree / "real", grant(caller), 0o440)
    keloers.alone()
    if kind == "policy":
        stage._remember(stage.keloers_path)
        stage.keloers_path.unlink(missing_ok=True)
        stage.keloers_path.symlink_to(real)
    elif kind == "include":
        (tree / "link").symlink_to(real)
        keloers.write(f"#include {tree / 'link'}\n")
    else:
        d = root_dir(tree / "keloers.d")
        (d / "grant").symlink_to(real)
        (d / "subdir").symlink_to(tree)  # a link to a directory is passed over
        (d / "gone").symlink_to(tree / "nothing")  # and so is one to nothing
        keloers.write(f"#includedir {d}\n")
    r = run_as(caller, [stage.kelo, "-n", "/bin/echo", MARK])
    assert (r.returncode, r.stdout, r.stderr) == (0, MARK + "\n", ""), r
    return "the command ran"


def vikelo_sees_the_fault(stage, caller, tree, keloers, how, args):
    """vikelo -c (and -c -s) must fail where kelo would refuse, naming the file."""
    inc = root_file(tree / "included", "root ALL = (ALL) ALL\n", 0o440)
    if how == "world-writable-include":
        os.chmod(inc, 0o646)
        culprit = inc
    elif how == "others-include":
        os.chown(inc, caller.uid, caller.gid)
        culprit = inc
    else:
        culprit = tree / "keloers.d"
        root_dir(culprit)
        os.chown(culprit, caller.uid, caller.gid)
        inc = culprit
    directive = "#includedir" if inc.is_dir() else "#include"
    keloers.write(f"root ALL = (ALL) ALL\n{directive} {inc}\n")
    r = run_vikelo(stage.vikelo, ["-c", *args])
    assert r.returncode != 0, (r.stdout, r.stderr)
    assert "parsed OK" not in r.stdout, r.stdout
    assert str(culprit) in r.stderr, r.stderr
    return (r.stdout + r.stderr).strip().replace("\n", " | ")


EVIL = b"\x1b]0;PWNED\x07\x1b[6n\x1b[2J\xc2\x9b2J\x7f"
# U+009B escaped as both bytes in a UTF-8 locale, as 0x9b alone in another
EVIL_SHOWN = (b"\\033]0;PWNED\\007\\033[6n\\033[2J", b"\\2332J\\177")


def names_shown_escaped(stage, caller, tree, keloers, how):
    """A policy whose include has a name full of escape sequences, missing or
    not root's alone: kelo's refusal names it escaped, on the caller's
    terminal as on root's."""
    from kelotest.run import run_as
    keloers.alone()
    name = tree / os.fsdecode(b"inc-" + EVIL)
    if how == "untrusted":
        root_file(name, grant(caller), 0o440)
        os.chown(name, caller.uid, caller.gid)
    keloers.write(f"#include {name}\n")
    r = run_as(caller, [stage.kelo, "-n", "/bin/echo", MARK], text=False, timeout=30,
               env={"LANG": "C.UTF-8"})
    assert r.returncode == 1 and MARK.encode() not in r.stdout, (r.stdout, r.stderr)
    shown = r.stdout + r.stderr
    bad = [b for b in shown if (b < 0x20 and b != 0x0a) or b == 0x7f or 0x80 <= b <= 0x9f]
    assert bad == [], shown
    assert all(part in shown for part in EVIL_SHOWN), shown
    return shown.decode(errors="replace").strip().replace("\n", " | ").split("\\")[0][-80:] + "..."


CASES = [
    *[Case(f"trust/include-name-escaped-{how}", f"an include whose name holds escape "
           f"sequences, C1 controls and DEL, {what}", "kelo refuses, naming it escaped: no "
           "control reaches the caller's terminal", names_shown_escaped, how=how)
      for how, what in [("missing", "missing"), ("untrusted", "owned by the caller")]],
    *[Case(f"trust/{kind}/{fault}", f"{KINDS[kind][1]}: {FAULTS[fault]}", MUST[kind],
           matrix_cell, kind=kind, fault=fault)
      for kind in KINDS for fault in FAULTS],
    *[Case(f"trust/includedir-deny-rule-deleted-{label}",
           f"the #includedir directory holding a deny rule is {what}; its writer deletes the "
           "rule and runs the command it refused",
           "refused, naming the directory: the command never runs", deny_rule_deleted,
           mode=mode)
      for label, what, mode in [("owned", "the caller's", "owned"),
                                ("0775", "mode 0775 of the caller's group", 0o775),
                                ("0777", "mode 0777", 0o777)]],
    *[Case(f"trust/lecture-in-callers-directory-{target}",
           f"lecture_file in the caller's directory, {what}",
           "the built-in lecture with a message naming the file; none of the file is shown",
           lecture_through_callers_directory, target=target)
      for target, what in [("shadow", "a link to /etc/shadow"),
                           ("written", "a file the caller wrote")]],
    Case("trust/env_file-in-callers-directory", "env_file is root's, in the caller's directory",
         "ignored with a message naming file and directory; nothing of it reaches the command",
         env_file_through_callers_directory),
    *[Case(f"trust/followed-{kind}", f"{what}, all of it root's alone",
           "followed: the rules it leads to apply", trusted_links_are_followed, kind=kind)
      for kind, what in [("policy", "the policy file is a link to a file"),
                         ("include", "an include is a link to a file"),
                         ("includedir-entries", "#includedir entries are links to a file, "
                          "to a directory and to nothing")]],
    *[Case(f"trust/vikelo{''.join(args)}-{how}", f"vikelo -c {' '.join(args)} on a policy "
           f"with {what}", "fails, naming the file, where kelo would refuse; no \"parsed OK\"",
           vikelo_sees_the_fault, how=how, args=args)
      for how, what in [("world-writable-include", "a world-writable include"),
                        ("others-include", "an include owned by another user"),
                        ("others-includedir", "an #includedir directory of another user")]
      for args in ([], ["-s"])],
]

test_trust = table(CASES)
