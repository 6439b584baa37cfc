"""keloreplay on sessions written by hand: byte for byte replay of plain and
gzip streams in both identifier forms, what the filter, the speed factor and
the maximum wait change, and the usage.  Run by an unprivileged test user
on pipes.  Bad, truncated and damaged sessions are cases of tests/hostile/.
"""

from __future__ import annotations

import gzip
import subprocess
import time

import pytest

from kelotest.sessions import (STDERR, STDIN, STDOUT, TTYIN, TTYOUT, Chunk, Session,  # noqa: F401
                               replay, sessions, short_id_path, write_session)

ANNOUNCE = b"Replaying kelo session: "


def mixed_session(**kw) -> Session:
    """Every stream, including bytes a terminal would act on and chunks larger than a read."""
    big = bytes(range(256)) * 40
    return Session(chunks=[
        Chunk(TTYOUT, 0.0, b"$ "),
        Chunk(TTYIN, 0.01, b"ls\r"),
        Chunk(TTYOUT, 0.0, b"ls\r\n\x1b[1mfile\x1b[0m\r\n"),
        Chunk(STDIN, 0.0, b"input that is never shown"),
        Chunk(STDOUT, 0.01, big),
        Chunk(STDERR, 0.0, b"warning\n"),
        Chunk(TTYOUT, 0.0, b"\x00\xff done\r\n"),
    ], **kw)


@pytest.mark.parametrize("compressed", [False, True], ids=["plain", "gzip"])
@pytest.mark.parametrize("sid,rel", [("00A1b2", "00/A1/b2"), ("000/a1", "000/a1"),
                                     ("archive/2011/old", "archive/2011/old")])
def test_replays_byte_for_byte(replay, sessions, compressed, sid, rel):
    s = mixed_session(gzip_streams=compressed, gzip_timing=compressed)
    write_session(sessions, rel, s)
    r = replay(sid)
    assert r.returncode == 0, r.stderr
    assert r.stdout == ANNOUNCE + b"/bin/echo hello\n" + s.output()
    assert r.stderr == b""


def test_plain_and_gzip_streams_mix(replay, sessions):
    s = mixed_session()
    d = write_session(sessions, "00/00/01", s)
    (d / "ttyout").write_bytes(gzip.compress(s.stream(TTYOUT)))
    r = replay("000001")
    assert (r.returncode, r.stdout) == (0, ANNOUNCE + b"/bin/echo hello\n" + s.output())


@pytest.mark.parametrize("words,indexes", [
    ("ttyout", (TTYOUT,)),
    ("stdout,stderr", (STDOUT, STDERR)),
    ("stderr,ttyout,stderr", (STDERR, TTYOUT)),
])
def test_filter_selects_streams(replay, sessions, words, indexes):
    s = mixed_session()
    write_session(sessions, "00/00/02", s)
    r = replay("-f", words, "000002")
    assert r.returncode == 0, r.stderr
    assert r.stdout == ANNOUNCE + b"/bin/echo hello\n" + s.output(indexes)


def test_filter_opens_only_what_it_shows(replay, sessions):
    """A filter of ttyout does not need the other streams."""
    s = mixed_session()
    d = write_session(sessions, "00/00/03", s)
    (d / "stdout").unlink()
    assert replay("-f", "ttyout", "000003").returncode == 0
    r = replay("000003")
    assert r.returncode == 1
    assert f"unable to open {d}/stdout: No such file or directory".encode() in r.stderr


@pytest.mark.parametrize("words,bad", [("stdin", "stdin"), ("stdout,bogus", "bogus"),
                                       ("ttyin", "ttyin"), ("timing", "timing")])
def test_filter_refuses_other_words(replay, sessions, words, bad):
    write_session(sessions, "00/00/04", mixed_session())
    r = replay("-f", words, "000004")
    assert r.returncode == 1
    assert r.stderr == f"keloreplay: invalid filter option: {bad}\n".encode()
    assert r.stdout == b""


def timed(fn):
    t = time.monotonic()
    r = fn()
    return r, time.monotonic() - t


def paced_session(n=8, delay=0.1) -> Session:
    return Session(chunks=[Chunk(TTYOUT, delay, f"{i}\r\n".encode()) for i in range(n)])


def test_empty_filter_replays_nothing_but_waits(replay, sessions):
    s = paced_session()
    write_session(sessions, "00/00/05", s)
    r, took = timed(lambda: replay("-f", "", "000005"))
    assert r.returncode == 0, r.stderr
    assert r.stdout == ANNOUNCE + b"/bin/echo hello\n"
    assert took >= s.total_delay()


# The replay keeps to a schedule from its start, so a busy machine makes it
# late by no more than its own start-up: each case's floor is the time the
# pauses must take, its ceiling the time of the nearest wrong reading of the
# options (which the recorded pauses are chosen to keep a second or more away).

def test_recorded_pace(replay, sessions):
    s = paced_session(n=8, delay=0.1)
    write_session(sessions, "00/00/06", s)
    r, took = timed(lambda: replay("000006"))
    assert r.stdout.endswith(s.output())
    assert 0.8 <= took < 0.8 * 2  # each pause waited twice


