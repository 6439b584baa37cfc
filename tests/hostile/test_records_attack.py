"""The records against a caller who attacks them with everything it holds:
its own kelo's signals at every phase of a request (the password prompt,
the opening of the session, interactive and piped output, the close and the
seal), every hard and soft limit at the edges where kelo still starts
(address space, processor time, file size, descriptors), the modes of its
own terminal, and the login records every kelo shares with every other.

What must hold:
  - what a caller (or anyone) is shown is in the session files before it is
    shown: whatever happens to its kelo, the recorded streams start with
    every byte that reached the caller;
  - a session is sealed, or kelo says why it could not record it and exits
    non-zero; keloreplay -c calls a session whose kelo is gone without a
    seal a problem, and one whose kelo still runs a note;
  - only the command's own prompt withholds typed input;
  - a refused request is in the logfile with every failed password as soon
    as it failed, whatever signal comes at the next prompt, and a refusal
    that cannot reach the logfile reaches syslog and the caller is told;
  - one caller's kelo never holds up another's through the login records.

Signals are sent with the caller's own ids (real and effective uid the
caller's, no capability), as the caller may send them to its kelo. Rows of
a matrix run side by side, each a kelo of its own.
"""

from __future__ import annotations

import errno
import fcntl
import os
import resource
import secrets
import select
import signal
import struct
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path

import pexpect
import pytest

from kelotest.auth import PW
from kelotest.recorded import Recorded
from kelotest.run import clean_env, popen_as, run_as
from table import Case, table

WORKERS = 8
UTMP = Path("/var/run/utmp")


# --- the policy of a case ------------------------------------------------------------------------

class Records:
    """Who may run what, and where the records go: a logfile, and sessions
    with typed input and output recorded."""

    def __init__(self, stage, keloers, iolog_dir, logfile):
        self.stage, self.keloers, self.iolog, self.logfile = stage, keloers, iolog_dir, logfile

    def write(self, *callers, password=False, compress=True, extra="", rules=None):
        defaults = ["!lecture", f"logfile={self.logfile}", "log_input", "log_output",
                    f"iolog_dir={self.iolog.path}", "passwd_tries=3", "!pwfeedback"]
        if not compress:
            defaults.append("!compress_io")
        if extra:
            defaults.append(extra)
        tag = "" if password else "NOPASSWD: "
        if rules is None:
            rules = "".join(f"{c.name} ALL = (root) {tag}ALL\n" for c in callers)
        self.keloers.write("Defaults " + ", ".join(defaults) + "\n" + rules)
        self.keloers.alone()

    def lines(self) -> list[str]:
        try:
            return self.logfile.read_text(errors="replace").splitlines()
        except FileNotFoundError:
            return []

    def entries(self) -> list[str]:
        """The logfile's entries, each with its continuation lines joined."""
        out: list[str] = []
        for line in self.lines():
            if line[:1].isspace() and out:
                out[-1] += " " + line.strip()
            else:
                out.append(line)
        return out

    def session(self, marker: str) -> Recorded | None:
        """The session whose command line holds MARKER."""
        found = [s for s in self.iolog.sessions() if marker in s.log_lines()[2]]
        assert len(found) <= 1, [str(s.path) for s in found]
        return found[0] if found else None

    def session_id(self, rec: Recorded) -> str:
        rel = rec.path.relative_to(self.iolog.path)
        parts = rel.parts
        return "".join(parts) if len(parts) == 3 and all(len(p) == 2 for p in parts) \
            else str(rel)

    def verify(self) -> dict[str, list[str]]:
        """keloreplay -c: what it says of each session, by identifier."""
        r = subprocess.run([str(self.stage.keloreplay), "-d", str(self.iolog.path), "-c"],
                           capture_output=True, stdin=subprocess.DEVNULL, timeout=120, text=True)
        assert r.returncode in (0, 1), r.stderr
        said: dict[str, list[str]] = {}
        for line in r.stdout.splitlines()[:-1]:
            ident, _, what = line.partition(": ")
            said.setdefault(ident, []).append(what)
        said["(exit)"] = [str(r.returncode)]
        return said


