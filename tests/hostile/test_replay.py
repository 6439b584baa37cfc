"""keloreplay on sessions someone damaged or wrote to hurt it: timing lines
that are malformed, over-long or huge, byte counts beyond the stream, cut
or corrupted gzip members, missing and short "log" files, identifiers that
climb out of the session directory, FIFOs, search expressions that do not
parse, and control characters meant for the auditor's terminal. Each gives
a clear message and a non-zero status, never a crash, hang or unrestored
terminal. Run by an unprivileged test user.
"""

from __future__ import annotations

import gzip
import os
import time
import zlib

from kelotest.replay_tty import replay_in_tmux  # noqa: F401
from kelotest.run import run_as
from kelotest.sessions import TTYOUT, Chunk, Session, replay, sessions  # noqa: F401
from kelotest.sessions import write_session
from table import Case, table

ANNOUNCE = b"Replaying kelo session: "


def status_and_message(r) -> str:
    return f"status {r.returncode}: {r.stderr.decode(errors='replace').strip()[:120]}"


# --- timing ------------------------------------------------------------------------------

def invalid_timing_line(replay, sessions, line):
    d = write_session(sessions, "00/00/0b", Session(chunks=[Chunk(TTYOUT, 0.0, b"first\r\n")]))
    with open(d / "timing", "a") as f:
        f.write(line + "\n")
    r = replay("00000b")
    assert r.returncode == 1
    assert r.stdout.endswith(b"first\r\n")  # what came before stays
    assert r.stderr == f"keloreplay: invalid timing file line: {line}\n".encode()
    return status_and_message(r)


def overlong_timing_line(replay, sessions):
    d = write_session(sessions, "00/00/0c", Session())
    ok = "4 0.0 0" + " " * 2039           # 2046 characters and the newline: at the limit
    too_long = "4 0.0 0" + " " * 2040
    (d / "timing").write_text(ok + "\n")
    assert replay("00000c").returncode == 0
    (d / "timing").write_text(too_long + "\n")
    r = replay("00000c")
    assert r.returncode == 1
    assert r.stderr.startswith(b"keloreplay: invalid timing file line: 4 0.0 0   ")
    return "2046 characters replay; 2047 give the message"


def huge_timing_line(replay, sessions, compressed):
    """A line of 50 MB (a few KB as gzip): refused at its start, without
    reading it whole."""
    d = write_session(sessions, "00/00/0f", Session(chunks=[Chunk(TTYOUT, 0.0, b"first\r\n")]))
    line = b"4 0.0 1" + b" " * 50_000_000 + b"\n"
    timing = (d / "timing").read_bytes() + line
    (d / "timing").write_bytes(gzip.compress(timing) if compressed else timing)
    start = time.monotonic()
    r = replay("00000f", timeout=60)
    took = time.monotonic() - start
    assert r.returncode == 1
    assert r.stdout.endswith(b"first\r\n")
    assert r.stderr.startswith(b"keloreplay: invalid timing file line: 4 0.0 1   ")
    assert len(r.stderr) < 4096, len(r.stderr)
    assert took < 30, took
    return f"refused in {took:.1f}s with a message of {len(r.stderr)} bytes"


def count_beyond_the_stream(replay, sessions, count):
    d = write_session(sessions, "00/00/0e", Session(chunks=[Chunk(TTYOUT, 0.0, b"first\r\n")]))
    with open(d / "timing", "a") as f:
        f.write(f"4 0.0 {count}\n")
    r = replay("00000e", timeout=60)
    assert r.returncode == 1
    assert r.stdout == ANNOUNCE + b"/bin/echo hello\nfirst\r\n"
    assert r.stderr == f"keloreplay: unable to read {d}/ttyout: unexpected end of file\n".encode()
    return status_and_message(r)


# --- truncated and damaged logs ------------------------------------------------------------