@pytest.mark.parametrize("args,n,delay,lo,hi", [
    (("-s", "4"), 16, 0.1, 0.4, 1.6),         # a quarter of 1.6 s; the speed ignored: 1.6
    (("-s", "0.5"), 8, 0.1, 1.6, 3.2),        # twice 0.8 s; floor: taken as a speed-up
    (("-m", "0.05"), 16, 0.2, 0.8, 3.2),      # every pause capped; the cap ignored: 3.2
    (("-m", "0"), 16, 0.1, 1.6, 3.2),         # 0 caps nothing; floor: 0 caps all
    # a speed-up, then the cap: 0.2 s each, capped to 0.04 (the cap first: 0.32 in all,
    # the cap ignored: 3.2)
    (("-s", "2", "-m", "0.04"), 16, 0.4, 0.64, 3.2),
])
def test_speed_and_max_wait_change_only_the_pauses(replay, sessions, args, n, delay, lo, hi):
    s = paced_session(n=n, delay=delay)
    write_session(sessions, "00/00/07", s)
    r, took = timed(lambda: replay(*args, "000007"))
    assert r.returncode == 0, r.stderr
    assert r.stdout == ANNOUNCE + b"/bin/echo hello\n" + s.output()
    assert lo <= took < hi, took


def test_long_pauses_are_capped(replay, sessions):
    s = Session(chunks=[Chunk(TTYOUT, 3600.0, b"an hour later\r\n"),
                        Chunk(TTYOUT, 86400.0 * 365, b"a year later\r\n")])
    write_session(sessions, "00/00/08", s)
    r, took = timed(lambda: replay("-m", "0.2", "000008"))
    assert r.stdout.endswith(s.output())
    assert 0.4 <= took < 10  # uncapped: an hour


def test_tiny_delays_are_not_slept_one_by_one(replay, sessions):
    s = Session(chunks=[Chunk(TTYOUT, 0.00005, b".") for _ in range(2000)])
    write_session(sessions, "00/00/09", s)
    r, took = timed(lambda: replay("000009"))
    assert r.stdout.endswith(b"." * 2000)
    assert took < 1.0


def test_comma_locale_reads_both_decimal_points(replay, sessions, shared_tmp):
    locales = shared_tmp / "locale"
    locales.mkdir()
    subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", str(locales / "de_DE.UTF-8")],
                   check=True, capture_output=True)
    subprocess.run(["chmod", "-R", "a+rX", str(locales)], check=True)
    d = write_session(sessions, "00/00/0a", Session())
    (d / "ttyout").write_bytes(b"comma.point.")
    (d / "timing").write_text("4 0,25 6\n4 0.25 6\n")
    env = {"LOCPATH": str(locales), "LC_ALL": "de_DE.UTF-8"}
    r, took = timed(lambda: replay("00000a", env=env))
    assert r.returncode == 0, r.stderr
    assert r.stdout.endswith(b"comma.point.")
    assert took >= 0.5
    # in the C locale a comma is no decimal point
    r = replay("00000a")
    assert r.returncode == 1
    assert r.stderr == b"keloreplay: invalid timing file line: 4 0,25 6\n"


def test_timing_record_of_the_timing_file_is_only_waited_for(replay, sessions):
    d = write_session(sessions, "00/00/0d", Session(chunks=[Chunk(TTYOUT, 0.0, b"x")]))
    with open(d / "timing", "a") as f:
        f.write("5 0.0 100\n")
    r = replay("00000d")
    assert (r.returncode, r.stdout) == (0, ANNOUNCE + b"/bin/echo hello\nx")


# --- arguments ----------------------------------------------------------------------

USAGE = (b"usage: keloreplay [-hk] [-d directory] [-m max_wait] [-s speed_factor] ID\n"
         b"usage: keloreplay [-h] [-d directory] -l [search expression]\n")


@pytest.mark.parametrize("args", [(), ("000001", "000002"), ("-x",), ("-s",)])
def test_usage(replay, sessions, args):
    r = replay(*args)
    assert r.returncode == 1
    assert r.stderr.endswith(USAGE)
    assert r.stdout == b""


@pytest.mark.parametrize("args,msg", [
    (("-m", "x"), b"invalid max wait: x"),
    (("-m", "1x"), b"invalid max wait: 1x"),
    (("-m", "-1"), b"invalid max wait: -1"),
    (("-m", "1e999"), b"invalid max wait: 1e999"),
    (("-s", "0"), b"invalid speed factor: 0"),
    (("-s", "-2"), b"invalid speed factor: -2"),
    (("-s", "nan"), b"invalid speed factor: nan"),
    (("-s", ""), b"invalid speed factor: "),
])
def test_bad_numbers(replay, args, msg):
    r = replay(*args, "000001")
    assert (r.returncode, r.stderr) == (1, b"keloreplay: " + msg + b"\n")


def test_help_and_version(replay, stage_paths):
    r = replay("-h")
    assert r.returncode == 0
    assert r.stdout.startswith(b"keloreplay - replay kelo session logs\n\n" + USAGE +
                               b"\nOptions:\n  -d directory     specify directory for session logs\n")
    assert b"  -V               display version information and exit\n" in r.stdout
    assert b"  -k               keep the terminal modes the session left set\n" in r.stdout
    assert b'"user alice or user bob" lists the sessions of both' in r.stdout
    r = replay("-V")
    assert r.returncode == 0
    assert r.stdout.startswith(b"keloreplay version ") and r.stdout.endswith(b"\n")


def test_reader_that_goes_away(stage_paths, user, sessions):
    """A closed pipe ends the replay by SIGPIPE, without a message."""
    s = Session(chunks=[Chunk(TTYOUT, 0.0, b"x" * 100000) for _ in range(20)])
    write_session(sessions, "00/00/30", s)
    p = subprocess.Popen([str(stage_paths.keloreplay), "-d", str(sessions), "000030"],
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         user=user.uid, group=user.gid, extra_groups=[])
    assert p.stdout.read(10) == b"Replaying "
    p.stdout.close()
    assert p.wait(timeout=30) == -13
    assert p.stderr.read() == b""
