"""keloreplay on sessions someone damaged or wrote to hurt it: timing lines
that are malformed, over-long or huge, byte counts beyond the stream, cut
or corrupted gzip members, missing and short "log" files, identifiers that
climb out of the session directory, FIFOs, search expressions that do not
parse, and control characters meant for the auditor's terminal (C0, DEL
and C1, raw or as UTF-8) in listings, the "Replaying" line, messages and
search results. Each gives a clear message and a non-zero status, never a
crash, hang or unrestored terminal. A replayed session that queries the
terminal (cursor position, device attributes) or leaves modes set
(alternate screen, mouse tracking, hidden cursor, keypad) is played in a
shell in tmux: after it, on every way it can end, the shell's input line
is empty and the modes are back, unless -k asks to keep them. keloreplay
-c names a session that the chain of seals and the sequence file do not
account for, and not one a kelo is recording above a sequence file that
lags behind it. Run by an unprivileged test user (and root for -c).
"""

from __future__ import annotations

import gzip
import os
import random
import re
import shlex
import select
import shutil
import signal
import subprocess
import time
import zlib
from pathlib import Path

from caller import crawling
from kelotest.replay_tty import replay_in_tmux  # noqa: F401
from kelotest.run import popen_as, run_as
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


def missing_session(replay, sessions, sid):
    r = replay(sid)
    assert r.returncode == 1
    assert r.stderr == f"keloreplay: there is no session {sid} in {sessions}\n".encode()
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


# --- C1 controls: raw 8-bit and UTF-8 ---------------------------------------------------

C1_RAW = b"\x9b2J"          # CSI on a terminal that reads 8-bit controls
C1_UTF8 = b"\xc2\x9b2J"     # the same as U+009B in UTF-8
KEPT = "é€".encode()        # text whose UTF-8 holds bytes 0x80-0x9f and must stay


def escaped(data: bytes, utf8: bool) -> bytes:
    """What keloreplay must show for DATA."""
    if utf8:
        return data.replace(C1_UTF8, b"\\302\\2332J").replace(C1_RAW, b"\\2332J")
    out = bytearray()
    for b in data:
        out += b"\\%03o" % b if 0x80 <= b <= 0x9f else bytes([b])
    return bytes(out)


def c1_shown_escaped(stage_paths, user, replay, sessions, where, locale):
    utf8 = locale == "C.UTF-8"
    env = {"LANG": locale, "LC_ALL": locale, "TZ": "UTC"}
    evil = C1_RAW + b" " + C1_UTF8 + b" " + KEPT
    text = evil.decode("utf-8", "surrogateescape")
    if where == "listing" or where == "search":
        write_session(sessions, "00/00/91", Session(user="eve", tty="/dev/pts/" + text,
                                                    cwd="/home/" + text, command="ls " + text))
        words = ("command", "^ls") if where == "search" else ()
        r = run_as(user, [stage_paths.keloreplay, "-d", sessions, "-l", *words], env=env,
                   text=False)
        shown = escaped(evil, utf8)
        assert r.stdout == (b"Mar 13 07:06:40 2011 : eve : TTY=/dev/pts/" + shown +
                            b" ; CWD=/home/" + shown + b" ; USER=root ; TSID=000091 ; "
                            b"COMMAND=ls " + shown + b"\n"), r.stdout
    elif where == "replaying-line":
        write_session(sessions, "00/00/92", Session(command="ls " + text))
        r = replay("000092", env=env)
        assert r.stdout == ANNOUNCE + b"ls " + escaped(evil, utf8) + b"\n"
    elif where == "timing-message":
        d = write_session(sessions, "00/00/93", Session())
        (d / "timing").write_bytes(b"4 0.0 x" + evil + b"\n")
        r = replay("000093", env=env)
        assert r.stderr == (b"keloreplay: invalid timing file line: 4 0.0 x" +
                            escaped(evil, utf8) + b"\n"), r.stderr
    elif where == "listing-warning":
        d = write_session(sessions, "00/00/94", Session())
        bad = sessions / os.fsdecode(b"x" + evil)
        d.rename(bad)
        os.chmod(bad / "log", 0)
        r = run_as(user, [stage_paths.keloreplay, "-d", sessions, "-l"], env=env, text=False)
        assert r.stderr == (b"keloreplay: unable to open " + os.fsencode(sessions) + b"/x" +
                            escaped(evil, utf8) + b"/log: Permission denied\n"), r.stderr
    return f"shown as {escaped(C1_RAW + b' ' + C1_UTF8, utf8).decode('latin-1')}"


# --- what a replay leaves on the auditor's terminal -----------------------------------------

