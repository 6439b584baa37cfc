"""keloreplay -e on sessions written by hand, run by an unprivileged test
user: the asciicast v2 recording read strictly by the format's
documentation and compared with an independent model (UTF-8 kept whole
across chunks, U+FFFD for bytes that are not UTF-8, control characters
escaped, absolute times that never decrease), what -f, -s, -m and -g
change, the output file, damaged sessions and the usage.
"""

from __future__ import annotations

import gzip
import os
import stat
import time

import pytest

from kelotest.asciicast import Event, assert_same_events, expected_events, read_cast
from kelotest.run import run_as
from kelotest.sessions import (STDERR, STDIN, STDOUT, TTYIN, TTYOUT, Chunk, Session,
                               write_session)

TIMING = 5
USAGE = (b"usage: keloreplay [-hk] [-d directory] [-m max_wait] [-s speed_factor] ID\n"
         b"usage: keloreplay [-h] [-d directory] -l [search expression]\n")


@pytest.fixture
def sessions(shared_tmp):
    d = shared_tmp / "sessions"
    d.mkdir()
    os.chmod(d, 0o755)
    return d


@pytest.fixture
def out_dir(shared_tmp, user):
    """A directory the test user writes its exports to."""
    d = shared_tmp / "out"
    d.mkdir()
    os.chown(d, user.uid, user.gid)
    return d


@pytest.fixture
def keloreplay(stage_paths, user, sessions):
    """keloreplay(*args) -> CompletedProcess (bytes) of keloreplay -d SESSIONS args as USER."""
    def run(*args, timeout=60):
        return run_as(user, [stage_paths.keloreplay, "-d", sessions, *args], timeout=timeout,
                      text=False)
    return run


def mixed_session(**kw) -> Session:
    """Every stream; characters split across chunks and streams; bytes that are not UTF-8."""
    return Session(chunks=[
        Chunk(TTYOUT, 0.0, b"$ "),
        Chunk(TTYIN, 0.25, b"l"),
        Chunk(TTYIN, 0.125, b"s\r"),
        Chunk(TTYOUT, 0.0, b"ls\r\n\x1b[1mfile\x1b[0m caf\xc3"),
        Chunk(TTYOUT, 0.5, b"\xa9 \xe2\x82"),
        Chunk(STDOUT, 0.0, b"piped \xe2"),
        Chunk(TTYOUT, 0.0, b"\xac\r\n"),
        Chunk(STDIN, 0.0, b"never typed"),
        Chunk(TIMING, 1.5, b""),  # a gap of withheld input: only its pause counts
        Chunk(STDOUT, 0.0, b"\x82\xac\n"),
        Chunk(STDERR, 0.0, b"bad \xff\xfe \xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xe2\x82A\n"),
        Chunk(STDOUT, 0.01, bytes(range(256)) * 400),  # every byte; longer than one piece
        Chunk(TTYOUT, 0.0, "\u2028\u0085\x7f\"\\".encode()),
        Chunk(TTYOUT, 0.0, b"\xf0\x9f\x98"),  # cut short by the end of the stream
    ], **kw)


def streams(s: Session) -> dict[int, bytes]:
    return {i: s.stream(i) for i in range(5)}


def model(s: Session, **kw) -> list[Event]:
    return expected_events(streams(s), s.timing_text().encode(), **kw)


@pytest.mark.parametrize("compressed", [False, True], ids=["plain", "gzip"])
@pytest.mark.parametrize("to_file", [False, True], ids=["stdout", "file"])
def test_exports_a_session_as_the_format_documents(keloreplay, sessions, out_dir, compressed,
                                                   to_file):
    s = mixed_session(gzip_streams=compressed, gzip_timing=compressed)
    write_session(sessions, "00/00/01", s)
    target = out_dir / "session.cast"
    r = keloreplay("-e", target if to_file else "-", "000001")
    assert (r.returncode, r.stderr) == (0, b"")
    data = target.read_bytes() if to_file else r.stdout
    if to_file:
        assert r.stdout == b""
        assert stat.S_IMODE(target.stat().st_mode) == 0o600

    header, events = read_cast(data)
    assert header == {"version": 2, "width": 80, "height": 24, "timestamp": 1300000000,
                      "command": "/bin/echo hello"}
    assert_same_events(events, model(s))
    # characters split across chunks come whole, with the chunk that completes them
    texts = [e.data for e in events]
    assert "é " in texts and "€\r\n" in texts
    assert "€\n" in texts  # the one split across a stream of its own and a withheld gap
    assert events[-1] == Event(events[-1].time, "o", "\ufffd")
    assert abs(events[-1].time - s.total_delay()) < 1e-5
    assert "".join(e.data for e in events if e.code == "i") == "ls\r"
    assert "never typed" not in data.decode()
    # the control characters are escaped, the rest is UTF-8 as it is
    assert b"\\u001b[1mfile\\u001b[0m caf" in data and "€".encode() in data
    assert b'\\u2028\\u0085\\u007f\\"\\\\' in data


