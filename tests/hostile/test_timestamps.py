"""Time stamps of the keloers policy that a caller would like honoured
without the password: records damaged, forged or planted, records and
directories replaced by links, a directory others may write. Each case
first authenticates for real (PAM, the caller's password typed in tmux),
then spoils the record and asks again without a password (-n).
"""

from __future__ import annotations

import os
import shutil

import pytest

from kelotest.auth import PW, RECORD, Shell, caller, logfile, policy, record_file  # noqa: F401
from table import Case, table

REQUIRED = "a password is required"


def spoil(stage, caller, record, damage):
    fields = list(RECORD.unpack(record.read_bytes()))
    if damage == "future-dated":
        fields[11] += 3600
    elif damage == "another-session":
        fields[7] += 1
    elif damage == "another-user":
        fields[4] += 1
    elif damage == "another-password":
        fields[5] += 1
    elif damage == "another-boot":
        fields[10] = bytes(b ^ 0xFF for b in fields[10])
    elif damage == "truncated":
        record.write_bytes(record.read_bytes()[:40])
        return
    elif damage == "planted":
        # A whole record owned by the caller, as if he had managed to write one.
        os.chown(record, caller.uid, caller.gid)
        return
    elif damage in ("record-a-link", "user-directory-a-link"):
        # Root's own links to a copy of the very same record.
        moved = (record if damage == "record-a-link" else record.parent)
        aside = moved.with_name(moved.name + ".aside")
        moved.rename(aside)
        moved.symlink_to(aside)
        return
    elif damage == "record-a-fifo":
        record.unlink()
        os.mkfifo(record, 0o600)
        return
    record.write_bytes(RECORD.pack(*fields))


def spoiled_record(policy, tmux, caller, stage, damage):
    sh = Shell(tmux, caller, stage)
    assert sh.run("$KELO true", PW)[0] == 0
    record = record_file(stage, caller)
    spoil(stage, caller, record, damage)
    rc, screen = sh.run("$KELO -n true")
    assert rc == 1 and REQUIRED in screen
    # What the damage left behind goes, so that the next success starts afresh.
    for p in (*stage.vardir.iterdir(), *record.parent.iterdir()):
        if p.is_symlink() or p.is_fifo():
            p.unlink()
        elif p.name.endswith(".aside"):
            shutil.rmtree(p) if p.is_dir() else p.unlink()
    assert sh.run("$KELO true", PW)[0] == 0, "a new success replaces it"
    assert sh.run("$KELO -n true")[0] == 0
    return f'-n: "{REQUIRED}"; a new success was honoured again'


@pytest.fixture
def vardir(stage):
    """The stage's time-stamp directory, whatever a test does to it put back after."""
    d = stage.vardir
    d.mkdir(mode=0o700, parents=True, exist_ok=True)
    aside = d.with_name(d.name + ".aside")
    yield d
    if d.is_symlink():
        d.unlink()
    if aside.exists():
        aside.rename(d)
    os.chmod(d, 0o700)


def unsafe_directory(policy, tmux, caller, stage, vardir, unsafe):
    if unsafe == "writable":
        os.chmod(vardir, 0o777)
        message = "is writable by others: time stamps are ignored"
    else:
        aside = vardir.with_name(vardir.name + ".aside")
        vardir.rename(aside)
        vardir.symlink_to(aside)
        message = "is a symbolic link: time stamps are ignored"
    sh = Shell(tmux, caller, stage)
    rc, screen = sh.run("$KELO true", PW)
    assert rc == 0 and message in screen
    rc, screen = sh.run("$KELO -n true")
    assert rc == 1 and REQUIRED in screen
    return f'"{message}"; -n: "{REQUIRED}"'


CASES = [
    *[Case(f"timestamps/{damage}", f"the caller's record {what}",
           "not honoured: -n says a password is required; a new authentication replaces it",
           spoiled_record, damage=damage)
      for damage, what in [
          ("future-dated", "dated an hour into the future"),
          ("truncated", "cut to 40 bytes"),
          ("another-session", "naming another terminal session"),
          ("another-user", "naming another user (as if copied from one)"),
          ("another-password", "made with another user's password"),
          ("another-boot", "from another boot"),
          ("planted", "owned by the caller, as if the caller had written it"),
          ("record-a-link", "replaced by a link to a copy of itself"),
          ("user-directory-a-link", "in a user directory replaced by a link to a copy"),
          ("record-a-fifo", "replaced by a FIFO"),
      ]],
    *[Case(f"timestamps/directory-{unsafe}", f"the time-stamp directory {what}",
           "time stamps are ignored, with a warning: every request asks for the password",
           unsafe_directory, unsafe=unsafe)
      for unsafe, what in [("writable", "writable by everyone"),
                           ("symlink", "a symbolic link")]],
]

test_timestamps = table(CASES)
