"""Shared pieces of the pseudo-terminal, monitor and login-record tests.

kelo runs in pseudo-terminal mode here because the recording I/O plugin is
loaded (or the policy asks for it); these helpers set that up, look at the
mode of the terminal a test drives, and read the system's login records.
"""

from __future__ import annotations

import os
import re
import struct
import termios
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass

UTMP_PATH = "/var/run/utmp"
USER_PROCESS = 7
DEAD_PROCESS = 8
# struct utmp of glibc on Linux (64-bit and 32-bit alike): 384 bytes.
_UTMP = struct.Struct("<h2xi32s4s32s256shhii i4i20s")


def use_plugins(stage, test_policy, test_io=None, tables: Sequence[str] = ("test_io",),
                command_info_add: Sequence[str] = ()) -> None:
    """kelo.conf with the recording policy and the I/O TABLES (none: no test_io)."""
    test_policy.configure(command_info_add=list(command_info_add))
    conf = test_policy.conf_line()
    if test_io is not None:
        conf += test_io.conf_line(*tables)
    stage.write_conf(conf)


def is_raw(fd: int) -> bool:
    """Whether the terminal behind FD (a pty master is fine) has canonical mode and echo off."""
    lflag = termios.tcgetattr(fd)[3]
    return not lflag & (termios.ICANON | termios.ECHO | termios.ISIG)


def wait_until(predicate: Callable[[], object], timeout: float = 10, what: str = "condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"{what} not reached within {timeout}s")
        time.sleep(0.05)


def read_until_eof(child, timeout: float = 20) -> bytes:
    """Everything a pexpect child (bytes mode) still writes, until it closes its side."""
    import pexpect
    data = bytearray()
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            data += child.read_nonblocking(65536, timeout=1)
        except pexpect.TIMEOUT:
            continue
        except pexpect.EOF:
            data += _drain(child)
            return bytes(data)
    raise TimeoutError(f"no end of output within {timeout}s; got {len(data)} bytes")


def _drain(child) -> bytes:
    """What is still on its way through the terminal after pexpect saw the program die.

    pexpect reports the end as soon as the program is gone and nothing is
    readable at that instant, but the kernel may still be moving the last
    bytes to the master side; read until the terminal itself says it is done.
    """
    import select
    rest = bytearray()
    fd = child.child_fd
    if fd is None or fd < 0:
        return b""
    # Other processes (kelo's monitor) may hold the terminal a moment longer;
    # the master reports EIO once the last of them has closed it.
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.5)
        if not ready:
            continue
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            break
        if not chunk:
            break
        rest += chunk
    if rest and child.logfile_read is not None:
        child.logfile_read.write(bytes(rest))
    return bytes(rest)


def exit_status(child, timeout: float = 20) -> int:
    """The exit status of a pexpect child as a shell reports it (128 + signal)."""
    deadline = time.monotonic() + timeout
    while child.isalive():
        if time.monotonic() > deadline:
            raise TimeoutError("the program did not end")
        time.sleep(0.05)
    child.close()
    return child.exitstatus if child.exitstatus is not None else 128 + child.signalstatus


def pid_alive(pid: int) -> bool:
    """True while PID exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


@dataclass
class UtmpEntry:
    type: int
    pid: int
    line: str
    id: str
    user: str
    host: str
    e_termination: int
    e_exit: int


def _text(raw: bytes) -> str:
    return raw.split(b"\0", 1)[0].decode("utf-8", "replace")


def utmp_entries(path: str = UTMP_PATH) -> list[UtmpEntry]:
    with open(path, "rb") as f:
        data = f.read()
    out = []
    for off in range(0, len(data) - _UTMP.size + 1, _UTMP.size):
        f = _UTMP.unpack_from(data, off)
        out.append(UtmpEntry(f[0], f[1], _text(f[2]), _text(f[3]), _text(f[4]), _text(f[5]),
                             f[6], f[7]))
    return out


def utmp_entry(line: str, pid: int | None = None) -> UtmpEntry | None:
    """The entry for LINE (written by process PID)."""
    found = [e for e in utmp_entries() if e.line == line and (pid is None or e.pid == pid)]
    return found[-1] if found else None


def kill_quietly(pid: int, signo: int) -> None:
    try:
        os.kill(pid, signo)
    except ProcessLookupError:
        pass


def add_utmp_entry(line: str, ut_id: str, user: str, host: str, pid: int = 1,
                   path: str = UTMP_PATH) -> int:
    """Append a USER_PROCESS entry, as a login program would; returns its offset."""
    import fcntl
    record = _UTMP.pack(USER_PROCESS, pid, line.encode(), ut_id.encode(), user.encode(),
                        host.encode(), 0, 0, 0, int(time.time()), 0, 0, 0, 0, 0, b"")
    with open(path, "r+b") as f:
        fcntl.lockf(f, fcntl.LOCK_EX)
        data = f.read()
        # The test owns LINE now: any live entry for it is left over (from a
        # terminal multiplexer, say) and would be found before ours.
        for off in range(0, len(data) - _UTMP.size + 1, _UTMP.size):
            fields = _UTMP.unpack_from(data, off)
            if fields[0] in (6, USER_PROCESS) and _text(fields[2]) == line:
                f.seek(off)
                f.write(struct.pack("<h", DEAD_PROCESS))
        f.seek(0)
        data = f.read()
        # Reuse a dead slot of an earlier run rather than growing the file.
        offset = len(data) - len(data) % _UTMP.size
        for off in range(0, len(data) - _UTMP.size + 1, _UTMP.size):
            fields = _UTMP.unpack_from(data, off)
            if fields[0] == DEAD_PROCESS and fields[1] == pid and _text(fields[2]) == line:
                offset = off
                break
        f.seek(offset)
        f.write(record)
        return offset


def end_utmp_entry(offset: int, path: str = UTMP_PATH) -> None:
    """Mark the entry at OFFSET dead again (test clean-up)."""
    import fcntl
    with open(path, "r+b") as f:
        fcntl.lockf(f, fcntl.LOCK_EX)
        f.seek(offset)
        f.write(struct.pack("<h", DEAD_PROCESS))


def in_tmux(tmux, user, command: str, **kw):
    """A tmux pane running COMMAND (shell syntax), which then shows its exit status.

    The status comes from the shell rather than from tmux: the tmux server
    now and then leaves a dead pane's program unreaped for a long while.
    """
    return tmux(user, f"{command}; echo exit-status=$?; sleep 60", **kw)


def shown_exit_status(session, timeout: float = 10) -> int:
    screen = session.wait_for(re.compile(r"exit-status=(\d+)"), timeout)
    return int(re.findall(r"exit-status=(\d+)", screen)[-1])
