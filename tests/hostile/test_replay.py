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

import fcntl
import gzip
import os
import random
import re
import select
import shlex
import shutil
import signal
import stat
import subprocess
import termios
import threading
import time
import tty
import zlib
from pathlib import Path

from kelotest.replay_tty import replay_in_tmux  # noqa: F401
from kelotest.run import clean_env, popen_as, run_as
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


def shell_in_tmux(tmux, user):
    t = tmux(user, ["env", f"PS1={PROMPT}", "HISTFILE=/dev/null", "LANG=C", "bash", "--norc",
                    "--noprofile", "-i"], width=120)
    t.wait_for(re.compile(r"^P1\$$", re.M))  # a captured screen has no trailing blanks
    return t


def replay_command(stage_paths, sessions, sid, keep=False):
    return (f"{shlex.quote(str(stage_paths.keloreplay))}{' -k' if keep else ''} -d "
            f"{shlex.quote(str(sessions))} {sid}")


def typed_line_runs(t, prompt):
    """After the prompt PROMPT, a command typed runs as typed; its screen."""
    t.type_line("printf 'typed\\t%s\\n' $?")
    screen = t.wait_for(re.compile(r"^typed", re.M))
    lines = screen.splitlines()
    at = next(i for i, line in enumerate(lines) if line.startswith("typed"))
    assert lines[at - 1] == f"{prompt} printf 'typed\\t%s\\n' $?", screen
    return lines[at]


# A title, colours and tab stops a session leaves set, then modes.
LOOKS = b"\x1b]2;PWNED\x07\x1b]4;0;#000000\x07\x1b]10;black\x07\x1b]11;black\x07\x1b[3g" + SETS


def open_at_the_end(tmux, user, stage_paths, sessions, tail):
    """A session that changes the terminal's looks and modes and ends inside
    a string the terminal is still reading: the resets that follow must
    not become the string's text."""
    write_session(sessions, "00/00/33", Session(chunks=[Chunk(TTYOUT, 0.0, LOOKS + tail)]))
    t = shell_in_tmux(tmux, user)
    title = t.tmux("display-message", "-p", "-t", "test", "#{pane_title}").stdout
    t.type_line(replay_command(stage_paths, sessions, "000033"))
    t.wait_for(re.compile(r"^P2\$$", re.M))
    modes = pane_modes(t)
    after = t.tmux("display-message", "-p", "-t", "test", "#{pane_title}").stdout
    # the tab stops are back every eight columns: "typed", a tab, the status at column 9
    assert typed_line_runs(t, "P2$") == "typed   0"
    assert modes == RESET, modes
    assert after == title, (title, after)
    return f"modes reset, title {after.strip()!r} back, tab stops every 8 columns"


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
    t = shell_in_tmux(tmux, user)
    t.type_line(replay_command(stage_paths, sessions, "000031", keep) + redirect)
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


def on_a_slow_terminal(user, stage_paths, sessions, stdin):
    """keloreplay on a pseudo-terminal this test plays, as a terminal under
    load would: it answers every query in order, each STEP seconds after
    the one before. The session's own status request is answered before
    keloreplay's, which alone says that every answer is in. Once the
    terminal has answered all it was asked, nothing may be left unread."""
    step = 0.15
    chunks = [Chunk(TTYOUT, 0.0, b"replayed\r\n\x1b[6n\x1b[5n\x1b[c")]
    write_session(sessions, "00/00/32", Session(chunks=chunks))
    master, slave = os.openpty()
    os.fchown(slave, user.uid, -1)
    keep_open = os.dup(slave)

    def controlling_terminal():
        os.setsid()
        fcntl.ioctl(1, termios.TIOCSCTTY, 0)
    proc = popen_as(user, [stage_paths.keloreplay, "-d", sessions, "000032"],
                    preexec=controlling_terminal,
                    stdin=slave if stdin == "the-terminal" else subprocess.DEVNULL,
                    stdout=slave, stderr=subprocess.PIPE)
    os.close(slave)
    answers = {b"\x1b[6n": b"\x1b[2;1R", b"\x1b[5n": b"\x1b[0n", b"\x1b[c": b"\x1b[?1;2c"}
    pattern = re.compile(b"|".join(re.escape(q) for q in answers))
    seen, due, asked = b"", [], 0
    deadline = time.monotonic() + 30
    while (proc.poll() is None or due) and time.monotonic() < deadline:
        wait = max(0.0, min([t for t, _ in due], default=time.monotonic() + 0.05) -
                   time.monotonic())
        if select.select([master], [], [], wait)[0]:
            try:
                seen += os.read(master, 4096)
            except OSError:
                pass
            for m in list(pattern.finditer(seen))[asked:]:
                last = max([t for t, _ in due], default=time.monotonic())
                due.append((max(last, time.monotonic()) + step, answers[m.group()]))
                asked += 1
        now = time.monotonic()
        for t, answer in [d for d in due if d[0] <= now]:
            os.write(master, answer)
            due.remove((t, answer))
    assert proc.wait(timeout=10) == 0, proc.stderr.read()
    tty.setraw(keep_open, termios.TCSANOW)  # the default would discard what is left
    os.set_blocking(keep_open, False)
    try:
        left = os.read(keep_open, 4096)
    except BlockingIOError:
        left = b""
    os.close(keep_open)
    os.close(master)
    assert left == b"", left
    assert b"replayed" in seen
    return f"{asked} queries answered {step} s apart; nothing left unread"


