"""Real users and groups for tests, made with the system's own tools.

Names are unique ("kt" and random hex) so that concurrent test runs on one
machine never collide; the shadow tools lock /etc/passwd, so a busy lock is
retried.  Everything created is removed at teardown, also when a test fails.
"""

from __future__ import annotations

import grp
import os
import pwd
import secrets
import signal
import subprocess
import time
from dataclasses import dataclass, field
from pathlib import Path

# How long a busy account lock is waited for, in seconds. A concurrent
# test's useradd holds it for milliseconds; one that stays (a stale
# /etc/passwd.lock) fails the fixture, and after the first such failure a
# run waits no more than a moment each time.
LOCK_WAIT = 20.0
_lock_stuck = False


def _shadow_tool(argv: list[str], done=None) -> None:
    """Run useradd & co, retrying while another process holds the lock.

    DONE, if given, tells whether the wanted state was reached even though
    the tool complained (userdel warns about a missing home or mail spool).
    """
    global _lock_stuck
    deadline = time.monotonic() + (1.0 if _lock_stuck else LOCK_WAIT)
    attempt = 0
    while True:
        proc = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True)
        if proc.returncode == 0 or (done is not None and done()):
            return
        err = proc.stderr.lower()
        if "lock" not in err and "try again" not in err:
            raise RuntimeError(f"{' '.join(argv)} failed ({proc.returncode}): {proc.stderr}")
        if time.monotonic() > deadline:
            _lock_stuck = True
            raise RuntimeError(f"{' '.join(argv)}: the account files stayed locked "
                               f"({proc.stderr.strip()})")
        attempt += 1
        time.sleep(min(0.05 + 0.01 * attempt, 0.5))


def _exists(lookup, name: str) -> bool:
    try:
        lookup(name)
        return True
    except KeyError:
        return False


def _unique_name() -> str:
    return "kt" + secrets.token_hex(4)


@dataclass(frozen=True)
class Group:
    name: str
    gid: int


@dataclass(frozen=True)
class User:
    name: str
    uid: int
    gid: int
    home: Path
    shell: str
    groups: tuple[int, ...] = field(default=())  # supplementary, primary excluded
    password: str | None = None

    @property
    def all_gids(self) -> list[int]:
        """The primary group followed by the supplementary ones."""
        return [self.gid, *self.groups]


def _running_as(uid: int) -> list[int]:
    """Processes of UID that still run: a zombie has ended and only waits for
    its parent (or an init that may take its time) to collect it."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.stat(f"/proc/{entry}").st_uid != uid:
                continue
            with open(f"/proc/{entry}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except (FileNotFoundError, ProcessLookupError, IndexError):
            continue
        if state not in ("Z", "X"):
            pids.append(int(entry))
    return pids


def _kill_processes_of(uid: int) -> None:
    """End what a test left running as one of its own users."""
    for _ in range(50):
        pids = _running_as(uid)
        if not pids:
            return
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.02)


class Users:
    """Factory fixture: users.create(), users.group(); cleanup() removes all."""

    def __init__(self) -> None:
        self._users: list[User] = []
        self._groups: list[Group] = []

    def group(self, name: str | None = None) -> Group:
        name = name or _unique_name()
        _shadow_tool(["groupadd", name])
        g = Group(name, grp.getgrnam(name).gr_gid)
        self._groups.append(g)
        return g

    def create(self, groups: list[Group | str] | tuple = (), shell: str = "/bin/bash",
               password: str | None = None, name: str | None = None) -> User:
        """A new user with its own primary group and a home (0755) of its own."""
        name = name or _unique_name()
        home = Path("/home") / name
        argv = ["useradd", "--create-home", "--home-dir", str(home), "--shell", shell,
                "--user-group", "--key", "UMASK=022"]
        names = [g.name if isinstance(g, Group) else g for g in groups]
        if names:
            argv += ["--groups", ",".join(names)]
        _shadow_tool(argv + [name])
        pw = pwd.getpwnam(name)
        # Registered before anything else can fail so that teardown removes it.
        user = User(name, pw.pw_uid, pw.pw_gid, home, shell,
                    tuple(grp.getgrnam(n).gr_gid for n in names), password)
        self._users.append(user)
        os.chmod(home, 0o755)
        if password is not None:
            subprocess.run(["chpasswd"], input=f"{name}:{password}\n", text=True, check=True,
                           capture_output=True)
        return user

    def cleanup(self) -> None:
        errors = []
        for user in reversed(self._users):
            _kill_processes_of(user.uid)
            try:
                _shadow_tool(["userdel", "--force", "--remove", user.name],
                             done=lambda n=user.name: not _exists(pwd.getpwnam, n))
            except RuntimeError as e:
                errors.append(str(e))
        for group in reversed(self._groups):
            try:
                _shadow_tool(["groupdel", group.name],
                             done=lambda n=group.name: not _exists(grp.getgrnam, n))
            except RuntimeError as e:
                errors.append(str(e))
        self._users.clear()
        self._groups.clear()
        if errors:
            raise RuntimeError("; ".join(errors))
