"""keloreplay on sessions written by hand: byte for byte replay of plain and
gzip streams in both identifier forms, what the filter, the speed factor and
the maximum wait change, and the messages for bad, truncated and damaged
sessions.  Run by an unprivileged test user on pipes.
"""

from __future__ import annotations

import gzip
import os
import subprocess
import time
import zlib
from pathlib import Path

import pytest

from kelotest.run import run_as
from kelotest.sessions import (STDERR, STDIN, STDOUT, TTYIN, TTYOUT, Chunk, Session,
                               short_id_path, write_session)

ANNOUNCE = b"Replaying kelo session: "


@pytest.fixture
def sessions(shared_tmp):
    d = shared_tmp / "sessions"
    d.mkdir()
    os.chmod(d, 0o755)
    return d


@pytest.fixture
def replay(stage_paths, user, sessions):
    """replay(*args) -> CompletedProcess (bytes) of keloreplay -d SESSIONS args as USER."""
    def run(*args, env=None, timeout=60, directory=None):
        d = sessions if directory is None else directory
        return run_as(user, [stage_paths.keloreplay, "-d", d, *args], env=env, timeout=timeout,
                      text=False)
    return run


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


def test_recorded_pace(replay, sessions):
    s = paced_session(n=8, delay=0.1)
    write_session(sessions, "00/00/06", s)
    r, took = timed(lambda: replay("000006"))
    assert r.stdout.endswith(s.output())
    assert 0.8 <= took < 0.8 + 0.5


@pytest.mark.parametrize("args,n,lo,hi", [
    (("-s", "4"), 16, 0.4, 0.4 + 0.3),       # 1.6 s recorded, a quarter of it
    (("-s", "0.5"), 8, 1.6, 1.6 + 0.5),      # 0.8 s recorded, twice as long
    (("-m", "0.05"), 16, 0.8, 0.8 + 0.3),    # every pause capped
    (("-m", "0"), 16, 1.6, 1.6 + 0.5),       # 0 caps nothing
    (("-s", "2", "-m", "0.04"), 16, 0.64, 0.64 + 0.3),
])
def test_speed_and_max_wait_change_only_the_pauses(replay, sessions, args, n, lo, hi):
    s = paced_session(n=n, delay=0.1)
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
    assert 0.4 <= took < 1.0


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


@pytest.mark.parametrize("line", [
    "4 1 5",                 # no decimal point
    "6 0.1 5",               # index above 5
    "4 -0.1 5",              # negative delay
    "4 2147483648.0 5",      # too many seconds
    "4 0.1",                 # no byte count
    "4 0.1 99999999999999999999999",
    "garbage",
    "",
])
def test_invalid_timing_lines(replay, sessions, line):
    d = write_session(sessions, "00/00/0b", Session(chunks=[Chunk(TTYOUT, 0.0, b"first\r\n")]))
    with open(d / "timing", "a") as f:
        f.write(line + "\n")
    r = replay("00000b")
    assert r.returncode == 1
    assert r.stdout.endswith(b"first\r\n")  # what came before stays
    assert r.stderr == f"keloreplay: invalid timing file line: {line}\n".encode()


def test_overlong_timing_line(replay, sessions):
    d = write_session(sessions, "00/00/0c", Session())
    ok = "4 0.0 0" + " " * 2039           # 2046 characters and the newline: at the limit
    too_long = "4 0.0 0" + " " * 2040
    (d / "timing").write_text(ok + "\n")
    assert replay("00000c").returncode == 0
    (d / "timing").write_text(too_long + "\n")
    r = replay("00000c")
    assert r.returncode == 1
    assert r.stderr.startswith(b"keloreplay: invalid timing file line: 4 0.0 0   ")


def test_timing_record_of_the_timing_file_is_only_waited_for(replay, sessions):
    d = write_session(sessions, "00/00/0d", Session(chunks=[Chunk(TTYOUT, 0.0, b"x")]))
    with open(d / "timing", "a") as f:
        f.write("5 0.0 100\n")
    r = replay("00000d")
    assert (r.returncode, r.stdout) == (0, ANNOUNCE + b"/bin/echo hello\nx")


def test_control_characters_of_the_command_are_shown_escaped(replay, sessions):
    write_session(sessions, "00/00/0e", Session(command="/bin/echo \x1b]0;owned\x07"))
    r = replay("00000e")
    assert r.stdout == ANNOUNCE + b"/bin/echo \\033]0;owned\\007\n"


# --- truncated and damaged logs -------------------------------------------------------

def cut_session(sessions, rel, compressed):
    s = Session(chunks=[Chunk(TTYOUT, 0.0, b"A" * 5000), Chunk(TTYOUT, 0.0, b"B" * 5000)],
                gzip_streams=compressed)
    return write_session(sessions, rel, s), s


