"""The keloers I/O plugin (keloers_io in keloers.so) recording real sessions of
the installed kelo, told what to record by the recording test policy, run by
test users on pipes: the files and their modes, plain and compressed logs,
many sessions at once, a session killed by SIGKILL, a full file system,
sequence files that must not be used, and the chain check of keloreplay -c.
Log directories others control are cases of tests/hostile/.
"""

from __future__ import annotations

import fcntl
import os
import re
import signal
import stat
import subprocess
import time
from pathlib import Path

import pytest

from kelotest.recorded import Recorded
from kelotest.run import clean_env, run_as

ANNOUNCE = b"Replaying kelo session: "


def kelo(stage, user, *argv, **kw):
    return run_as(user, [stage.kelo, *argv], text=False, **kw)


def replay(stage, *args, timeout=60):
    """keloreplay as root (the logs are root's alone)."""
    return subprocess.run([str(stage.keloreplay), *map(str, args)], capture_output=True,
                          stdin=subprocess.DEVNULL, timeout=timeout)


def expected_replay(rec: Recorded) -> bytes:
    """What a replay of stdout, stderr and ttyout writes, from the timing and the streams."""
    streams = {i: rec.stream(n) for i, n in ((1, "stdout"), (2, "stderr"), (4, "ttyout"))}
    offsets = dict.fromkeys(streams, 0)
    out = bytearray()
    for r in rec.timing():
        if r.index in streams:
            out += streams[r.index][offsets[r.index]:offsets[r.index] + r.count]
            offsets[r.index] += r.count
    return bytes(out)


def replayed(stage, iolog_dir, sid: str) -> bytes:
    r = replay(stage, "-d", iolog_dir.path, sid)
    assert r.returncode == 0, r.stderr
    head, _, body = r.stdout.partition(b"\n")
    assert head.startswith(ANNOUNCE)
    return body