# The shell numbers its prompts ("P1$ ", "P2$ "...), so that the one after the replay is known.
PROMPT = "P\\#$ "
SETS = (b"\x1b[?1049h\x1b[?1000h\x1b[?1006h\x1b[?25l\x1b[?1h\x1b=\x1b[4h\x1b[3;10r"
        b"\x1b[?2004h")
QUERIES = b"\x1b[6n\x1b[c\x1b[>c\x1b[5n\x1b]11;?\x07"
MODES = ("alternate_on", "mouse_standard_flag", "mouse_any_flag", "mouse_sgr_flag",
         "cursor_flag", "keypad_flag", "keypad_cursor_flag", "insert_flag",
         "scroll_region_upper", "scroll_region_lower")
RESET = dict(zip(MODES, ["0", "0", "0", "0", "1", "0", "0", "0", "0", "23"]))
LEFT = dict(zip(MODES, ["1", "1", "1", "1", "0", "1", "1", "1", "2", "9"]))


def pane_modes(t) -> dict[str, str]:
    fmt = "|".join("#{%s}" % m for m in MODES)
    values = t.tmux("display-message", "-p", "-t", "test", fmt).stdout.strip().split("|")
    return dict(zip(MODES, values))


def after_a_replay_in_a_shell(tmux, user, stage_paths, sessions, end, keep):
    """A session that sets modes and queries the terminal, replayed from an
    interactive shell; then a command typed at the prompt must run as typed."""
    chunks = [Chunk(TTYOUT, 0.0, b"replayed\r\n" + SETS + b"in-the-replay\r\n" + QUERIES)]
    redirect = ""
    status = 0
    if end == "ctrl-c":
        chunks.append(Chunk(TTYOUT, 60.0, b"never\r\n"))
        status = 130
    elif end == "damaged-stream":
        chunks.append(Chunk(TTYOUT, 0.1, b"cut here"))
        status = 1
    elif end == "standard-input-redirected":
        redirect = " < /dev/null"
    d = write_session(sessions, "00/00/31", Session(chunks=chunks))
    if end == "damaged-stream":
        (d / "ttyout").write_bytes(chunks[0].data)
    t = tmux(user, ["env", f"PS1={PROMPT}", "HISTFILE=/dev/null", "LANG=C", "bash", "--norc",
                    "--noprofile", "-i"], width=120)
    t.wait_for(re.compile(r"^P1\$$", re.M))  # a captured screen has no trailing blanks
    command = (f"{shlex.quote(str(stage_paths.keloreplay))}{' -k' if keep else ''} -d "
               f"{shlex.quote(str(sessions))} 000031{redirect}")
    t.type_line(command)
    if end == "ctrl-c":
        t.wait_for("in-the-replay")
        t.send_keys("C-c")
    # The shell's next prompt, with nothing typed after it.
    t.wait_for(re.compile(r"^P2\$$", re.M))
    modes = pane_modes(t)
    # Whatever the terminal answered must not have reached the shell: a
    # command typed now runs exactly as typed.
    t.type_line("echo typed-$?")
    screen = t.wait_for(re.compile(r"^typed-\d+$", re.M))
    lines = screen.splitlines()
    at = next(i for i, line in enumerate(lines) if re.fullmatch(r"typed-\d+", line))
    assert lines[at - 1] == "P2$ echo typed-$?", screen
    assert lines[at] == f"typed-{status}", screen
    assert modes == (LEFT if keep else RESET), modes
    return ("input line empty; modes " + ("kept" if keep else "reset") +
            f" after {end.replace('-', ' ')}")


def answers_are_not_keys(replay_in_tmux):
    """Answers that arrive during the replay are read with the keys: a ">" in
    them (the secondary device attributes are "ESC[>84;0;0c") must not
    speed the replay up, nor a blank in one pause it."""
    s = Session(chunks=[Chunk(TTYOUT, 0.0, b"\x1b[>c" * 3 + b"\x1b[>q" + b"start\r\n"),
                        Chunk(TTYOUT, 2.0, b"end\r\n")])
    r = replay_in_tmux(s)
    outcome = r.outcome()
    assert outcome["rc"] == "0" and float(outcome["took"]) >= 2.0, outcome
    return f"took {outcome['took']} s of 2 s recorded"


# --- listing -----------------------------------------------------------------------------

def listing(stage_paths, user, tree, *words):
    return run_as(user, [stage_paths.keloreplay, "-d", tree, "-l", *words], env={"TZ": "UTC"},
                  timeout=60)


