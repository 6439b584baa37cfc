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

LOCK_RETRIES = 120


def _shadow_tool(argv: list[str], done=None) -> None:
    """Run useradd & co, retrying while another process holds the lock.

    DONE, if given, tells whether the wanted state was reached even though
    the tool complained (userdel warns about a missing home or mail spool).
    """
    for attempt in range(LOCK_RETRIES):
        proc = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True)
        if proc.returncode == 0 or (done is not None and done()):
            return
        err = proc.stderr.lower()
        if "lock" not in err and "try again" not in err:
            raise RuntimeError(f"{' '.join(argv)} failed ({proc.returncode}): {proc.stderr}")
        time.sleep(0.05 + 0.01 * attempt)
    raise RuntimeError(f"{' '.join(argv)}: account files stayed locked")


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


def _kill_processes_of(uid: int) -> None:
    """End what a test left running as one of its own users."""
    for _ in range(50):
        pids = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                if os.stat(f"/proc/{entry}").st_uid == uid:
                    pids.append(int(entry))
            except FileNotFoundError:
                pass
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