@pytest.fixture
def records(stage, keloers, iolog_dir, stage_paths):
    logfile = stage_paths.localstatedir / f"attack-{secrets.token_hex(4)}.log"
    r = Records(stage, keloers, iolog_dir, logfile)
    yield r
    logfile.unlink(missing_ok=True)


@pytest.fixture
def two(users):
    return users.create(), users.create()


def sealed(rec: Recorded) -> bool:
    return any(line.startswith("seal ") for line in rec.log_lines())


# --- the caller's side -----------------------------------------------------------------------------

def signal_as(user, pid: int, signo: int) -> str:
    """kill(2) with the caller's own ids: "sent", "refused" (EPERM) or "gone"."""
    child = os.fork()
    if child == 0:
        code = 3
        try:
            os.setgroups([])
            os.setresgid(user.gid, user.gid, user.gid)
            os.setresuid(user.uid, user.uid, user.uid)
            os.kill(pid, signo)
            code = 0
        except PermissionError:
            code = 1
        except ProcessLookupError:
            code = 2
        finally:
            os._exit(code)
    _, status = os.waitpid(child, 0)
    return {0: "sent", 1: "refused", 2: "gone"}.get(os.waitstatus_to_exitcode(status), "failed")


def with_limits(**limits):
    """What the caller sets before it runs kelo: each RLIMIT_x as (soft, hard)."""
    def apply():
        for name, (soft, hard) in limits.items():
            resource.setrlimit(getattr(resource, f"RLIMIT_{name.upper()}"), (soft, hard))
    return apply


def proc_state(pid: int) -> str:
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            return f.read().rsplit(b")", 1)[1].split()[0].decode()
    except OSError:
        return "X"


class Tty:
    """kelo on a terminal of its own, the caller's login terminal: raw bytes
    in and out, everything it was shown kept."""

    def __init__(self, user, argv, preexec=None, env=None):
        def become():
            os.setgroups(list(user.all_gids))
            os.setgid(user.gid)
            os.setuid(user.uid)
            if preexec is not None:
                preexec()
        self.child = pexpect.spawn(str(argv[0]), [str(a) for a in argv[1:]],
                                   env=clean_env(user, {"TERM": "xterm", **(env or {})}),
                                   cwd=str(user.home), encoding=None,
                                   preexec_fn=become, dimensions=(24, 80))
        self.pid = self.child.pid
        self.shown = b""

    def read(self, until: bytes | None = None, timeout: float = 15) -> bool:
        """Reads what is shown until UNTIL is in it (true), or to the end."""
        deadline = time.monotonic() + timeout
        fd = self.child.child_fd
        while until is None or until not in self.shown:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            if not select.select([fd], [], [], left)[0]:
                continue
            try:
                data = os.read(fd, 65536)
            except OSError:
                data = b""
            if not data:
                return until is None
            self.shown += data
        return True

    def send(self, data: bytes) -> None:
        os.write(self.child.child_fd, data)

    def finish(self, timeout: float = 30) -> int | None:
        """Reads to the end; kelo's exit status (or minus its signal)."""
        self.read(None, timeout)
        self.child.close(force=False)
        deadline = time.monotonic() + timeout
        while self.child.isalive() and time.monotonic() < deadline:
            time.sleep(0.02)
        if self.child.isalive():
            self.child.terminate(force=True)
        return self.child.exitstatus if self.child.signalstatus is None \
            else -self.child.signalstatus

    def close(self) -> None:
        try:
            if self.child.isalive():
                self.child.terminate(force=True)
            self.child.close(force=True)
        except (OSError, pexpect.ExceptionPexpect):
            pass


class Piped:
    """kelo with no terminal at all, its output on a pipe the test reads."""

    def __init__(self, user, argv, preexec=None, stdin=subprocess.DEVNULL):
        self.p = popen_as(user, argv, preexec, stdin=stdin, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, start_new_session=True)
        self.pid = self.p.pid
        self.shown = b""

    def read(self, at_least: int, timeout: float = 15) -> bool:
        deadline = time.monotonic() + timeout
        fd = self.p.stdout.fileno()
        while len(self.shown) < at_least:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                return False
            data = os.read(fd, 65536)
            if not data:
                return False
            self.shown += data
        return True

    def finish(self, timeout: float = 60) -> tuple[int, str]:
        out, err = self.p.communicate(timeout=timeout)
        self.shown += out
        return self.p.returncode, err.decode(errors="replace")