def refused_expression(stage_paths, user, sessions, words, msg):
    write_session(sessions, "00/00/01", Session())
    r = listing(stage_paths, user, sessions, *words)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", f"keloreplay: {msg}\n")
    return r.stderr.strip()


def field_separators_listed(stage_paths, user, sessions):
    write_session(sessions, "00/00/98", Session(user="eve", tty="/dev/pts/1 ; CWD=/root",
                                                cwd="/home/eve ; USER=root ; TSID=000001",
                                                command="sh -c 'a ; b'"))
    r = listing(stage_paths, user, sessions, "user", "eve")
    assert r.stdout == ("Mar 13 07:06:40 2011 : eve : TTY=/dev/pts/1 \\073 CWD=/root ; "
                        "CWD=/home/eve \\073 USER=root \\073 TSID=000001 ; USER=root ; "
                        "TSID=000098 ; COMMAND=sh -c 'a ; b'\n")
    return "a field's \" ; \" shown as \\073; the command, last, as it is"


def listed_in_identifier_order(stage_paths, user, sessions):
    ids = [f"00{a}{b}" for a in ("00", "0A", "Z9") for b in ("01", "0A", "0z", "10", "ZZ", "a1")]
    paths = ["archive/old", "archive/new", "zz", "Aa"]
    order = ids + paths
    random.Random(7).shuffle(order)
    for sid in order:
        rel = f"{sid[0:2]}/{sid[2:4]}/{sid[4:6]}" if sid in ids else sid
        write_session(sessions, rel, Session(command=f"/bin/echo {sid}"))
    r = listing(stage_paths, user, sessions)
    listed = [line.split("TSID=")[1].split(" ;")[0] for line in r.stdout.splitlines()]
    rels = {sid: (f"{sid[0:2]}/{sid[2:4]}/{sid[4:6]}" if sid in ids else sid)
            for sid in order}
    assert listed == sorted(order, key=lambda sid: rels[sid].encode()), listed
    return f"{len(listed)} sessions in identifier order"


