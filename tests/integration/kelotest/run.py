"""Running programs as a test user: on pipes (run_as) or on a new pty (pty_spawn).

The child gets the user's uid, gid and supplementary groups, a small clean
environment and a world-traversable working directory, as if the user had
logged in; nothing of the test runner's environment leaks into it.
"""

from __future__ import annotations

import grp
import os
import subprocess
from collections.abc import Callable, Mapping, Sequence
from pathlib import Path

import pexpect

from .users import User

DEFAULT_PATH = "/usr/local/bin:/usr/bin:/bin"


def clean_env(user: User | None, env: Mapping[str, str] | None = None,
              replace: bool = False) -> dict[str, str]:
    """The login-like environment of USER, updated (or replaced) by ENV.

    A value of None in ENV removes that variable.
    """
    if replace:
        base: dict[str, str] = {}
    elif user is None:
        base = {"PATH": DEFAULT_PATH, "HOME": "/root", "USER": "root", "LOGNAME": "root",
                "SHELL": "/bin/sh", "LANG": "C"}
    else:
        base = {"PATH": DEFAULT_PATH, "HOME": str(user.home), "USER": user.name,
                "LOGNAME": user.name, "SHELL": user.shell, "LANG": "C"}
    for key, value in (env or {}).items():
        if value is None:
            base.pop(key, None)
        else:
            base[key] = value
    return base


def popen_as(user, argv: Sequence, preexec: Callable[[], None] | None = None,
             env: Mapping[str, str] | None = None, **kw) -> subprocess.Popen:
    """ARGV as USER; PREEXEC runs in the child with the user's ids, just before exec."""
    def become():
        os.setgroups(user.all_gids)
        os.setgid(user.gid)
        os.setuid(user.uid)
        if preexec is not None:
            preexec()
    return subprocess.Popen([str(a) for a in argv], preexec_fn=become,
                            env=env if env is not None else clean_env(user),
                            cwd=str(user.home), **kw)


def _cwd_for(user: User | None, cwd: str | os.PathLike | None) -> str:
    if cwd is not None:
        return str(cwd)
    return str(user.home) if user is not None else "/"


def run_as(user: User | None, argv: Sequence[str | os.PathLike], input: str | bytes | None = None,
           env: Mapping[str, str] | None = None, timeout: float = 30, *,
           cwd: str | os.PathLike | None = None, replace_env: bool = False,
           text: bool = True, stdin=None, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
           pass_fds: Sequence[int] = (), groups: Sequence[int] | None = None,
           **popen_kw) -> subprocess.CompletedProcess:
    """Run ARGV as USER (None: as root) and wait; output is captured.

    TEXT decodes output as UTF-8 with undecodable bytes kept as surrogates.
    GROUPS overrides the supplementary groups (default: the user's own).
    """
    kw: dict = {}
    if user is not None:
        kw = {"user": user.uid, "group": user.gid,
              "extra_groups": list(groups) if groups is not None else list(user.all_gids)}
    if input is not None and stdin is None:
        stdin = subprocess.PIPE
    elif stdin is None:
        stdin = subprocess.DEVNULL
    if text:
        kw.update(encoding="utf-8", errors="surrogateescape")
        if isinstance(input, bytes):
            input = input.decode("utf-8", "surrogateescape")
    elif isinstance(input, str):
        input = input.encode()
    proc = subprocess.Popen([str(a) for a in argv], stdin=stdin, stdout=stdout, stderr=stderr,
                            env=clean_env(user, env, replace_env), cwd=_cwd_for(user, cwd),
                            pass_fds=tuple(pass_fds), start_new_session=False, **kw, **popen_kw)
    try:
        out, err = proc.communicate(input, timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        raise subprocess.TimeoutExpired(proc.args, timeout, out, err) from None
    return subprocess.CompletedProcess(proc.args, proc.returncode, out, err)


def _tty_gid() -> int:
    try:
        return grp.getgrnam("tty").gr_gid
    except KeyError:
        return 0


def _become(user: User | None):
    """preexec_fn for the pty child: own the terminal like a login would, then drop ids."""
    tty_gid = _tty_gid()

    def become() -> None:
        if user is None:
            return
        os.fchown(0, user.uid, tty_gid)
        os.fchmod(0, 0o620)
        os.setgroups(list(user.all_gids))
        os.setgid(user.gid)
        os.setuid(user.uid)
        if os.getuid() != user.uid or os.geteuid() != user.uid:
            os._exit(126)

    return become


class PtySessions:
    """Fixture object: spawn() children on fresh ptys; all are killed at teardown."""

    def __init__(self) -> None:
        self._children: list[pexpect.spawn] = []

    def spawn(self, user: User | None, argv: Sequence[str | os.PathLike],
              env: Mapping[str, str] | None = None, *, cwd: str | os.PathLike | None = None,
              replace_env: bool = False, dimensions: tuple[int, int] = (24, 80),
              timeout: float = 10, encoding: str | None = "utf-8",
              term: str = "xterm") -> pexpect.spawn:
        """ARGV as USER on a new pty of DIMENSIONS (rows, cols); a pexpect.spawn."""
        argv = [str(a) for a in argv]
        environment = clean_env(user, {"TERM": term, **(env or {})}, replace_env)
        child = pexpect.spawn(argv[0], argv[1:], env=environment, cwd=_cwd_for(user, cwd),
                              timeout=timeout, dimensions=dimensions, encoding=encoding,
                              codec_errors="replace", preexec_fn=_become(user), echo=True)
        self._children.append(child)
        return child

    def cleanup(self) -> None:
        for child in self._children:
            try:
                if child.isalive():
                    child.terminate(force=True)
                child.close(force=True)
            except (OSError, pexpect.ExceptionPexpect):
                pass
        self._children.clear()


def world_readable_copy(src: Path, dest_dir: Path, mode: int = 0o755) -> Path:
    """Copy SRC into DEST_DIR as a root-owned file others may read (and run)."""
    dest = Path(dest_dir) / Path(src).name
    dest.write_bytes(Path(src).read_bytes())
    os.chown(dest, 0, 0)
    os.chmod(dest, mode)
    return dest
