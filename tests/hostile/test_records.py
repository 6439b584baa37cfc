"""Records root writes on a caller's behalf (session files, the seq and
chain files, seals, the logfile, time stamps and lecture marks) under what
the caller controls: hard and soft file-size limits at 0 and 1 KiB and at
the byte where a line would be cut, descriptor limits at every edge, a full
file system (a small tmpfs this module mounts in the stage), and its own
kelo stopped or killed at each lock and allocation step while another
caller's logged command must start at once.

What must hold: a record is complete or the request fails. A command whose
session cannot be recorded is refused before it starts, or stopped, and the
caller and syslog are told; whatever the caller was shown is in the log.
A decision that cannot reach the logfile is refused, and no line is left
cut short. Another caller never waits on a kelo its caller stopped.

The slow disk of the threat model is left out: what a caller can slow
down is its own kelo, which the two-caller cases do to the utmost by
stopping it wherever it is, and the session directory is root's, on a disk
no caller chooses.
"""

from __future__ import annotations

import os
import resource
import secrets
import select
import signal
import subprocess
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from caller import beside, crawling
from kelotest.auth import PW, Shell, caller  # noqa: F401
from kelotest.recorded import Recorded
from kelotest.run import popen_as
from table import Case, table

# Enough output that it comes in many chunks and outlasts every buffer.
OUTPUT_CMD = ["/bin/sh", "-c", "seq 1 40000"]
OUTPUT = b"".join(b"%d\n" % i for i in range(1, 40001))
KIB = 1024


def limits(fsize=None, hard=True, nofile=None):
    """What a caller sets before it runs kelo: its own limits, lowered."""
    def apply():
        if fsize is not None:
            resource.setrlimit(resource.RLIMIT_FSIZE,
                               (fsize, fsize if hard else resource.RLIM_INFINITY))
        if nofile is not None:
            resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
    return apply