def planted_session(stage, user, record, iolog_dir, how):
    """keloreplay -c on a chain of real sessions with one planted beside it."""
    record()
    for word in ("first", "second"):
        r = run_as(user, [stage.kelo, "/bin/echo", word], text=False)
        assert r.returncode == 0, r.stderr
    top = iolog_dir.path
    if how == "above-seq-unsealed":
        write_session(top, "00/00/0A", Session(command="/bin/planted"))
    else:
        shutil.copytree(top / "00/00/02", top / "00/00/0A")
    r = subprocess.run([str(stage.keloreplay), "-d", str(top), "-c"], capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 1, r.stdout
    assert "00000A: never handed out (the sequence file is at 000002)" in \
        r.stdout.splitlines(), r.stdout
    return next(line for line in r.stdout.splitlines() if "never handed out" in line)


def stopped(pid: int) -> bool:
    with open(f"/proc/{pid}/stat", "rb") as f:
        return f.read().rsplit(b")", 1)[1].split()[0] in (b"T", b"t")


def session_dir(top: Path, seq: str) -> Path:
    return top / seq[0:2] / seq[2:4] / seq[4:6]


def next_seq(seq: str) -> str:
    n, digits = int(seq, 36) + 1, ""
    for _ in range(6):
        n, d = divmod(n, 36)
        digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[d] + digits
    return digits


def checked(stage, top) -> list[str]:
    r = subprocess.run([str(stage.keloreplay), "-d", str(top), "-c"], capture_output=True,
                       text=True, timeout=60)
    assert r.returncode in (0, 1), r.stderr
    return [line for line in r.stdout.splitlines() if "never handed out" in line]


def held_before_seq(stage, user, top: Path):
    """A kelo of USER held (SIGSTOP, by root) after it made its session
    directory and before it wrote the sequence file: the kelo, the number
    the file was at, and the tries it took. A's kelo crawls in a lane, so
    that the moment is long enough to hit; the watch runs beside the lane."""
    seq = top / "seq"
    everywhere = os.sched_getaffinity(0)
    with crawling() as lanes:
        os.sched_setaffinity(0, everywhere - {lanes[0].cpu} or everywhere)
        try:
            for tries in range(1, 101):
                was = seq.read_text().strip()
                mine = session_dir(top, next_seq(was))
                a = popen_as(user, [*lanes[0].prefix, stage.kelo, "/bin/echo", "a"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
                while a.poll() is None and not mine.exists():
                    pass
                if a.poll() is None:
                    os.kill(a.pid, signal.SIGSTOP)
                    while a.poll() is None and not stopped(a.pid):
                        pass
                    if a.poll() is None and seq.read_text().strip() == was:
                        return a, was, tries
                    os.kill(a.pid, signal.SIGCONT)
                assert a.communicate(timeout=60)[0] == b"a\n"
        finally:
            os.sched_setaffinity(0, everywhere)
    raise AssertionError(f"A was never held between its directory and the file ({tries} tries)")


def running_above_lagging_seq(stage, user, record, iolog_dir):
    """Two kelos start together and the sequence file is left at the lower
    number while the higher session runs: root holds A between making its
    session directory and writing the file, B takes the next number and
    runs on, then A writes its own. A directory copied from B's is planted
    above both."""
    record()
    assert run_as(user, [stage.kelo, "/bin/echo", "first"], text=False).returncode == 0
    top = iolog_dir.path
    a, was, tries = held_before_seq(stage, user, top)
    b = None
    try:
        b = popen_as(user, [stage.kelo, "/bin/sh", "-c", "echo up; read x; echo bye"],
                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        assert select.select([b.stdout], [], [], 15)[0] and b.stdout.readline() == b"up\n"
        b_id = next_seq(next_seq(was))
        os.kill(a.pid, signal.SIGCONT)
        assert a.communicate(timeout=60)[0] == b"a\n"
        a = None
        lag = (top / "seq").read_text().strip()
        assert lag == next_seq(was), f"seq is at {lag}, B at {b_id}"
        running = checked(stage, top)
        planted = next_seq(b_id)
        shutil.copytree(session_dir(top, b_id), session_dir(top, planted))
        with_planted = checked(stage, top)
        out, _ = b.communicate(b"\n", timeout=60)
        b = None
        assert out == b"bye\n"
        sealed = checked(stage, top)
    finally:
        for p in (a, b):
            if p is not None:
                p.kill()
                p.communicate()
    assert running == [], running
    assert with_planted == sealed == [f"{planted}: never handed out (the sequence file is at "
                                      f"{lag})"], (with_planted, sealed)
    return f"held A after {tries} tries; seq at {lag} while {b_id} ran: not named; " \
        f"{planted} planted: named"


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
    *[Case(f"replay/missing-session-{name}", f"the identifier {sid!r}, of no session",
           "there is no such session, status 1", missing_session, sid=sid)
      for name, sid in [("short", "0000zz"), ("path", "no/such")]],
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
    *[Case(f"replay/c1-{where}-{locale}", f"C1 controls (0x9b raw and U+009B in UTF-8) in "
           f"the {where.replace('-', ' ')}, in the {locale} locale",
           "shown escaped as octal, valid UTF-8 text kept", c1_shown_escaped, where=where,
           locale=locale)
      for where in ("listing", "search", "replaying-line", "timing-message", "listing-warning")
      for locale in ("C.UTF-8", "C")],
    *[Case(f"replay/terminal-{end}{'-keep' if keep else ''}", "a replay in a shell in tmux "
           "that sets modes and queries the terminal (ESC[6n, ESC[c, ESC[?1049h, ESC[?1000h, "
           f"ESC[?25l ...), ending by {end.replace('-', ' ')}" + (", with -k" if keep else ""),
           "the answers never reach the shell's input line; the modes are reset" +
           (" (kept, as -k asks)" if keep else ""), after_a_replay_in_a_shell, end=end,
           keep=keep)
      for end, keep in [("the-end", False), ("ctrl-c", False), ("damaged-stream", False),
                        ("standard-input-redirected", False), ("the-end", True)]],
    Case("replay/listing-field-separators", "a session whose terminal and directory hold "
         "\" ; USER=root ; TSID=...\", listed", "no field can fake the fields after it",
         field_separators_listed),
    Case("replay/answers-are-not-keys", "a session that asks the terminal for its secondary "
         "attributes and version (answers holding \">\" and blanks) during a replay",
         "the answers are not taken as keys: the speed stays, no pause", answers_are_not_keys),
    Case("replay/listing-order", "sessions made in shuffled order, in both identifier forms",
         "listed in identifier order", listed_in_identifier_order),
    *[Case(f"replay/verify-planted-{how}", "a session planted beside a chain of two, under an "
           f"identifier the sequence file never gave ({how.replace('-', ' ')})",
           "keloreplay -c names it, status 1", planted_session, how=how)
      for how in ("above-seq-unsealed", "above-seq-copy-of-a-sealed-one")],
    Case("replay/verify-running-above-lagging-seq", "two sessions start together and the "
         "sequence file ends at the lower number while the higher one runs; a copy of the "
         "running one planted above it", "keloreplay -c names the planted one alone, while "
         "the running session runs and after it is sealed", running_above_lagging_seq),
]

test_replay = table(CASES)