def descendants(pid: int) -> list[int]:
    """The processes below PID, from /proc (children before their own children)."""
    kids: dict[int, list[int]] = {}
    for d in Path("/proc").iterdir():
        if d.name.isdigit():
            try:
                ppid = int((d / "stat").read_text().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            kids.setdefault(ppid, []).append(int(d.name))
    out, todo = [], [pid]
    while todo:
        for k in kids.get(todo.pop(), []):
            out.append(k)
            todo.append(k)
    return out


@pytest.mark.parametrize("compress", [False, True], ids=["plain", "gzip"])
def test_records_what_keloreplay_lists_and_replays(stage, user, record, iolog_dir, compress):
    record(input=True, compress=compress)
    r = kelo(stage, user, "/bin/sh", "-c", "printf out; printf err >&2; cat", input=b"piped in")
    assert (r.returncode, r.stdout, r.stderr) == (0, b"outpiped in", b"err")

    rec = iolog_dir.only()
    assert rec.path == iolog_dir.path / "00/00/01"
    assert rec.stream("stdout") == b"outpiped in"
    assert rec.stream("stderr") == b"err"
    assert rec.stream("stdin") == b"piped in"
    assert rec.raw("ttyin") == rec.raw("ttyout") == b""
    for name in ("stdout", "stderr", "stdin", "timing"):
        assert rec.compressed(name) == compress, name
    first, cwd, cmd, *rest = rec.log_lines()
    start, caller, runas, group, tty = first.split(":", 4)
    assert abs(int(start) - time.time()) < 60
    assert (caller, runas, group, tty) == (user.name, "root", "", "unknown")
    assert cwd == str(user.home)
    assert cmd == "/bin/sh -c printf out; printf err >&2; cat"
    assert rest[-1].startswith("seal 1 prev=- ")
    assert sum(t.count for t in rec.timing() if t.index == 1) == len(b"outpiped in")

    for p in [iolog_dir.path, *iolog_dir.path.rglob("*")]:
        st = p.lstat()
        assert (st.st_uid, st.st_gid) == (0, 0), p
        want = 0o700 if stat.S_ISDIR(st.st_mode) else 0o600
        assert stat.S_IMODE(st.st_mode) == want, p

    listing = replay(stage, "-d", iolog_dir.path, "-l", "user", user.name)
    assert listing.returncode == 0
    assert listing.stdout.decode().endswith(
        f" : {user.name} : TTY=unknown ; CWD={user.home} ; USER=root ; TSID=000001 ; "
        f"COMMAND=/bin/sh -c printf out\\073 printf err >&2\\073 cat\n")
    assert replayed(stage, iolog_dir, "000001") == expected_replay(rec)
    assert sorted(expected_replay(rec)) == sorted(b"outpiped inerr")


def test_declines_what_the_policy_does_not_ask_for(stage, user, record, iolog_dir):
    record(output=False, input=False)
    r = kelo(stage, user, "/bin/echo", "direct")
    assert (r.returncode, r.stdout, r.stderr) == (0, b"direct\n", b"")
    assert not iolog_dir.path.exists()


def test_input_only_leaves_the_output_streams_empty(stage, user, record, iolog_dir):
    record(output=False, input=True)
    r = kelo(stage, user, "/bin/cat", input=b"typed")
    assert (r.returncode, r.stdout) == (0, b"typed")
    rec = iolog_dir.only()
    assert rec.stream("stdin") == b"typed"
    assert rec.raw("stdout") == rec.raw("stderr") == rec.raw("ttyout") == b""
    assert [t.index for t in rec.timing()] == [0]
    assert replayed(stage, iolog_dir, "000001") == b""


def test_two_hundred_sessions_at_once(stage, user, record, iolog_dir):
    record()
    procs = [subprocess.Popen([str(stage.kelo), "/bin/echo", f"session {i}"],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=clean_env(user), cwd=str(user.home),
                              user=user.uid, group=user.gid, extra_groups=user.all_gids)
             for i in range(200)]
    for p in procs:
        out, err = p.communicate(timeout=120)
        assert (p.returncode, err) == (0, b""), err
    found = iolog_dir.sessions()
    assert len(found) == 200
    assert sorted(s.stream("stdout") for s in found) == sorted(
        f"session {i}\n".encode() for i in range(200))
    check = replay(stage, "-d", iolog_dir.path, "-c")
    assert (check.returncode, check.stdout) == (
        0, b"200 sealed sessions verified, 0 not sealed, 0 problems\n"), check.stderr


@pytest.mark.parametrize("compress", [False, True], ids=["plain", "gzip"])
def test_a_session_killed_by_sigkill_replays_up_to_the_kill(stage, user, record, iolog_dir,
                                                            compress):
    record(compress=compress)
    p = subprocess.Popen([str(stage.kelo), "/bin/sh", "-c", "echo before the kill; exec sleep 60"],
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, env=clean_env(user), cwd=str(user.home),
                         user=user.uid, group=user.gid, extra_groups=user.all_gids)
    below: list[int] = []
    try:
        assert p.stdout.readline() == b"before the kill\n"
        below = descendants(p.pid)
        os.kill(p.pid, signal.SIGKILL)
        p.wait(timeout=10)
    finally:
        for pid in below:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    rec = iolog_dir.only()
    assert not any(line.startswith("seal ") for line in rec.log_lines())
    assert replayed(stage, iolog_dir, "000001") == b"before the kill\n"
    # Its kelo is gone: a session that ended without its seal is a problem.
    check = replay(stage, "-d", iolog_dir.path, "-c")
    assert check.returncode == 1
    assert check.stdout == (b"000001: not sealed (its kelo ended without sealing it)\n"
                            b"0 sealed sessions verified, 1 not sealed, 1 problems\n")


def kill_all(pids: list[int]) -> None:
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def running_below(pid: int, name: str, timeout: float = 10) -> int:
    """The first process called NAME at or below PID, once there is one (for
    kelo the front end: its monitor is a kelo below it)."""
    deadline = time.monotonic() + timeout
    while True:
        for p in [pid, *descendants(pid)]:
            try:
                if Path(f"/proc/{p}/comm").read_text().strip() == name:
                    return p
            except OSError:
                continue
        assert time.monotonic() < deadline, f"no {name} below {pid}"
        time.sleep(0.02)


def assert_recorded(rec: Recorded, stream: str, shown: bytes) -> None:
    """What was shown is in the stream and counted by the timing file, in order."""
    assert rec.stream(stream)[:len(shown)] == shown
    assert expected_replay(rec)[:len(shown)] == shown
    assert not any(line.startswith("seal ") for line in rec.log_lines())


@pytest.mark.parametrize("compress", [False, True], ids=["plain", "gzip"])
def test_output_a_pipe_got_before_a_sigkill_is_recorded(stage, user, record, iolog_dir,
                                                        compress):
    # A flood, so that kelo is killed with chunks in flight; whatever kelo
    # wrote to the pipe before it died, the reader was shown.
    record(compress=compress)
    p = subprocess.Popen([str(stage.kelo), "/usr/bin/yes", "a line of output that goes on"],
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, env=clean_env(user), cwd=str(user.home),
                         user=user.uid, group=user.gid, extra_groups=user.all_gids)
    shown = bytearray()
    below: list[int] = []
    try:
        while len(shown) < 500_000:
            piece = os.read(p.stdout.fileno(), 65536)
            assert piece, "kelo ended early"
            shown += piece
        below = descendants(p.pid)
        os.kill(p.pid, signal.SIGKILL)
        p.wait(timeout=10)
        kill_all(below)
        # Every writer is gone: the rest of what kelo wrote is in the pipe, then its end.
        while piece := os.read(p.stdout.fileno(), 65536):
            shown += piece
    finally:
        kill_all(below)
        p.stdout.close()
    assert_recorded(iolog_dir.only(), "stdout", bytes(shown))


@pytest.mark.parametrize("compress", [False, True], ids=["plain", "gzip"])
def test_a_screen_killed_right_after_it_showed_a_line_is_recorded(stage, user, record,
                                                                 iolog_dir, tmux, compress):
    # The terminal echoes the typed line and head writes it back a moment
    # later; kelo is killed as soon as the screen shows both.
    record(input=True, compress=compress)
    t = tmux(user, [str(stage.kelo), "/usr/bin/head", "-n", "3"], width=80, height=24)
    front = running_below(t.pane_pid(), "kelo")
    # Typed only once head runs, so that only kelo's terminal echoes it.
    running_below(front, "head")
    t.type_line("typed-then-shown")
    t.wait_for(re.compile(r"typed-then-shown\n.*typed-then-shown", re.S))
    below = descendants(front)
    os.kill(front, signal.SIGKILL)
    kill_all(below)
    t.exit_status()
    rec = iolog_dir.only()
    assert rec.stream("ttyin") == b"typed-then-shown\r"
    assert_recorded(rec, "ttyout", b"typed-then-shown\r\ntyped-then-shown\r\n")


@pytest.fixture
def full_fs(stage_paths):
    """A tiny tmpfs, root's alone, as a log directory: the disk is full after 64 KiB."""
    d = stage_paths.localstatedir / "iolog-full"
    d.mkdir(mode=0o700, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0700", "tmpfs", str(d)],
                   check=True)
    try:
        yield d
    finally:
        subprocess.run(["umount", "-l", str(d)], check=False)
        d.rmdir()


@pytest.mark.parametrize("required", [True, False], ids=["required", "not-required"])
def test_a_full_file_system(stage, user, record, full_fs, required, syslogd):
    record(directory=full_fs, required=required)
    # A line on its own (a sync point), then incompressible output, far more than fits.
    r = kelo(stage, user, "/bin/sh", "-c",
             "echo first; sleep 0.3; head -c 3000000 /dev/urandom | od -An -v -tx1", timeout=120)
    said = [line for line in r.stderr.decode().splitlines() if "unable to record" in line]
    assert len(said) == 1, r.stderr
    if required:
        assert r.returncode != 0
        assert said[0].startswith("kelo: unable to record the session, ending the command: "
                                  f"{full_fs}/00/00/01/stdout: No space left on device")
    else:
        # The command ran to its end, but its record did not: that is not a success.
        assert r.returncode == 1
        assert len(r.stdout) == len(b"first\n") + 3000000 // 16 * 49
        assert said[0].startswith("kelo: unable to record the session, the rest is not logged: "
                                  f"{full_fs}/00/00/01/stdout: No space left on device")
    assert syslogd.wait_for(f"{full_fs}/00/00/01/stdout: No space left on device")
    # What was written before stays readable: the replay is a prefix of the output.
    rec = Recorded(full_fs / "00/00/01")
    got = replay(stage, "-d", full_fs, "000001")
    assert got.returncode == 0, got.stderr
    body = got.stdout.partition(b"\n")[2]
    assert body == expected_replay(rec)
    assert body.startswith(b"first\n") and r.stdout.startswith(body)


def test_a_damaged_sequence_file_is_repaired_from_the_directories(stage, user, record,
                                                                  iolog_dir):
    record()
    for word in ("one", "two"):
        assert kelo(stage, user, "/bin/echo", word).returncode == 0
    (iolog_dir.path / "seq").write_bytes(b"not a number\n")
    r = kelo(stage, user, "/bin/echo", "ran")
    assert (r.returncode, r.stdout, r.stderr) == (0, b"ran\n", b"")
    assert Recorded(iolog_dir.path / "00/00/03").stream("stdout") == b"ran\n"
    assert (iolog_dir.path / "seq").read_bytes() == b"000003\n"


def test_a_sequence_file_locked_by_a_hung_process_holds_nobody_up(stage, user, record,
                                                                  iolog_dir):
    record()
    assert kelo(stage, user, "/bin/true").returncode == 0
    with open(iolog_dir.path / "seq", "r+b") as f:
        fcntl.lockf(f, fcntl.LOCK_EX)
        start = time.monotonic()
        r = kelo(stage, user, "/bin/echo", "ran", timeout=60)
        took = time.monotonic() - start
    assert (r.returncode, r.stdout, r.stderr) == (0, b"ran\n", b"")
    assert took < 1
    assert len(iolog_dir.sessions()) == 2


def test_a_chain_file_locked_by_a_hung_process_is_waited_for_boundedly(stage, user, record,
                                                                       iolog_dir):
    record()
    assert kelo(stage, user, "/bin/true").returncode == 0
    with open(iolog_dir.path / "chain", "r+b") as f:
        fcntl.lockf(f, fcntl.LOCK_EX)
        start = time.monotonic()
        r = kelo(stage, user, "/bin/echo", "ran", timeout=60)
        took = time.monotonic() - start
    # The command ran; only its seal waited, and gave up, which kelo's exit status says.
    assert (r.returncode, r.stdout) == (1, b"ran\n")
    assert r.stderr.decode().startswith(
        f"kelo: unable to seal the session log: {iolog_dir.path}/chain: locked by another "
        "process for too long")
    assert 9 < took < 30


@pytest.mark.parametrize("iolog_file,why", [
    ("/".join(["x" * 200] * 5), "File name too long"),
    ("%{user}/../x", 'a path component would be "." or ".."'),
    ("%{nosuch}", "unknown escape %{nosuch}"),
])
def test_refuses_paths_that_cannot_be_used(stage, user, record, iolog_dir, iolog_file, why):
    record(iolog_file=iolog_file)
    r = kelo(stage, user, "/bin/echo", "ran")
    assert r.returncode == 1 and r.stdout == b""
    first = r.stderr.decode().splitlines()[0]
    assert first.startswith("kelo: unable to record the session: ") and first.endswith(why)
    assert iolog_dir.sessions() == []


def test_escapes_name_the_session(stage, user, record, iolog_dir):
    record(iolog_file="%{user}/%{command}-%Y")
    assert kelo(stage, user, "/bin/echo", "one").returncode == 0
    assert kelo(stage, user, "/bin/echo", "two").returncode == 0
    year = time.strftime("%Y")
    names = [str(s.path.relative_to(iolog_dir.path)) for s in iolog_dir.sessions()]
    assert names == [f"{user.name}/echo-{year}", f"{user.name}/echo-{year}-1"]
    listing = replay(stage, "-d", iolog_dir.path, "-l")
    assert f"TSID={user.name}/echo-{year}-1 ; COMMAND=/bin/echo two".encode() in listing.stdout


def test_tampering_is_reported_by_identifier(stage, user, record, iolog_dir):
    record()
    for word in ("first", "second", "third"):
        assert kelo(stage, user, "/bin/echo", word).returncode == 0
    ok = replay(stage, "-d", iolog_dir.path, "-c")
    assert (ok.returncode, ok.stdout) == (0, b"3 sealed sessions verified, 0 not sealed, "
                                             b"0 problems\n")
    stdout = iolog_dir.path / "00/00/01/stdout"
    data = bytearray(stdout.read_bytes())
    data[-9] ^= 1
    stdout.write_bytes(bytes(data))
    subprocess.run(["rm", "-r", str(iolog_dir.path / "00/00/02")], check=True)
    bad = replay(stage, "-d", iolog_dir.path, "-c")
    assert bad.returncode == 1
    assert bad.stdout.decode().splitlines() == [
        "000001: changed (stdout)",
        "000001: not in the chain (neither a later session nor the chain file names it)",
        "000002: removed (000003 names it as its predecessor)",
        "2 sealed sessions verified, 0 not sealed, 3 problems",
    ]