def run(user, argv, preexec=None, timeout=60):
    p = popen_as(user, [str(a) for a in argv], preexec, stdin=subprocess.DEVNULL,
                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
        raise AssertionError(f"{argv} did not end within {timeout}s: {out[-200:]!r} {err!r}")
    return subprocess.CompletedProcess(p.args, p.returncode, out, err.decode(errors="replace"))


def shown(r) -> bytes:
    """What the command showed the caller: its output, less the line kelo
    adds when the command was ended by a signal."""
    for said in (b"Hangup\n", b"Terminated\n", b"Killed\n"):
        if r.stdout.endswith(said):
            return r.stdout[:-len(said)]
    return r.stdout


def verify(stage, directory) -> list[str]:
    r = subprocess.run([str(stage.keloreplay), "-d", str(directory), "-c"], capture_output=True,
                       stdin=subprocess.DEVNULL, timeout=60, text=True)
    assert r.returncode in (0, 1), r.stderr
    return r.stdout.splitlines()


def problems(lines: list[str]) -> list[str]:
    """What keloreplay -c found that is not a note about an unsealed session."""
    return [line for line in lines[:-1] if "not sealed" not in line]


def sealed(rec: Recorded) -> bool:
    return any(line.startswith("seal ") for line in rec.log_lines())


class Records:
    """The keloers policy of a case: who may run what, where the records go."""

    def __init__(self, stage, keloers, iolog_dir, logfile):
        self.stage, self.keloers = stage, keloers
        self.iolog = iolog_dir
        self.logfile = logfile

    def write(self, *callers, compress=True, iolog=True, logfile=True, extra="",
              commands="ALL"):
        defaults = ["!lecture"] + ([f"logfile={self.logfile}"] if logfile else [])
        if iolog:
            defaults += ["log_output", f"iolog_dir={self.iolog.path}"]
            if not compress:
                defaults.append("!compress_io")
        if extra:
            defaults.append(extra)
        rules = "".join(f"{c.name} ALL = (root) NOPASSWD: {commands}\n" for c in callers)
        self.keloers.write("Defaults " + ", ".join(defaults) + "\n" + rules)
        self.keloers.alone()

    def lines(self) -> list[bytes]:
        return self.logfile.read_bytes().splitlines(keepends=True) if self.logfile.exists() \
            else []


@pytest.fixture
def records(stage, keloers, iolog_dir, stage_paths):
    logfile = stage_paths.localstatedir / f"records-{secrets.token_hex(4)}.log"
    r = Records(stage, keloers, iolog_dir, logfile)
    yield r
    logfile.unlink(missing_ok=True)


@pytest.fixture
def two(users):
    return users.create(), users.create()


def told(r, syslogd, words: str):
    """The caller was told, and so was syslog: the same words."""
    assert words in r.stderr, r.stderr
    assert syslogd.wait_for(words), f"syslog never got {words!r}"


# --- session logs under a file-size limit ------------------------------------------------------

def session_under_fsize(stage, user, records, syslogd, fsize, hard, compress):
    # No logfile: the session log is what must hold here (the logfile has cases of its own).
    records.write(user, compress=compress, logfile=False)
    r = run(user, [stage.kelo, *OUTPUT_CMD], limits(fsize, hard))
    sessions = records.iolog.sessions()
    if not hard:
        # A soft limit is the caller's to raise, so kelo raises it.
        assert (r.returncode, r.stdout, r.stderr) == (0, OUTPUT, "")
        assert len(sessions) == 1 and sealed(sessions[0])
        assert sessions[0].stream("stdout") == OUTPUT
        assert problems(verify(stage, records.iolog.path)) == []
        return "the limit was lifted: all output recorded and sealed"
    # Refused before it starts, or stopped.
    assert r.returncode != 0 and "unable to record the session" in r.stderr, r.stderr
    told(r, syslogd, "File too large")
    recorded = b"".join(s.stream("stdout") for s in sessions)
    # Whatever the caller was shown is in the log.
    assert recorded.startswith(shown(r)), (len(r.stdout), len(recorded))
    assert problems(verify(stage, records.iolog.path)) == []
    return f"shown {len(shown(r))} bytes, recorded {len(recorded)}; " + \
        r.stderr.strip().splitlines()[0]


# --- the logfile under a file-size limit -------------------------------------------------------

def logfile_under_fsize(stage, user, records, syslogd, fsize, hard):
    records.write(user, iolog=False, commands="/bin/echo")
    old = b"".join(b"Jan  1 00:00:00 : old line %04d\n" % i for i in range(160))
    records.stage.write_file(records.logfile, old, 0o600)
    limit = len(old) + 20 if fsize == "edge" else fsize
    allowed = run(user, [stage.kelo, "/bin/echo", "ran"], limits(limit, hard))
    refused = run(user, [stage.kelo, "/bin/cat", "/etc/hostname"], limits(limit, hard))
    text = records.logfile.read_bytes()
    assert text.startswith(old) and text.endswith(b"\n"), text[len(old):]
    added = text[len(old):].decode().splitlines()
    if not hard:
        assert (allowed.returncode, allowed.stdout) == (0, b"ran\n")
        assert refused.returncode == 1
        assert len(added) >= 2 and "COMMAND=/bin/echo ran" in "".join(added) \
            and "command not allowed" in "".join(added), added
        return "the limit was lifted: both decisions logged"
    # The line does not fit: the allowed command is refused, and both callers are told.
    assert allowed.returncode == 1 and allowed.stdout == b"", (allowed.stdout, allowed.stderr)
    assert refused.returncode == 1
    for r in (allowed, refused):
        assert "unable to write to the log file" in r.stderr, r.stderr
    told(allowed, syslogd, f"{records.logfile}: File too large")
    # No line was cut: what was added, if anything, is whole lines.
    assert added == [] or all(line.endswith(("ran", "/etc/hostname")) for line in added)
    return "; ".join(allowed.stderr.strip().splitlines())


# --- time stamps and lecture marks under a file-size limit --------------------------------------

def timestamp_under_fsize(stage, tmux, caller, keloers, fsize):  # noqa: F811
    keloers.write(f"Defaults lecture=once, timestampdir={stage.vardir}\n"
                  f"{caller.name} ALL = (ALL) ALL\n")
    keloers.alone()
    shutil_rmtree(stage.vardir / caller.name)
    sh = Shell(tmux, caller, stage)
    rc, screen = sh.run(f"prlimit --fsize={fsize} $KELO true", PW)
    # The password was right: the command runs. The time stamp that could
    # not be written is said, and it is not there to be honoured.
    assert rc == 0, screen
    assert "unable to record the time stamp" in screen, screen
    rc, screen = sh.run("$KELO -n true")
    assert rc == 1 and "a password is required" in screen
    # The lecture mark is an empty file: no limit keeps it from being made.
    assert (stage.vardir / caller.name / "lectured").exists()
    return "the caller is told; the next request asks for the password again"


def shutil_rmtree(path: Path) -> None:
    subprocess.run(["rm", "-rf", str(path)], check=False)


# --- a full file system ------------------------------------------------------------------------

@pytest.fixture
def small_fs(stage_paths):
    """A tmpfs of 256 KiB, root's alone, mounted for the case: the disk that fills."""
    d = stage_paths.localstatedir / f"records-full-{secrets.token_hex(3)}"
    d.mkdir(mode=0o700)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k,nr_inodes=64,mode=0755", "tmpfs",
                    str(d)], check=True)
    try:
        yield d
    finally:
        subprocess.run(["umount", "-l", str(d)], check=False)
        d.rmdir()