def test_stream_shorter_than_its_records(replay, sessions):
    d, s = cut_session(sessions, "00/00/10", False)
    (d / "ttyout").write_bytes(s.stream(TTYOUT)[:7000])
    r = replay("000010")
    assert r.returncode == 1
    assert r.stdout == ANNOUNCE + b"/bin/echo hello\n" + s.stream(TTYOUT)[:7000]
    assert r.stderr == f"keloreplay: unable to read {d}/ttyout: unexpected end of file\n".encode()


def test_truncated_gzip_stream(replay, sessions):
    d, s = cut_session(sessions, "00/00/11", True)
    # a stream flushed with a sync point and then cut, as a killed writer leaves it
    z = zlib.compressobj(6, zlib.DEFLATED, 31)
    data = z.compress(b"A" * 5000) + z.flush(zlib.Z_SYNC_FLUSH)
    (d / "ttyout").write_bytes(data)
    r = replay("000011")
    assert r.returncode == 1
    assert r.stdout == ANNOUNCE + b"/bin/echo hello\n" + b"A" * 5000
    assert r.stderr == f"keloreplay: unable to read {d}/ttyout: unexpected end of file\n".encode()


def test_damaged_gzip_stream(replay, sessions):
    d, s = cut_session(sessions, "00/00/12", True)
    data = bytearray((d / "ttyout").read_bytes())
    data[len(data) // 2] ^= 0xFF
    (d / "ttyout").write_bytes(bytes(data))
    r = replay("000012")
    assert r.returncode == 1
    assert r.stderr.startswith(f"keloreplay: unable to read {d}/ttyout: ".encode())
    assert len(r.stderr.splitlines()) == 1


def test_truncated_gzip_timing(replay, sessions):
    """A timing file flushed half way and cut there, as a killed writer leaves it."""
    s = Session(chunks=[Chunk(TTYOUT, 0.0, b"%d\r\n" % i) for i in range(500)])
    d = write_session(sessions, "00/00/13", s)
    lines = s.timing_text().encode().splitlines(keepends=True)
    z = zlib.compressobj(6, zlib.DEFLATED, 31)
    data = z.compress(b"".join(lines[:250])) + z.flush(zlib.Z_SYNC_FLUSH)
    (d / "timing").write_bytes(data)
    r = replay("000013")
    assert r.returncode == 1
    assert r.stdout == ANNOUNCE + b"/bin/echo hello\n" + b"".join(b"%d\r\n" % i for i in range(250))
    assert r.stderr == f"keloreplay: unable to read {d}/timing: unexpected end of file\n".encode()


# --- bad sessions and arguments -------------------------------------------------------

def test_log_file_problems(replay, sessions):
    d = write_session(sessions, "00/00/20", Session())
    (d / "log").write_text("1300000000:alice:root::/dev/pts/1\n/home/alice\n")
    r = replay("000020")
    assert (r.returncode, r.stderr) == (1, f"keloreplay: invalid log file {d}/log\n".encode())
    (d / "log").unlink()
    r = replay("000020")
    assert r.returncode == 1
    assert r.stderr == f"keloreplay: unable to open {d}/log: No such file or directory\n".encode()


def test_missing_session(replay, sessions):
    r = replay("0000zz")
    assert r.returncode == 1
    assert r.stderr == (f"keloreplay: unable to open {sessions}/00/00/zz/stdout: "
                        "No such file or directory\n").encode()


@pytest.mark.parametrize("sid", ["..", "../x", "a/../../etc", "00/../00/01", ""])
def test_identifiers_may_not_leave_the_directory(replay, sessions, sid):
    write_session(sessions, "00/00/01", Session())
    r = replay(sid)
    assert r.returncode == 1
    assert r.stderr == (f'keloreplay: invalid session ID "{sid}": it must name a session '
                        f"below {sessions}\n").encode()


def test_path_too_long(replay, sessions):
    long_dir = "/x" * 600
    r = replay("000001", directory=long_dir)
    assert r.returncode == 1
    assert r.stderr == f"keloreplay: {long_dir}/00/00/01/timing: File name too long\n".encode()
    r = replay("some/path", directory=long_dir)
    assert r.stderr == f"keloreplay: {long_dir}/some/path/timing: File name too long\n".encode()


def test_a_fifo_in_a_session_does_not_hang(replay, sessions):
    d = write_session(sessions, "00/00/21", Session())
    (d / "ttyout").unlink()
    os.mkfifo(d / "ttyout")
    r = replay("000021", timeout=10)
    assert r.returncode == 1
    assert r.stderr == f"keloreplay: unable to open {d}/ttyout: Invalid argument\n".encode()


USAGE = (b"usage: keloreplay [-h] [-d directory] [-m max_wait] [-s speed_factor] ID\n"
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