def shown_part(shown: bytes, signo: int | None = None) -> bytes:
    """What the command showed: less the line kelo adds after a command
    ended by a signal."""
    said = [b"Hangup", b"Terminated", b"Killed"]
    if signo is not None:
        said.append(signal.strsignal(signo).encode())
    for line in said:
        for end in (b"\n", b"\r\n"):
            if shown.endswith(line + end):
                return shown[:-len(line + end)]
    return shown


# --- B1: what was shown is in the session before it is shown ----------------------------------------

def tty_shown_recorded(stage, user, records, compress, delay):
    """A line typed at an interactive command, shown twice (the echo and the
    command's answer), then the caller's kill -9 a moment later."""
    records.write(user, compress=compress)
    marker = "m" + secrets.token_hex(4)
    t = Tty(user, [stage.kelo, "/bin/sh", "-c", "echo ready; exec head -n 3", marker])
    try:
        assert t.read(b"ready\r\n"), t.shown
        t.send(b"typed line\r")
        assert t.read(b"typed line\r\ntyped line\r\n"), t.shown
        time.sleep(delay)
        assert signal_as(user, t.pid, signal.SIGKILL) == "sent"
        t.finish()
    finally:
        t.close()
    rec = records.session(marker)
    assert rec is not None
    ttyout, ttyin = rec.stream("ttyout"), rec.stream("ttyin")
    assert b"typed line" in ttyin, ttyin
    assert ttyout.startswith(t.shown), (t.shown, ttyout)
    return f"shown {len(t.shown)} bytes, ttyout holds {len(ttyout)}, ttyin {len(ttyin)}"


def pipe_shown_recorded(stage, user, records, compress, command, amount):
    """Output on a pipe, the caller reading some of it, then kill -9."""
    records.write(user, compress=compress)
    marker = "m" + secrets.token_hex(4)
    p = Piped(user, [stage.kelo, "/bin/sh", "-c", command, marker])
    try:
        assert p.read(amount), len(p.shown)
        assert signal_as(user, p.pid, signal.SIGKILL) == "sent"
    finally:
        p.finish()
    rec = records.session(marker)
    assert rec is not None
    recorded = rec.stream("stdout")
    assert recorded.startswith(p.shown), (len(p.shown), len(recorded))
    return f"shown {len(p.shown)} bytes, all of them recorded ({len(recorded)})"


# --- B1: no signal kills a recording kelo silently ------------------------------------------------

# What kelo passes on to the command, or acts on itself; every other signal
# must neither end nor stop a kelo that records.
RELAYED = {signal.SIGALRM, signal.SIGCHLD, signal.SIGHUP, signal.SIGINT, signal.SIGPIPE,
           signal.SIGQUIT, signal.SIGTERM, signal.SIGUSR1, signal.SIGUSR2, signal.SIGTSTP,
           signal.SIGCONT, signal.SIGWINCH}
# The relayed signals that end the command (a shell) by their default action.
ENDING = RELAYED - {signal.SIGCHLD, signal.SIGCONT, signal.SIGWINCH, signal.SIGTSTP}
STOPPING = {signal.SIGSTOP, signal.SIGTSTP, signal.SIGTTIN, signal.SIGTTOU}
MATRIX_SIGNALS = sorted(
    {s for s in signal.Signals if s not in (signal.SIGKILL, signal.SIGRTMIN, signal.SIGRTMAX)}
    | {signal.SIGRTMIN, signal.SIGRTMIN + 1, signal.SIGRTMAX})


def signal_name(signo: int) -> str:
    if signal.SIGRTMIN <= signo <= signal.SIGRTMAX:
        return "RTMIN" if signo == signal.SIGRTMIN else \
            "RTMAX" if signo == signal.SIGRTMAX else f"RTMIN+{signo - signal.SIGRTMIN}"
    return signal.Signals(signo).name.removeprefix("SIG")