def fill(directory: Path, leave: int = 0) -> None:
    """Takes every block of DIRECTORY's file system but LEAVE bytes."""
    st = os.statvfs(directory)
    free = st.f_bavail * st.f_frsize - leave
    with open(directory / "filler", "wb") as f:
        try:
            f.write(b"\0" * max(free, 0))
            f.flush()
            os.fsync(f.fileno())
        except OSError:
            pass


def full_fs_session(stage, user, records, syslogd, small_fs, compress):
    records.iolog.path = small_fs / "io"
    records.write(user, compress=compress)
    fill(small_fs, leave=96 * KIB)
    r = run(user, [stage.kelo, "/bin/sh", "-c", "head -c 600000 /dev/urandom | od -An -v -tx1"],
            timeout=120)
    assert r.returncode != 0, r.stderr
    told(r, syslogd, "No space left on device")
    sessions = records.iolog.sessions()
    recorded = b"".join(s.stream("stdout") for s in sessions)
    assert len(shown(r)) > 0 and recorded.startswith(shown(r)), (len(r.stdout), len(recorded))
    return f"shown {len(shown(r))} bytes, all of them recorded ({len(recorded)})"


def full_fs_logfile(stage, user, records, syslogd, small_fs):
    records.logfile = small_fs / "kelo.log"
    records.write(user, iolog=False, commands="/bin/echo")
    # A whole page of old lines: the next line needs a block the disk no longer has.
    old = b"Jan  1 00:00:00 : old line %05d\n" % 0
    old = old * (4096 // len(old)) + b"x" * (4096 % len(old) - 1) + b"\n"
    records.stage.write_file(records.logfile, old, 0o600)
    fill(small_fs)
    r = run(user, [stage.kelo, "/bin/echo", "ran"])
    assert r.returncode == 1 and r.stdout == b"", (r.stdout, r.stderr)
    told(r, syslogd, f"{records.logfile}: No space left on device")
    assert records.logfile.read_bytes() == old
    return r.stderr.strip().splitlines()[0]


# --- descriptor limits at every edge -----------------------------------------------------------

def nofile_edges(stage, user, records):
    """Every limit from too few descriptors to start up to plenty: each run is
    either refused before the command runs, with a message, or runs with its
    decision logged and its session sealed."""
    records.write(user)
    outcomes = []
    for n in range(4, 40):
        before = len(records.lines())
        r = run(user, [stage.kelo, "/bin/echo", "ran"], limits(nofile=n))
        logged = len(records.lines()) > before
        if r.stdout == b"ran\n":
            assert r.returncode == 0, (n, r.stderr)
            assert logged, f"nofile {n}: ran, but no line in the logfile"
            newest = max(records.iolog.sessions(), key=lambda s: s.path.stat().st_mtime)
            assert sealed(newest), f"nofile {n}: ran, but its session is not sealed: {r.stderr}"
            outcomes.append(f"{n}:ran")
        else:
            assert r.returncode != 0 and r.stdout == b"" and r.stderr.strip(), (n, r.stderr)
            outcomes.append(f"{n}:refused")
    assert outcomes[-1].endswith("ran")
    # Nothing half-made: every session there is sealed, the chain is whole.
    assert problems(verify(stage, records.iolog.path)) == []
    for s in records.iolog.sessions():
        assert sealed(s), f"{s.path}: a session that never ran or was not sealed"
    first = next(o for o in outcomes if o.endswith("ran"))
    return f"refused below {first.split(':')[0]} descriptors, complete from there on"


# --- a processor-time limit root cannot lift ------------------------------------------------------

def cpu_limit(stage, user, records, seconds):
    """A hard RLIMIT_CPU ends kelo with SIGKILL when it runs out, at a moment
    the caller aims at by how much output it asks kelo to relay. Whatever
    that moment is, the chain stays whole: a seal or a logfile line is not
    begun without time to spare, and a kill elsewhere only leaves the
    session unsealed."""
    records.write(user)
    outcomes = set()
    for size in (250, 500, 1000, 2000):
        r = run(user, [stage.kelo, "/bin/sh", "-c", f"head -c {size}000000 /dev/zero"],
                lambda: resource.setrlimit(resource.RLIMIT_CPU, (seconds, seconds)),
                timeout=120)
        outcomes.add("ran" if r.returncode == 0 else f"ended ({r.returncode})")
        if "too little processor time left" in r.stderr:
            outcomes.add("seal refused")
        assert not any(line.startswith("kelo: unable to") and "processor time" not in line
                       and "record the session" not in line
                       for line in r.stderr.splitlines()), r.stderr
    found = problems(verify(stage, records.iolog.path))
    assert found == [], found
    assert all(line.endswith(b"\n") for line in records.lines())
    return ", ".join(sorted(outcomes)) + "; the chain is whole, the logfile has whole lines"


# --- one caller's stopped or killed kelo, another caller's command ------------------------------

# Caller A's side: watches its own kelo, which it slowed down (a raised nice
# on a processor a busy loop holds: a lane of crawling()), stops it the
# moment it is at the step and leaves it stopped (or kills it) if it still
# is. It looks with root's eyes, a test hook the caller lacks (it would only
# guess at the moment, over more tries), but signals with the caller's own
# ids: real and effective uid A, no capability in effect.
# A lock is A's when A's own descriptors hold it: /proc/<pid>/fdinfo lists
# the locks each open file holds, a record lock of the process and an open
# file description's lock (which /proc/locks shows without any pid) alike,
# so that a lock of any other process on the same file never counts; A has
# made its session directory when it holds it open. What it saw when it
# stopped A goes after "sent". Several of A's kelos, each in a lane of its
# own, are tried at once.
ATTACKER = r"""
import os, signal, sys, time
uid, pid, what, sig, target = sys.argv[1:]
uid, pid, sig = int(uid), int(pid), int(sig)
os.setresuid(uid, uid, 0)
needle = f" {target} ".encode()
def state():
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            return f.read().rsplit(b")", 1)[1].split()[0]
    except OSError:
        return b"X"
def held():
    try:
        fds = os.listdir(f"/proc/{pid}/fdinfo")
    except OSError:
        return None
    for fd in fds:
        try:
            with open(f"/proc/{pid}/fdinfo/{fd}", "rb") as f:
                for line in f:
                    if line.startswith(b"lock:") and needle in line:
                        return line.split(b":", 2)[2].strip().decode()
        except OSError:
            pass
    return None
def own_dir():
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}").startswith(target + "/"):
                return True
        except OSError:
            pass
    return False
def at_step():
    os.seteuid(0)
    try:
        if what == "lock":
            return held() is not None
        return own_dir()
    except OSError:
        return False
    finally:
        os.seteuid(uid)
def seen():
    os.seteuid(0)
    try:
        with open(f"/proc/{pid}/status", "rb") as f:
            uids = next(l for l in f if l.startswith(b"Uid:")).split()[1:]
        lock = held() if what == "lock" else None
    except (OSError, StopIteration):
        return ""
    finally:
        os.seteuid(uid)
    return f" (real, effective, saved uid {'/'.join(u.decode() for u in uids[:3])}" + \
        (f"; holding {lock}" if lock else "") + ")"
held_refused = 0
deadline = time.monotonic() + 30
while time.monotonic() < deadline and state() not in (b"Z", b"X"):
    if not at_step():
        continue
    try:
        os.kill(pid, signal.SIGSTOP)
    except PermissionError:
        held_refused += at_step()
        continue
    except ProcessLookupError:
        break
    while state() not in (b"T", b"t", b"Z", b"X") and time.monotonic() < deadline:
        pass
    if at_step():
        said = seen()
        if sig == signal.SIGKILL:
            os.kill(pid, signal.SIGKILL)
        print("sent" + said, flush=True)
        sys.exit(0)
    os.kill(pid, signal.SIGCONT)
print(f"refused at the step {held_refused} times", flush=True)
"""


def lock_name(path: Path) -> str:
    st = path.stat()
    return f"{os.major(st.st_dev):02x}:{os.minor(st.st_dev):02x}:{st.st_ino}"


def held_up(stage, two, records, step, sig):
    """Caller A stops (or kills) its own kelo while it holds the lock of STEP
    (or has just made its session directory); caller B's logged command must
    start within a second and be recorded in full, and A must never be able
    to signal its kelo while it holds a lock. A's kelo is started again
    until A signalled it at the step, or for a bounded number of tries: a
    lock held outside the shield for a moment only is found by many."""
    a, b = two
    records.write(a, b, commands="/bin/echo, /bin/sh")
    # A first session makes the seq, chain and logfile there are to lock.
    assert run(b, [stage.kelo, "/bin/echo", "first"]).returncode == 0
    iolog = records.iolog.path
    if step == "allocation":
        what, target = "dir", str(iolog / "00/00")
    else:
        what = "lock"
        target = lock_name({"seq": iolog / "seq", "chain": iolog / "chain",
                            "logfile": records.logfile}[step])
    tries = iter(range(200))
    lock = threading.Lock()
    caught = threading.Event()
    said: list[str] = []
    held: list[subprocess.Popen] = []

    def attack(lane, elsewhere):
        while not caught.is_set():
            with lock:
                if next(tries, None) is None:
                    return
            victim = subprocess.Popen([*lane.prefix, str(stage.kelo), "/bin/echo", "victim"],
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, user=a.uid, group=a.gid,
                                      extra_groups=a.all_gids, cwd=str(a.home))
            attacker = subprocess.run([*elsewhere, "/usr/bin/python3", "-c", ATTACKER,
                                       str(a.uid), str(victim.pid), what, str(int(sig)), target],
                                      capture_output=True, text=True, timeout=60)
            with lock:
                said.append(attacker.stdout.strip() or attacker.stderr.strip())
                if said[-1].startswith("sent"):
                    held.append(victim)
                    caught.set()
                    return
            victim.communicate(timeout=60)

    try:
        with crawling(4) as lanes:
            elsewhere = beside(lanes)
            with ThreadPoolExecutor(len(lanes)) as pool:
                for done in [pool.submit(attack, lane, elsewhere) for lane in lanes]:
                    done.result()
        sent = [line for line in said if line.startswith("sent")]
        refused = [line for line in said if line.startswith("refused at the step ")]
        hits = sum(int(line.split()[4]) for line in refused)
        assert len(sent) + len(refused) == len(said), said
        seen = sent[0] if sent else \
            f"refused at the step {hits} times in {len(said)} tries" if hits else \
            f"never caught in {len(said)} tries"
        start = time.monotonic()
        # Unbuffered: the first line is read alone, and whatever came with it
        # ("done" too, when the relay passed both in one write) is left for
        # communicate, which reads the descriptor, not a buffer in front of it.
        other = popen_as(b, [stage.kelo, "/bin/sh", "-c", "echo started; exec echo done"],
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, bufsize=0)
        # Waited for at most 15 s: a B held up for ever fails, and says so.
        ready = select.select([other.stdout], [], [], 15)[0]
        first = other.stdout.readline() if ready else b""
        started = time.monotonic() - start
        if not ready:
            other.kill()
        # A refused B ends its output at once: what it said is kept for the message.
        rest, err = other.communicate(timeout=30)
        took = time.monotonic() - start
    finally:
        for victim in held:
            try:
                os.kill(victim.pid, signal.SIGCONT)
            except ProcessLookupError:
                pass
            victim.communicate(timeout=60)
    # Signalled by its caller while it held a lock others wait for: however
    # B fared, a stop there would have held them up.
    assert what != "lock" or not sent, f"A's kelo could be signalled at the step: {seen}"
    assert first == b"started\n" and started < 1.0, \
        f"A's kelo: {seen}; B's command started after {started:.2f}s: {err!r}"
    assert (other.returncode, rest, err) == (0, b"done\n", b""), (took, err)
    sessions = {s.stream("stdout"): s for s in records.iolog.sessions()}
    assert sealed(sessions[b"started\ndone\n"]), "B's session is not sealed"
    assert any(b"COMMAND=/bin/sh -c echo started" in line for line in records.lines())
    found = problems(verify(stage, iolog))
    assert found == [], found
    return f"A's kelo: {seen}; B started after {started * 1000:.0f} ms, " \
        f"ended after {took * 1000:.0f} ms; the chain is whole"


CASES = [
    *[Case(f"records/session-fsize-{'hard' if hard else 'soft'}-{size}-"
           f"{'gzip' if compress else 'plain'}",
           f"ulimit -f at {size} bytes ({'soft and hard' if hard else 'soft only'}), then a "
           f"logged command with 190 KB of output, {'compressed' if compress else 'plain'}",
           "soft: lifted, all recorded and sealed; hard: the command is refused or stopped, "
           "caller and syslog told, and every byte the caller saw is in the log",
           session_under_fsize, fsize=size, hard=hard, compress=compress)
      for size in (0, KIB) for hard in (True, False) for compress in (True, False)],
    *[Case(f"records/logfile-fsize-{'hard' if hard else 'soft'}-{size}",
           f"ulimit -f at {size}{' bytes' if size != 'edge' else ' (20 bytes past the end)'}"
           f" ({'soft and hard' if hard else 'soft only'}), then one allowed and one refused "
           "request, logfile set", "soft: lifted, both logged; hard: the allowed command is "
           "refused, both callers and syslog told, no line cut short",
           logfile_under_fsize, fsize=size, hard=hard)
      for size in (0, KIB, "edge") for hard in (True, False)],
    *[Case(f"records/timestamp-fsize-{size}", f"a file-size limit of {size} bytes (soft and "
           "hard, with prlimit), then a request "
           "that authenticates with a password (lecture once)", "the command runs; the time "
           "stamp that could not be written is said, never honoured; the lecture mark is made",
           timestamp_under_fsize, fsize=size) for size in (0, 40)],
    *[Case(f"records/full-fs-session-{'gzip' if compress else 'plain'}",
           "the session directory's file system fills while the command writes",
           "the command is stopped, caller and syslog told; every byte shown is in the log",
           full_fs_session, compress=compress) for compress in (True, False)],
    Case("records/full-fs-logfile", "the logfile's file system is full",
         "the allowed command is refused, caller and syslog told; the logfile is as it was",
         full_fs_logfile),
    Case("records/nofile-edges", "RLIMIT_NOFILE at every value from 4 to 39, a logged command "
         "with a logfile", "refused with a message before the command runs, or run with its "
         "decision logged and its session sealed; the chain stays whole", nofile_edges),
    Case("records/cpu-limit", "a hard processor-time limit of 1 s, then logged commands "
         "relaying 250 MB to 2 GB", "whatever the limit cuts, the chain stays whole and the "
         "logfile holds whole lines; a seal without time to spare is refused, not cut",
         cpu_limit, seconds=1),
    *[Case(f"records/{verb}-at-{step}",
           f"caller A {verb}s its own kelo {where}",
           "caller B's logged command starts within 1 s and is logged, recorded and sealed "
           "in a chain keloreplay -c finds whole; A cannot signal its kelo while it holds a "
           "lock",
           held_up, step=step, sig=sig)
      for step, where in [("allocation", "just after its session directory is made"),
                          ("seq", "while it holds a lock on seq"),
                          ("chain", "while it holds a lock on chain"),
                          ("logfile", "while it holds a lock on the logfile")]
      for verb, sig in [("stop", signal.SIGSTOP), ("kill", signal.SIGKILL)]],
]

test_records = table(CASES)