def test_events_reassemble_to_the_recorded_output(keloreplay, sessions):
    s = mixed_session()
    write_session(sessions, "00/00/02", s)
    for words, index in (("ttyout", TTYOUT), ("stdout", STDOUT), ("stderr", STDERR)):
        r = keloreplay("-f", words, "-e", "-", "000002")
        assert r.returncode == 0, r.stderr
        _, events = read_cast(r.stdout)
        out = "".join(e.data for e in events if e.code == "o")
        assert out == s.stream(index).decode("utf-8", errors="replace"), words


@pytest.mark.parametrize("args,kw", [
    (("-f", "ttyout,stderr"), {"outputs": (TTYOUT, STDERR)}),
    (("-f", ""), {"outputs": ()}),
    (("-s", "2"), {"speed": 2.0}),
    (("-s", "0.25", "-m", "0.3"), {"speed": 0.25, "max_wait": 0.3}),
    (("-m", "0.1"), {"max_wait": 0.1}),
])
def test_filter_speed_and_max_wait_apply(keloreplay, sessions, args, kw):
    s = mixed_session()
    write_session(sessions, "00/00/03", s)
    r = keloreplay(*args, "-e", "-", "000003")
    assert r.returncode == 0, r.stderr
    _, events = read_cast(r.stdout)
    assert_same_events(events, model(s, **kw))
    assert any(e.code == "i" for e in events)


def test_typed_input_only_when_it_was_logged(keloreplay, sessions):
    """A session that logged only output has an empty ttyin, or none when written by another."""
    s = Session(chunks=[c for c in mixed_session().chunks if c.index != TTYIN])
    d = write_session(sessions, "00/00/04", s)
    with_empty = keloreplay("-e", "-", "000004")
    (d / "ttyin").unlink()
    without = keloreplay("-e", "-", "000004")
    for r in (with_empty, without):
        assert r.returncode == 0, r.stderr
        _, events = read_cast(r.stdout)
        assert {e.code for e in events} == {"o"}
    assert with_empty.stdout == without.stdout


def test_exports_at_once(keloreplay, sessions):
    s = Session(chunks=[Chunk(TTYOUT, 3600.0, b"an hour later\r\n"),
                        Chunk(TTYOUT, 86400.0 * 365, b"a year later\r\n")])
    write_session(sessions, "00/00/05", s)
    started = time.monotonic()
    r = keloreplay("-e", "-", "000005")
    assert time.monotonic() - started < 10
    _, events = read_cast(r.stdout)
    assert [(e.time, e.data) for e in events] == [(3600.0, "an hour later\r\n"),
                                                  (3600.0 + 86400 * 365, "a year later\r\n")]


def test_huge_pauses_add_up_without_overflowing(keloreplay, sessions):
    d = write_session(sessions, "00/00/06", Session())
    (d / "ttyout").write_bytes(b"x" * 40)
    (d / "timing").write_text("4 2147483647.999999999 1\n" * 40)
    r = keloreplay("-e", "-", "000006")
    assert r.returncode == 0, r.stderr
    _, events = read_cast(r.stdout)
    times = [e.time for e in events]
    assert len(times) == 40 and times == sorted(times)
    assert times[0] == pytest.approx(1e9)  # one wait is capped at about 31 years
    assert times[-1] == pytest.approx(18446744073.709551)  # and the sum at the largest time


def test_size(keloreplay, sessions):
    write_session(sessions, "00/00/07", mixed_session())
    r = keloreplay("-g", "132x43", "-e", "-", "000007")
    header, _ = read_cast(r.stdout)
    assert (header["width"], header["height"]) == (132, 43)
    r = keloreplay("-e", "-", "-g", "65535x1", "000007")
    assert read_cast(r.stdout)[0]["width"] == 65535


@pytest.mark.parametrize("size", ["0x24", "80x0", "80", "80x", "x24", "80x24x", "65536x1",
                                  "-1x2", " 80x24", "80X24", "abc", ""])
def test_invalid_size(keloreplay, sessions, size):
    write_session(sessions, "00/00/08", mixed_session())
    r = keloreplay("-g", size, "-e", "-", "000008")
    assert (r.returncode, r.stdout) == (1, b"")
    assert r.stderr == f"keloreplay: invalid terminal size: {size}\n".encode()