def export_into_a_planted_file(stage_paths, users, sessions, shared_tmp, how):
    """Root exports a session to a name in a directory everyone may write to
    (like /tmp), where another user may have made that name first."""
    secret = b"root's secret output\r\n"
    write_session(sessions, "00/00/34", Session(chunks=[Chunk(TTYOUT, 0.0, secret)]))
    public = shared_tmp / "public"
    public.mkdir()
    os.chmod(public, 0o1777)
    trudy = users.create()
    target = public / "x.cast"
    owner, mode, refused = {"hers-0666": (trudy, 0o666, "it belongs to another user"),
                            "hers-0600": (trudy, 0o600, "it belongs to another user"),
                            "roots-0666": (None, 0o666, "others may write to it"),
                            "roots-group-writable": (None, 0o620, "others may write to it"),
                            "roots-0600": (None, 0o600, None),
                            "none": (None, None, None)}[how]
    if mode is not None:
        target.write_bytes(b"")
        os.chmod(target, mode)
        if owner is not None:
            os.chown(target, owner.uid, owner.gid)
    r = run_as(None, [stage_paths.keloreplay, "-d", sessions, "-e", target, "000034"],
               text=False)
    if refused is not None:
        assert r.returncode == 1, r.stderr
        assert r.stderr == f"keloreplay: unable to create {target}: {refused}\n".encode()
        assert target.read_bytes() == b""
        return f"refused: {refused}"
    assert r.returncode == 0, r.stderr
    st = target.stat()
    assert (st.st_uid, stat.S_IMODE(st.st_mode)) == (0, 0o600 if how == "none" else mode)
    assert b"root's secret output" in target.read_bytes()
    return f"written, root's, mode {stat.S_IMODE(st.st_mode):o}"


def export_through_a_hard_link(stage_paths, sessions, shared_tmp):
    """A second name of a file of root's is no file of the export's."""
    write_session(sessions, "00/00/35", Session())
    other = shared_tmp / "roots-file"
    other.write_bytes(b"keep me")
    os.chmod(other, 0o600)
    target = shared_tmp / "x.cast"
    os.link(other, target)
    r = run_as(None, [stage_paths.keloreplay, "-d", sessions, "-e", target, "000035"],
               text=False)
    assert (r.returncode, r.stderr) == (
        1, f"keloreplay: unable to create {target}: it has other names\n".encode())
    assert other.read_bytes() == b"keep me"
    return "refused: it has other names"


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
                                                command="/usr/bin/printf %s\\n harmless ; "
                                                        "TSID=000001 ; COMMAND=/usr/bin/echo hi"))
    r = listing(stage_paths, user, sessions, "user", "eve")
    assert r.stdout == ("Mar 13 07:06:40 2011 : eve : TTY=/dev/pts/1 \\073 CWD=/root ; "
                        "CWD=/home/eve \\073 USER=root \\073 TSID=000001 ; USER=root ; "
                        "TSID=000098 ; COMMAND=/usr/bin/printf %s\\n harmless \\073 "
                        "TSID=000001 \\073 COMMAND=/usr/bin/echo hi\n"), r.stdout
    return "a field's \" ; \" shown as \\073, the command's, last, too"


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