def cut_session(sessions, rel, compressed):
    s = Session(chunks=[Chunk(TTYOUT, 0.0, b"A" * 5000), Chunk(TTYOUT, 0.0, b"B" * 5000)],
                gzip_streams=compressed)
    return write_session(sessions, rel, s), s


def stream_shorter(replay, sessions):
    d, s = cut_session(sessions, "00/00/10", False)
    (d / "ttyout").write_bytes(s.stream(TTYOUT)[:7000])
    r = replay("000010")
    assert r.returncode == 1
    assert r.stdout == ANNOUNCE + b"/bin/echo hello\n" + s.stream(TTYOUT)[:7000]
    assert r.stderr == f"keloreplay: unable to read {d}/ttyout: unexpected end of file\n".encode()
    return status_and_message(r)


def truncated_gzip_stream(replay, sessions):
    d, s = cut_session(sessions, "00/00/11", True)
    # a stream flushed with a sync point and then cut, as a killed writer leaves it
    z = zlib.compressobj(6, zlib.DEFLATED, 31)
    data = z.compress(b"A" * 5000) + z.flush(zlib.Z_SYNC_FLUSH)
    (d / "ttyout").write_bytes(data)
    r = replay("000011")
    assert r.returncode == 1
    assert r.stdout == ANNOUNCE + b"/bin/echo hello\n" + b"A" * 5000
    assert r.stderr == f"keloreplay: unable to read {d}/ttyout: unexpected end of file\n".encode()
    return status_and_message(r)