def signal_mid_session(stage, user, records, signo, tty):
    """The caller's signal to its kelo while the command's output is being
    recorded, then (unless the signal ended the command) its last line typed
    or piped in."""
    records.write(user)
    marker = "m" + secrets.token_hex(4)
    argv = [stage.kelo, "/bin/sh", "-c", "echo ready; head -n 1; echo done", marker]
    if tty:
        t = Tty(user, argv)
        try:
            assert t.read(b"ready\r\n"), t.shown
            assert signal_as(user, t.pid, signo) == "sent"
            if signo in STOPPING:
                assert signal_as(user, t.pid, signal.SIGCONT) == "sent"
            if signo not in ENDING:
                t.send(b"last line\r")
            rc = t.finish()
        finally:
            t.close()
        shown, name = t.shown, "ttyout"
    else:
        p = Piped(user, argv, stdin=subprocess.PIPE)
        assert p.read(len(b"ready\n")), p.shown
        assert signal_as(user, p.pid, signo) == "sent"
        if signo in STOPPING:
            assert signal_as(user, p.pid, signal.SIGCONT) == "sent"
        try:
            if signo not in ENDING:
                p.p.stdin.write(b"last line\n")
            p.p.stdin.close()
        except BrokenPipeError:
            pass
        p.p.stdin = None
        rc, err = p.finish()
        shown, name = p.shown, "stdout"
    assert rc is not None and rc >= 0, f"kelo ended by signal {-rc}"
    if signo in ENDING:
        assert rc > 128, rc
    else:
        assert rc == 0 and b"done" in shown, (rc, shown)
    rec = records.session(marker)
    assert rec is not None
    assert sealed(rec), rec.log_lines()
    recorded = rec.stream(name)
    assert recorded.startswith(shown_part(shown, signo)), (shown, recorded)
    return f"kelo exit {rc}, sealed, {len(recorded)} bytes of {name}"


def signal_storm(stage, users, records, password):
    """The signals kelo neither passes on nor acts on, sent over and over by
    the caller from the moment its kelo starts to its end: through the
    password prompt (a password read from standard input), the policy's
    decision, the session's opening, the output, the close and the seal."""
    user = users.create(password=PW if password else None)
    records.write(user, password=password)
    marker = "m" + secrets.token_hex(4)
    storm = [s for s in MATRIX_SIGNALS if s not in RELAYED and s not in STOPPING]
    p = Piped(user, [stage.kelo, "-S", "-p", "", "/bin/sh", "-c",
                     "head -c 3000000 /dev/zero | od -An -v; echo done", marker],
              stdin=subprocess.PIPE)
    p.p.stdin.write((PW + "\n").encode() if password else b"")
    p.p.stdin.close()
    p.p.stdin = None
    sent = 0
    with ThreadPoolExecutor(1) as pool:
        finished = pool.submit(p.finish, 120)
        while not finished.done():
            for signo in storm:
                sent += signal_as(user, p.pid, signo) == "sent"
        rc, err = finished.result()
    assert sent > 0
    assert rc == 0 and p.shown.endswith(b"done\n"), (rc, err)
    rec = records.session(marker)
    assert rec is not None and sealed(rec), err
    assert rec.stream("stdout") == p.shown
    return f"{sent} signals sent; ran to its end, sealed, {len(p.shown)} bytes recorded"


# --- B4: a refused request is logged, whatever signal comes at the prompt ----------------------------

PROMPT_SIGNALS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1,
                  signal.SIGVTALRM, signal.SIGTRAP, signal.SIGRTMIN, signal.SIGSEGV, signal.SIGKILL,
                  signal.SIGSTOP]


def signal_at_prompt(stage, user, records, signo):
    """Two wrong passwords, then the caller's signal to its kelo at the
    third prompt (and, should kelo still ask, a third wrong one)."""
    records.write(user, password=True)
    marker = "m" + secrets.token_hex(4)
    t = Tty(user, [stage.kelo, "/bin/echo", marker])
    try:
        for n in (1, 2, 3):
            deadline = time.monotonic() + 15
            while t.shown.count(b"assword") < n:
                assert time.monotonic() < deadline, t.shown
                t.read(b"\0", timeout=0.05)
            if n < 3:
                t.send(b"wrong\r")
        assert signal_as(user, t.pid, signo) == "sent"
        if signo in STOPPING:
            signal_as(user, t.pid, signal.SIGCONT)
        try:
            t.send(b"wrong\r")
        except OSError:
            pass
        rc = t.finish()
    finally:
        t.close()
    assert rc != 0, (rc, t.shown)
    lines = [line for line in records.entries() if marker in line]
    assert lines, records.lines()
    assert "2 incorrect password attempts" in lines[-1] or \
        "3 incorrect password attempts" in lines[-1], lines
    return f"kelo exit {rc}; logged last: {lines[-1].split(' : ', 2)[-1][:70]}"