def traced_child(tracer: subprocess.Popen) -> int:
    """The pid of the one program TRACER (strace) started."""
    children = Path(f"/proc/{tracer.pid}/task/{tracer.pid}/children")
    deadline = time.monotonic() + 30
    while tracer.poll() is None and time.monotonic() < deadline:
        pids = children.read_text().split()
        if pids:
            return int(pids[0])
        time.sleep(0.001)
    raise AssertionError(f"strace started nothing: {tracer.poll()}")


def held_before_seq(stage, user, top: Path):
    """A kelo of USER held (SIGSTOP, by root) after it made its session
    directory and before it wrote the sequence file: the kelo (under its
    strace), the number the file was at, and the tries it took. strace
    slows each directory A makes by a tenth of a second, which makes the
    moment after the last one wide enough to hit whatever the load."""
    seq = top / "seq"
    for tries in range(1, 21):
        was = seq.read_text().strip()
        mine = session_dir(top, next_seq(was))
        a = subprocess.Popen(["strace", "-qq", "-o", "/dev/null", "-u", user.name,
                              "-e", "trace=mkdir,mkdirat",
                              "-e", "inject=mkdir,mkdirat:delay_exit=100000",
                              "--", str(stage.kelo), "/bin/echo", "a"],
                             env=clean_env(user), cwd=str(user.home),
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        kelo = traced_child(a)
        while a.poll() is None and not mine.exists():
            time.sleep(0.001)
        try:
            if a.poll() is None:
                os.kill(kelo, signal.SIGSTOP)
                while a.poll() is None and not stopped(kelo):
                    time.sleep(0.001)
                if a.poll() is None and seq.read_text().strip() == was:
                    a.kelo = kelo
                    return a, was, tries
                os.kill(kelo, signal.SIGCONT)
        except (ProcessLookupError, FileNotFoundError):
            pass  # A ended first: another try
        assert a.communicate(timeout=60)[0] == b"a\n"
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
        os.kill(a.kelo, signal.SIGCONT)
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
        if a is not None:
            os.kill(a.kelo, signal.SIGKILL)
        for p in (a, b):
            if p is not None:
                p.kill()
                p.communicate()
    assert running == [], running
    assert with_planted == sealed == [f"{planted}: never handed out (the sequence file is at "
                                      f"{lag})"], (with_planted, sealed)
    return f"held A after {tries} tries; seq at {lag} while {b_id} ran: not named; " \
        f"{planted} planted: named"


def verify_while_sealing(stage, user, record, iolog_dir):
    """keloreplay -c run again and again while a caller's commands are
    recorded and sealed one after another: a session sealed while the
    verifier reads the directory is no finding."""
    record()
    # enough sessions that a walk over them takes a while
    for _ in range(100):
        assert run_as(user, [stage.kelo, "/bin/echo", "before"], text=False).returncode == 0
    top = iolog_dir.path
    stop = threading.Event()
    sealed, runs, problems = [], [], []

    def writer():
        while not stop.is_set():
            r = run_as(user, [stage.kelo, "/bin/echo", "x"], text=False)
            sealed.append(r.returncode)

    def verifier():
        while not stop.is_set():
            r = subprocess.run([str(stage.keloreplay), "-d", str(top), "-c"],
                               capture_output=True, text=True, timeout=60)
            runs.append(r.returncode)
            said = [line for line in r.stdout.splitlines()[:-1] if ": not sealed (" not in line]
            if r.returncode != 0 or said:
                problems.append(f"status {r.returncode}: {said}")
    threads = [threading.Thread(target=writer)] + [threading.Thread(target=verifier)
                                                   for _ in range(4)]
    for t in threads:
        t.start()
    try:
        deadline = time.monotonic() + 120
        while len(sealed) < 100 and not problems and time.monotonic() < deadline:
            time.sleep(0.05)
    finally:
        stop.set()
        for t in threads:
            t.join()
    runs = len(runs)
    assert set(sealed) == {0}, sealed
    assert problems == [], problems[:3]
    # the chain is whole once the writer is done
    r = subprocess.run([str(stage.keloreplay), "-d", str(top), "-c"], capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 0 and r.stdout.splitlines()[-1].endswith(" 0 problems"), r.stdout
    return f"{runs} verifications during {len(sealed)} sealed sessions: no finding"


def control_characters_listed(stage_paths, user, sessions):
    write_session(sessions, "00/00/99", Session(user="eve", tty="\x1b[2J",
                                                command="echo \x1b]0;x\x07"))
    r = listing(stage_paths, user, sessions, "user", "eve")
    assert r.stdout == ("Mar 13 07:06:40 2011 : eve : TTY=\\033[2J ; CWD=/home/alice ; "
                        "USER=root ; TSID=000099 ; COMMAND=echo \\033]0\\073x\\007\n")
    return "TTY and COMMAND shown with \\033, \\007 and, in a field, \\073"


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
    *[Case(f"replay/open-at-the-end-{name}", "a session that sets a title, colours, tab "
           f"stops and modes and ends inside {what} ({tail!r}), replayed in a shell in tmux",
           "the string is ended; modes, title and tab stops are back; the shell reads "
           "what is typed", open_at_the_end, tail=tail)
      for name, what, tail in [
          ("dcs-status-request", "a status string request", b"\x1bP$q"),
          ("dcs-termcap-request", "a termcap request", b"\x1bP+q"),
          ("dcs-sixel", "sixel graphics", b"\x1bPq"),
          ("dcs-user-keys", "a user-defined keys string", b"\x1bP0;1|"),
          ("dcs-passthrough", "a tmux pass-through", b"\x1bPtmux;x"),
          ("dcs-escape", "a DCS just after an ESC of its text", b"\x1bPtmux;\x1b"),
          ("osc-title", "a title", b"\x1b]0;x"),
          ("apc", "an application program command", b"\x1b_x"),
          ("csi", "a control sequence", b"\x1b[?1"),
      ]],
    Case("replay/titles-pushed-by-the-session", "a session that sets a title, pushes it on the "
         "terminal's title stack, sets and pushes another, replayed in a shell in tmux",
         "the title before the replay is back; modes and tab stops too", open_at_the_end,
         tail=b"\x1b]2;EVILTITLE\x07\x1b[22;0t\x1b]2;other\x07\x1b[22;2t\x1b]2;third\x07"),
    *[Case(f"replay/slow-terminal-stdin-{stdin}", "a session that asks the cursor position, "
           "the status and the device attributes, replayed on a terminal that answers each "
           f"query late, standard input {stdin.replace('-', ' ')}",
           "keloreplay waits for the answer to its own status request, after the session's: "
           "nothing is left for the shell", on_a_slow_terminal, stdin=stdin)
      for stdin in ("the-terminal", "dev-null")],
    *[Case(f"replay/export-into-{how}", "root exports a session with -e to a name in a "
           f"directory all may write to, where {what}",
           "refused unless the file is new or root's alone; then written, mode 0600 when new",
           export_into_a_planted_file, how=how)
      for how, what in [("hers-0666", "another user made the file, mode 0666"),
                        ("hers-0600", "another user made the file, mode 0600"),
                        ("roots-0666", "a file of root's is writable by all"),
                        ("roots-group-writable", "a file of root's is writable by its group"),
                        ("roots-0600", "a file of root's alone is"),
                        ("none", "nothing is")]],
    Case("replay/export-through-a-hard-link", "root exports a session with -e to a second "
         "name of another file of root's", "refused; the other file kept",
         export_through_a_hard_link),
    Case("replay/listing-field-separators", "a session whose terminal, directory and command "
         "hold \" ; USER=root ; TSID=...\", listed", "no field can fake the fields after it",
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
    Case("replay/verify-while-sealing", "keloreplay -c, again and again, while a caller's "
         "commands are recorded and sealed one after another",
         "no good session is flagged, whatever moment it is sealed at", verify_while_sealing),
]

test_replay = table(CASES)