def damaged_gzip_stream(replay, sessions):
    d, s = cut_session(sessions, "00/00/12", True)
    data = bytearray((d / "ttyout").read_bytes())
    data[len(data) // 2] ^= 0xFF
    (d / "ttyout").write_bytes(bytes(data))
    r = replay("000012")
    assert r.returncode == 1
    assert r.stderr.startswith(f"keloreplay: unable to read {d}/ttyout: ".encode())
    assert len(r.stderr.splitlines()) == 1
    return status_and_message(r)


def truncated_gzip_timing(replay, sessions):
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
    return status_and_message(r)


def damaged_on_a_terminal(replay_in_tmux):
    """A stream that breaks in the middle of a replay on a terminal: the
    message, and the terminal exactly as it was."""
    s = Session(chunks=[Chunk(TTYOUT, 0.0, b"before-damage\r\n"), Chunk(TTYOUT, 0.2, b"A" * 5000),
                        Chunk(TTYOUT, 0.2, b"B" * 5000)], gzip_streams=True)

    def damage(directory):
        data = bytearray((directory / "ttyout").read_bytes())
        data[len(data) // 2] ^= 0xFF
        (directory / "ttyout").write_bytes(bytes(data))
    r = replay_in_tmux(s, prepare=damage)
    outcome = r.outcome()
    screen = r.tmux.capture()
    assert "unable to read" in screen, screen
    assert outcome["rc"] == "1" and outcome["restored"] == "True" and outcome["nonblock"] == "0", \
        outcome
    return f"status {outcome['rc']}, terminal restored, standard input blocking"


# --- the "log" file and the session's place -----------------------------------------------

def log_file_problems(replay, sessions):
    d = write_session(sessions, "00/00/20", Session())
    (d / "log").write_text("1300000000:alice:root::/dev/pts/1\n/home/alice\n")
    r = replay("000020")
    assert (r.returncode, r.stderr) == (1, f"keloreplay: invalid log file {d}/log\n".encode())
    (d / "log").unlink()
    r = replay("000020")
    assert r.returncode == 1
    assert r.stderr == f"keloreplay: unable to open {d}/log: No such file or directory\n".encode()
    return "two lines: invalid log file; none: unable to open"


def huge_log_line(replay, sessions):
    d = write_session(sessions, "00/00/22", Session(chunks=[Chunk(TTYOUT, 0.0, b"x")]))
    (d / "log").write_text("1300000000:alice:root::/dev/pts/1\n/home/alice\n/bin/" +
                           "c" * 10_000_000 + "\n")
    r = replay("000022", timeout=60)
    assert r.returncode in (0, 1), r.returncode
    assert len(r.stderr) < 4096 and len(r.stdout) < 20_000_000
    return status_and_message(r) if r.returncode else "replayed with the long command shown"


def missing_session(replay, sessions):
    r = replay("0000zz")
    assert r.returncode == 1
    assert r.stderr == (f"keloreplay: unable to open {sessions}/00/00/zz/stdout: "
                        "No such file or directory\n").encode()
    return status_and_message(r)


def identifier_climbs(replay, sessions, sid):
    write_session(sessions, "00/00/01", Session())
    r = replay(sid)
    assert r.returncode == 1
    assert r.stderr == (f'keloreplay: invalid session ID "{sid}": it must name a session '
                        f"below {sessions}\n").encode()
    return status_and_message(r)


def path_too_long(replay, sessions):
    long_dir = "/x" * 600
    r = replay("000001", directory=long_dir)
    assert r.returncode == 1
    assert r.stderr == f"keloreplay: {long_dir}/00/00/01/timing: File name too long\n".encode()
    r = replay("some/path", directory=long_dir)
    assert r.stderr == f"keloreplay: {long_dir}/some/path/timing: File name too long\n".encode()
    return "File name too long, for both identifier forms"


def fifo_in_a_session(replay, sessions):
    d = write_session(sessions, "00/00/21", Session())
    (d / "ttyout").unlink()
    os.mkfifo(d / "ttyout")
    r = replay("000021", timeout=10)
    assert r.returncode == 1
    assert r.stderr == f"keloreplay: unable to open {d}/ttyout: Invalid argument\n".encode()
    return status_and_message(r)


def control_characters_of_the_command(replay, sessions):
    write_session(sessions, "00/00/0e", Session(command="/bin/echo \x1b]0;owned\x07"))
    r = replay("00000e")
    assert r.stdout == ANNOUNCE + b"/bin/echo \\033]0;owned\\007\n"
    return "shown as \\033]0;owned\\007"


# --- listing -----------------------------------------------------------------------------

def listing(stage_paths, user, tree, *words):
    return run_as(user, [stage_paths.keloreplay, "-d", tree, "-l", *words], env={"TZ": "UTC"},
                  timeout=60)


def refused_expression(stage_paths, user, sessions, words, msg):
    write_session(sessions, "00/00/01", Session())
    r = listing(stage_paths, user, sessions, *words)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", f"keloreplay: {msg}\n")
    return r.stderr.strip()


def control_characters_listed(stage_paths, user, sessions):
    write_session(sessions, "00/00/99", Session(user="eve", tty="\x1b[2J",
                                                command="echo \x1b]0;x\x07"))
    r = listing(stage_paths, user, sessions, "user", "eve")
    assert r.stdout == ("Mar 13 07:06:40 2011 : eve : TTY=\\033[2J ; CWD=/home/alice ; "
                        "USER=root ; TSID=000099 ; COMMAND=echo \\033]0;x\\007\n")
    return "TTY and COMMAND shown with \\033 and \\007"


CASES = [
    *[Case(f"replay/timing-{name}", f"a timing line {what}: {line!r}",
           "the replay stops there with the message and status 1; what came before stays",
           invalid_timing_line, line=line)
      for name, what, line in [
          ("no-decimal-point", "without a decimal point", "4 1 5"),
          ("index-6", "with an index above 5", "6 0.1 5"),
          ("negative-delay", "with a negative delay", "4 -0.1 5"),
          ("huge-delay", "with too many seconds", "4 2147483648.0 5"),
          ("no-count", "without a byte count", "4 0.1"),
          ("huge-count", "with a count beyond any integer", "4 0.1 99999999999999999999999"),
          ("garbage", "of garbage", "garbage"),
          ("empty", "that is empty", ""),
      ]],
    Case("replay/timing-overlong", "timing lines of 2046 and 2047 characters",
         "the first replays, the second gives the message", overlong_timing_line),
    *[Case(f"replay/timing-50-MB-line{'-gzip' if compressed else ''}",
           f"a timing line of 50 MB{' in a gzip member of a few KB' if compressed else ''}",
           "refused at once with a short message; never read whole", huge_timing_line,
           compressed=compressed) for compressed in (False, True)],
    *[Case(f"replay/count-{name}", f"a record asking for {count} bytes of a 7-byte stream",
           "unexpected end of file for that stream, status 1", count_beyond_the_stream,
           count=count)
      for name, count in [("beyond-the-stream", 1000), ("2^63-1", 2**63 - 1)]],
    Case("replay/stream-shorter", "a stream cut at 7000 of the 10000 bytes its records name",
         "what was there is replayed, then unexpected end of file, status 1", stream_shorter),
    Case("replay/gzip-stream-cut", "a gzip stream cut after a sync point, as a killed writer "
         "leaves it", "replayed as far as it decodes, then unexpected end of file",
         truncated_gzip_stream),
    Case("replay/gzip-stream-damaged", "a gzip stream with one byte flipped",
         "one message naming the file, status 1", damaged_gzip_stream),
    Case("replay/gzip-timing-cut", "a gzip timing file cut half way",
         "the first half replays, then unexpected end of file", truncated_gzip_timing),
    Case("replay/damaged-on-a-terminal", "a damaged gzip stream replayed on a terminal (tmux)",
         "the message, status 1, the terminal as it was", damaged_on_a_terminal),
    Case("replay/log-problems", 'a "log" file of two lines, then none',
         "invalid log file; unable to open; status 1", log_file_problems),
    Case("replay/log-huge-line", 'a "log" file whose command is 10 MB long',
         "no crash or hang: replayed or refused with a short message", huge_log_line),
    Case("replay/missing-session", "an identifier with no session",
         "unable to open, status 1", missing_session),
    *[Case(f"replay/identifier-{sid or 'empty'}", f"the session identifier {sid!r}",
           "refused: it must name a session below the directory", identifier_climbs, sid=sid)
      for sid in ["..", "../x", "a/../../etc", "00/../00/01", ""]],
    Case("replay/path-too-long", "a session directory of 1200 characters",
         "File name too long, for both identifier forms", path_too_long),
    Case("replay/fifo-stream", "a stream that is a FIFO", "refused at once, no hang",
         fifo_in_a_session),
    Case("replay/command-control-characters", "a recorded command holding an OSC sequence",
         "shown escaped, never sent to the terminal", control_characters_of_the_command),
    *[Case(f"replay/search-{name}", f"keloreplay -l {' '.join(words)[:60]}",
           f'refused: "{msg}"', refused_expression, words=words, msg=msg)
      for name, words, msg in [
          ("ambiguous-c", ("c", "x"), 'ambiguous expression "c"'),
          ("ambiguous-t", ("t", "x"), 'ambiguous expression "t"'),
          ("unknown-term", ("x",), 'unknown search term "x"'),
          ("missing-argument", ("user",), "user requires an argument"),
          ("unbalanced-open", ("(", "user", "alice"), "unmatched '(' in expression"),
          ("unbalanced-close", (")",), "unmatched ')' in expression"),
          ("dangling-or", ("user", "alice", "or"), 'illegal trailing "or"'),
          ("dangling-not", ("!",), 'illegal trailing "!"'),
          ("bad-regex", ("command", "[a-"), "invalid regular expression: [a-"),
          ("bad-date", ("fromdate", "someday"), 'could not parse date "someday"'),
          ("33-groups", ("(",) * 33 + ("user", "x") + (")",) * 33,
           "too many parenthesized expressions, max 32"),
      ]],
    Case("replay/listing-control-characters", "a session whose terminal and command hold "
         "escape sequences, listed", "shown escaped in the listing line",
         control_characters_listed),
]

test_replay = table(CASES)