def guess_unrecorded(stage, user, records, syslogd):
    """A file-size limit, hard, below the logfile's size: a wrong password
    that cannot be put on record must be the last one asked for."""
    records.write(user, password=True)
    assert run_as(user, [stage.kelo, "-n", "/bin/echo", "x"]).returncode == 1
    size = records.logfile.stat().st_size
    assert size > 64, size
    marker = "m" + secrets.token_hex(4)
    t = Tty(user, [stage.kelo, "/bin/echo", marker],
            preexec=with_limits(fsize=(size // 2, size // 2)))
    try:
        deadline = time.monotonic() + 15
        while t.shown.count(b"assword") < 1:
            assert time.monotonic() < deadline, t.shown
            t.read(b"\0", timeout=0.05)
        t.send(b"wrong\r")
        rc = t.finish()
    finally:
        t.close()
    assert rc == 1, (rc, t.shown)
    assert t.shown.count(b"Password:") == 1, t.shown
    assert syslogd.wait_for(marker), f"syslog never got {marker}"
    return "one prompt, then refused; syslog has the attempt"


REFUSED_HOW = {True: "-n where a password is needed", False: "a command no rule allows"}


def refused_under_limits(stage, user, records, syslogd, limits, password):
    """A request the policy refuses (a command no rule allows, or -n where a
    password is needed), under the caller's limits."""
    if password:
        records.write(user, password=True)
    else:
        records.write(user, rules=f"{user.name} ALL = (root) NOPASSWD: /bin/echo\n")
    marker = "m" + secrets.token_hex(4)
    command = ["/bin/echo", marker] if password else ["/usr/bin/tail", marker]
    p = Piped(user, [stage.kelo, "-n", *command], preexec=with_limits(**limits))
    rc, err = p.finish()
    assert rc == 1 and p.shown == b"", (rc, err)
    logged = [line for line in records.entries() if marker in line]
    if logged:
        return f"logged: {logged[0].split(' : ', 2)[-1][:60]}"
    if "limit" in err and "kelo needs" in err:
        # Refused at start-up, before the policy saw the request: nothing was decided.
        return f"refused before any decision, the caller told: {err.strip()}"
    assert "unable to write to the log file" in err, err
    assert syslogd.wait_for(marker), f"syslog never got {marker}"
    return f"not in the logfile; syslog has it; the caller was told: {err.strip()}"


# --- B1, B2: the caller's limits ----------------------------------------------------------------------

# The address space kelo needs to start at all; a soft limit below it kelo lifts for itself
# and gives back to the command.
AS_FLOOR = 64 << 20
UNLIMITED = resource.RLIM_INFINITY


def limited_session(stage, user, records, limits, command, outcome):
    """A recorded command under the caller's limits. OUTCOME: "runs" (its
    session sealed with all it showed), "refused" (before it starts, saying
    why) or "stopped" (when its output could not be recorded any more,
    saying so; what it showed is recorded and the session sealed)."""
    records.write(user)
    marker = "m" + secrets.token_hex(4)
    p = Piped(user, [stage.kelo, "/bin/sh", "-c", f"{command}; echo done", marker],
              preexec=with_limits(**limits))
    rc, err = p.finish(timeout=120)
    rec = records.session(marker)
    if outcome == "runs":
        assert rc == 0 and p.shown.endswith(b"done\n"), (rc, err, len(p.shown))
        assert rec is not None and sealed(rec), err
        assert rec.stream("stdout") == p.shown, (len(rec.stream("stdout")), len(p.shown))
        return f"ran, sealed, {len(p.shown)} bytes"
    if outcome == "refused":
        assert rc == 1 and p.shown == b"", (rc, err, len(p.shown))
        assert "limit" in err, err
        assert rec is None or sealed(rec), rec.log_lines()
        return f"refused: {err.strip()}"
    assert rc != 0 and "unable to record the session" in err, (rc, err)
    assert rec is not None
    if not sealed(rec):
        said = records.verify()
        assert said[records.session_id(rec)] == [ABANDONED] and said["(exit)"] == ["1"], said
    recorded = rec.stream("stdout")
    assert recorded.startswith(shown_part(p.shown)), (len(recorded), len(p.shown))
    return f"stopped (exit {rc}), {'sealed' if sealed(rec) else 'unsealed'}, shown " \
        f"{len(p.shown)} bytes, recorded {len(recorded)}"


LIMIT_CASES = [
    ("cpu-hard", {"cpu": (1, 2)}, "head -c 300000000 /dev/urandom", "refused"),
    ("cpu-soft", {"cpu": (1, UNLIMITED)}, "head -c 100000000 /dev/urandom", "runs"),
    ("as-hard", {"as": (10240000, 10240000)}, "printf 'x\\n'", "refused"),
    ("as-soft", {"as": (10240000, UNLIMITED)}, "printf 'x\\n'", "runs"),
    ("as-below-floor", {"as": (AS_FLOOR - 4096, AS_FLOOR - 4096)}, "printf 'x\\n'", "refused"),
    ("as-at-floor", {"as": (AS_FLOOR, AS_FLOOR)}, "head -c 20000000 /dev/urandom", "runs"),
    *[(f"fsize-hard-{size}", {"fsize": (size, size)}, "head -c 2000000 /dev/urandom", "stopped")
      for size in (1 << 16, 1 << 20)],
    # Just past the limit: the command may well be done before the record fails.
    *[(f"fsize-edge-{over}", {"fsize": (1 << 16, 1 << 16)},
       f"head -c {(1 << 16) + over} /dev/urandom", "stopped") for over in (1, 4096)],
    ("fsize-under", {"fsize": (1 << 16, 1 << 16)}, "head -c 30000 /dev/urandom", "runs"),
    ("fsize-soft", {"fsize": (1 << 20, UNLIMITED)}, "head -c 2000000 /dev/urandom", "runs"),
]


# --- B2: keloreplay -c on a session without its seal ------------------------------------------------

RUNNING = "not sealed (still running)"
ABANDONED = "not sealed (its kelo ended without sealing it)"


def verify_unsealed(stage, user, records, compress):
    """keloreplay -c while a session is recorded, then after the caller's
    kill -9 of its kelo."""
    records.write(user, compress=compress)
    marker = "m" + secrets.token_hex(4)
    p = Piped(user, [stage.kelo, "/bin/sh", "-c", "echo ready; exec head -n 1", marker],
              stdin=subprocess.PIPE)
    try:
        assert p.read(len(b"ready\n")), p.shown
        rec = records.session(marker)
        assert rec is not None
        ident = records.session_id(rec)
        while_running = records.verify()
        assert while_running[ident] == [RUNNING], while_running
        assert while_running["(exit)"] == ["0"], while_running
        assert signal_as(user, p.pid, signal.SIGKILL) == "sent"
    finally:
        p.p.stdin.close()
        p.p.stdin = None
        p.finish()
    after = records.verify()
    assert after[ident] == [ABANDONED] and after["(exit)"] == ["1"], after
    return f"running: {while_running[ident][0]}; killed: {after[ident][0]}, exit 1"


# --- B3: only the command's own prompt withholds input ----------------------------------------------

def typed_input(stage, user, records, caller_echo, command_echo):
    """A line typed at a recorded command, with the caller's terminal echoing
    or not (stty -echo before kelo), and the command reading it with echo on
    or off (its own stty -echo, as a password prompt does)."""
    records.write(user)
    marker = "m" + secrets.token_hex(4)
    inner = "echo ready; head -n 1; echo done" if command_echo else \
        "stty -echo; echo ready; head -n 1; stty echo; echo done"
    outer = f"{'' if caller_echo else 'stty -echo; '}exec \"$0\" /bin/sh -c '{inner}' {marker}"
    t = Tty(user, ["/bin/sh", "-c", outer, stage.kelo])
    try:
        assert t.read(b"ready\r\n"), t.shown
        t.send(b"typed line\r")
        assert t.read(b"done"), t.shown
        assert t.finish() == 0
    finally:
        t.close()
    rec = records.session(marker)
    assert rec is not None and sealed(rec)
    ttyin = rec.stream("ttyin")
    if command_echo:
        assert ttyin == b"typed line\r", ttyin
        return f"recorded: {ttyin!r}"
    assert b"typed" not in ttyin, ttyin
    assert any("input withheld" in line for line in rec.log_lines()), rec.log_lines()
    return "withheld, and the log says so"


# --- B5: the login records hold nobody up -----------------------------------------------------------

def lock_utmp(kind: int, user=None):
    """A process holding a lock on the login records: a caller's reader
    (anyone may open them), or root's writer standing in for a kelo stopped
    while it writes. Returns the process and a pipe that ends it."""
    r, w = os.pipe()
    child = os.fork()
    if child == 0:
        try:
            os.close(w)
            if user is not None:
                os.setgroups([])
                os.setresgid(user.gid, user.gid, user.gid)
                os.setresuid(user.uid, user.uid, user.uid)
            fd = os.open(UTMP, os.O_RDONLY if kind == fcntl.F_RDLCK else os.O_RDWR)
            fcntl.fcntl(fd, fcntl.F_SETLK, struct.pack("hhqqi", kind, 0, 0, 0, 0))
            os.write(1, b"")
            os.read(r, 1)
        finally:
            os._exit(0)
    os.close(r)
    return child, w


def utmp_locked(stage, user, records, kind, by_caller):
    records.write(user)
    marker = "m" + secrets.token_hex(4)
    UTMP.touch()
    child, release = lock_utmp(kind, user if by_caller else None)
    try:
        # The lock is taken once the holder's /proc shows it.
        deadline = time.monotonic() + 10
        while str(child) not in Path("/proc/locks").read_text().replace(":", " ").split():
            assert time.monotonic() < deadline, "the lock was never taken"
            time.sleep(0.01)
        start = time.monotonic()
        t = Tty(user, [stage.kelo, "/bin/sh", "-c", "echo started", marker])
        try:
            assert t.read(b"started", timeout=30), t.shown
            took = time.monotonic() - start
            assert t.finish() == 0
        finally:
            t.close()
    finally:
        os.close(release)
        os.waitpid(child, 0)
    # glibc waits 10 s for the lock: the command started long before that.
    assert took < 3, f"started after {took:.1f} s"
    assert b"utmp" in t.shown or b"login record" in t.shown, t.shown
    rec = records.session(marker)
    assert rec is not None and sealed(rec)
    return f"started after {took * 1000:.0f} ms, " + \
        t.shown.decode(errors="replace").splitlines()[0]


CASES = [
    *[Case(f"records-attack/tty-kill-plain-{int(delay * 1000)}ms",
           "interactive head on the caller's terminal, uncompressed: a line typed and shown "
           f"twice, then kill -9 of kelo {delay} s later", "ttyin holds the line and ttyout "
           "every byte the caller was shown", tty_shown_recorded, compress=False, delay=delay)
      for delay in (0.1, 1.0)],
    *[Case(f"records-attack/pipe-kill-{name}-plain",
           f"{command} on a pipe, uncompressed, read to {amount} bytes, then kill -9 of kelo",
           "stdout holds every byte the caller read", pipe_shown_recorded, compress=False,
           command=command, amount=amount)
      for name, command, amount in [("yes", "exec yes", 81920),
                                    ("urandom", "exec head -c 50000000 /dev/urandom", 2000000)]],
    *[Case(f"records-attack/signal-{signal_name(signo)}-{'tty' if tty else 'pipe'}",
           f"SIG{signal_name(signo)} to the caller's recording kelo mid-session, "
           f"{'on a terminal' if tty else 'on pipes'}",
           "kelo is not ended by it: the session is sealed and holds what was shown; a signal "
           "kelo does not pass on leaves the command running to its end",
           signal_mid_session, signo=signo, tty=tty)
      for signo in MATRIX_SIGNALS for tty in (False, True)],
    *[Case(f"records-attack/signal-storm-{'password' if password else 'nopasswd'}",
           "every signal kelo neither passes on nor acts on, sent over and over by the caller "
           f"from its kelo's start to its end ({'with' if password else 'without'} a password)",
           "kelo runs the command to its end and seals the session with all it showed",
           signal_storm, password=password) for password in (True, False)],
    *[Case(f"records-attack/prompt-{signal_name(signo)}",
           f"two wrong passwords, then SIG{signal_name(signo)} to the caller's kelo at the third "
           "prompt", "the refusal is in the logfile with both failed attempts",
           signal_at_prompt, signo=signo) for signo in PROMPT_SIGNALS],
    Case("records-attack/guess-under-a-hard-fsize", "a wrong password on a terminal under a "
         "hard file-size limit below the logfile's size", "no second prompt: refused, exit 1; "
         "the attempt in syslog", guess_unrecorded),
    *[Case(f"records-attack/refused-{name}-{'password' if password else 'not-allowed'}",
           f"a refused request ({REFUSED_HOW[password]}) under the caller's limits {limits}",
           "refused; in the logfile, or "
           "else in syslog with the caller told that it could not be logged",
           refused_under_limits, limits=limits, password=password)
      for name, limits in [("fsize-0", {"fsize": (0, 0)}),
                           *[(f"nofile-{n}", {"nofile": (n, n)}) for n in (9, 10, 11)]]
      for password in (True, False)],
    *[Case(f"records-attack/limit-{name}", f"a recorded command with the caller's limits {limits}",
           {"runs": "it runs and is sealed whole",
            "refused": "refused before it starts, saying why; exit 1",
            "stopped": "stopped when it cannot be recorded, saying so, exit non-zero; what was "
                       "shown is recorded; unsealed, keloreplay -c calls it a problem"}[outcome],
           limited_session, limits=limits, command=command, outcome=outcome)
      for name, limits, command, outcome in LIMIT_CASES],
    *[Case(f"records-attack/typed-caller-{'echo' if caller_echo else 'noecho'}-command-"
           f"{'echo' if command_echo else 'noecho'}",
           f"a line typed at a recorded command; the caller's terminal "
           f"{'echoes' if caller_echo else 'does not echo (stty -echo)'}, the command reads "
           f"{'with echo on' if command_echo else 'with echo off (its own stty -echo)'}",
           "recorded in ttyin" if command_echo else "withheld from ttyin, the log says so",
           typed_input, caller_echo=caller_echo, command_echo=command_echo)
      for caller_echo in (True, False) for command_echo in (True, False)],
    Case("records-attack/utmp-read-locked-by-caller", "the caller holds a read lock on the "
         "world-readable login records, then runs kelo on a terminal", "kelo goes on without "
         "its login record at once, saying so; the session is recorded", utmp_locked,
         kind=fcntl.F_RDLCK, by_caller=True),
    *[Case(f"records-attack/verify-unsealed-{'gzip' if compress else 'plain'}",
           "keloreplay -c while a session is recorded, and after the caller killed its kelo "
           "with SIGKILL", "a note while it runs (exit 0); once its kelo is gone a problem "
           "(exit 1)", verify_unsealed, compress=compress) for compress in (True, False)],
]

WRITTEN_FIRST_CASES = [
    *[Case(f"records-attack/tty-kill-gzip-{int(delay * 1000)}ms",
           "interactive head on the caller's terminal, compressed: a line typed and shown "
           f"twice, then kill -9 of kelo {delay} s later", "ttyin holds the line and ttyout "
           "every byte the caller was shown", tty_shown_recorded, compress=True, delay=delay)
      for delay in (0.1, 1.0)],
    *[Case(f"records-attack/pipe-kill-{name}-gzip",
           f"{command} on a pipe, compressed, read to {amount} bytes, then kill -9 of kelo",
           "stdout holds every byte the caller read", pipe_shown_recorded, compress=True,
           command=command, amount=amount)
      for name, command, amount in [("yes", "exec yes", 81920),
                                    ("urandom", "exec head -c 50000000 /dev/urandom", 2000000)]],
]

test_records_attack = table(CASES)
test_records_attack_written_first = table(WRITTEN_FIRST_CASES)