@pytest.mark.parametrize("args", [
    ("-g", "80x24", "000001"),       # a size is only for an export
    ("-e", "-"),                     # no session
    ("-e", "-", "000001", "000002"),
    ("-e", "-", "-l"),
    ("-l", "-e", "-", "user", "alice"),
    ("-c", "-e", "-"),
    ("-e",),
])
def test_usage(keloreplay, sessions, args):
    write_session(sessions, "00/00/01", mixed_session())
    r = keloreplay(*args)
    assert r.returncode == 1
    assert r.stderr.endswith(USAGE)
    assert r.stdout == b""


def test_help_adds_a_paragraph_after_the_fixed_text(keloreplay):
    r = keloreplay("-h")
    assert r.returncode == 0
    assert r.stdout.startswith(b"keloreplay - replay kelo session logs\n\n" + USAGE)
    fixed_end = r.stdout.index(b"  -V               display version information and exit\n")
    assert r.stdout.index(b"\nWith -e file, the session is written to file") > fixed_end
    assert b"-g COLSxROWS" in r.stdout and b"80x24" in r.stdout


def test_replay_is_unchanged(keloreplay, sessions):
    s = mixed_session()
    write_session(sessions, "00/00/09", s)
    r = keloreplay("-m", "0.01", "000009")
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"Replaying kelo session: /bin/echo hello\n" + s.output()


# --- the output file ---------------------------------------------------------------------

def test_an_existing_file_is_replaced(keloreplay, sessions, out_dir, user):
    write_session(sessions, "00/00/10", mixed_session())
    target = out_dir / "old.cast"
    target.write_bytes(b"x" * 1_000_000)
    os.chown(target, user.uid, user.gid)
    os.chmod(target, 0o640)
    r = keloreplay("-e", target, "000010")
    assert r.returncode == 0, r.stderr
    read_cast(target.read_bytes())
    assert stat.S_IMODE(target.stat().st_mode) == 0o640


@pytest.mark.parametrize("kind", ["symlink", "directory", "fifo"])
def test_refuses_what_is_not_a_regular_file(keloreplay, sessions, out_dir, user, kind):
    write_session(sessions, "00/00/11", mixed_session())
    victim = out_dir / "victim"
    victim.write_text("keep me")
    os.chown(victim, user.uid, user.gid)
    target = out_dir / "target"
    if kind == "symlink":
        target.symlink_to(victim)
    elif kind == "directory":
        target.mkdir()
    else:
        os.mkfifo(target)
    r = keloreplay("-e", target, "000011", timeout=10)
    assert (r.returncode, r.stdout) == (1, b"")
    assert r.stderr.startswith(f"keloreplay: unable to create {target}: ".encode())
    assert victim.read_text() == "keep me"


def test_an_unwritable_place(keloreplay, sessions, shared_tmp):
    write_session(sessions, "00/00/12", mixed_session())
    r = keloreplay("-e", shared_tmp / "not-mine.cast", "000012")
    assert r.returncode == 1
    assert r.stderr == (f"keloreplay: unable to create {shared_tmp}/not-mine.cast: "
                        "Permission denied\n").encode()


def test_a_bad_session_leaves_the_file_alone(keloreplay, sessions, out_dir):
    d = write_session(sessions, "00/00/13", mixed_session())
    (d / "log").write_text("1300000000:alice:root::/dev/pts/1\n")
    target = out_dir / "previous.cast"
    target.write_text("previous")
    r = keloreplay("-e", target, "000013")
    assert (r.returncode, r.stderr) == (1, f"keloreplay: invalid log file {d}/log\n".encode())
    assert target.read_text() == "previous"
    r = keloreplay("-e", out_dir / "new.cast", "0000zz")
    assert r.returncode == 1
    assert not (out_dir / "new.cast").exists()


@pytest.mark.parametrize("compressed", [False, True], ids=["plain", "gzip"])
def test_a_damaged_stream_ends_the_export_after_the_whole_events(keloreplay, sessions, out_dir,
                                                                  compressed):
    chunks = [Chunk(TTYOUT, 0.1, b"%05d\r\n" % i) for i in range(20000)]
    s = Session(chunks=chunks)
    d = write_session(sessions, "00/00/14", s)
    cut = s.stream(TTYOUT)[:70000]
    (d / "ttyout").write_bytes(gzip.compress(cut) if compressed else cut)
    target = out_dir / "cut.cast"
    r = keloreplay("-e", target, "000014")
    assert r.returncode == 1
    assert r.stderr == f"keloreplay: unable to read {d}/ttyout: unexpected end of file\n".encode()
    _, events = read_cast(target.read_bytes())
    assert "".join(e.data for e in events) == cut.decode()
    assert_same_events(events, model(s)[:len(events)])
