"""Sessions recorded for real, through the installed kelo and the keloers I/O
plugin, exported with keloreplay -e and checked against the asciicast v2
documentation: an interactive shell in tmux (a character the command
writes in two halves, bytes that are not UTF-8, escape sequences, a
password typed with echo off), a session that logged only output, and a
large one on pipes. The events must reassemble to exactly what was
recorded, decoded as UTF-8 with U+FFFD for what is not.
"""

from __future__ import annotations

import re
import subprocess

import pytest

from kelotest.asciicast import assert_same_events, expected_events, read_cast, timing_records
from kelotest.run import run_as

PASSWORD = "Tr0ub4dor-and-3"
PROMPT = re.compile(r"#$", re.M)
TTYIN, TTYOUT = 3, 4


def export(stage, iolog_dir, *args) -> bytes:
    """keloreplay -e - as root (the logs are root's alone); the recording."""
    r = subprocess.run([str(stage.keloreplay), "-d", str(iolog_dir.path), *args, "-e", "-",
                        "000001"], capture_output=True, stdin=subprocess.DEVNULL, timeout=60)
    assert (r.returncode, r.stderr) == (0, b"")
    return r.stdout


def streams(rec) -> dict[int, bytes]:
    return {i: rec.stream(n) for i, n in enumerate(("stdin", "stdout", "stderr", "ttyin",
                                                     "ttyout"))}


def check_header(header, rec, width=80, height=24):
    first, _, cmd, *_ = rec.log_lines()
    assert header == {"version": 2, "width": width, "height": height,
                      "timestamp": int(first.split(":")[0]), "command": cmd}


def ttyout_chunks(rec) -> list[bytes]:
    data, at, out = rec.stream("ttyout"), 0, []
    for index, _, count in timing_records(rec.stream("timing")):
        if index == TTYOUT:
            out.append(data[at:at + count])
            at += count
    return out


def shell(keloers, user, tmux, stage, defaults: str):
    keloers.write(f"Defaults {defaults}\n{user.name} ALL = (root) NOPASSWD: /bin/bash\n")
    keloers.alone()
    t = tmux(user, [str(stage.kelo), "/bin/bash", "--norc", "--noprofile"], width=80, height=24)
    t.wait_for(PROMPT)
    return t


def test_an_interactive_session(keloers, user, tmux, stage, iolog_dir):
    t = shell(keloers, user, tmux, stage, "log_input, log_output")
    # the euro sign's last byte comes half a second after the first two
    t.type_line(r"printf '\xe2\x82'; sleep 0.5; printf '\xac split-%s\n' $((6*7))")
    t.wait_for("split-42")
    t.type_line(r"printf 'bad \xff\xfe \xc3(\n\e[1;31mred\e[0m\a\n'; echo shown-$((2*3))")
    t.wait_for("shown-6")
    t.type_line('read -s -p "Secret: " pw')
    t.wait_for("Secret: ")
    t.type_line(PASSWORD)
    t.type_line('echo; echo "length ${#pw}"')
    t.wait_for("length 15")
    t.type_line("exit")
    assert t.exit_status() == 0

    rec = iolog_dir.only()
    assert any(c.endswith(b"\xe2\x82") for c in ttyout_chunks(rec)), "the recording splits it"
    assert any(index == 5 for index, _, _ in timing_records(rec.stream("timing")))

    data = export(stage, iolog_dir)
    header, events = read_cast(data)
    check_header(header, rec)
    assert_same_events(events, expected_events(streams(rec), rec.stream("timing")))
    out = "".join(e.data for e in events if e.code == "o")
    assert out == rec.stream("ttyout").decode("utf-8", errors="replace")
    typed = "".join(e.data for e in events if e.code == "i")
    assert typed == rec.stream("ttyin").decode("utf-8", errors="replace")
    assert "exit\r" in typed and PASSWORD not in data.decode()
    assert any(e.data.startswith("€ split-42") for e in events)
    assert "bad \ufffd\ufffd \ufffd(" in out and "\x1b[1;31mred\x1b[0m\x07" in out
    total = sum(delay for _, delay, _ in timing_records(rec.stream("timing"))) / 1e9
    assert abs(events[-1].time - total) < 0.01

    header, resized = read_cast(export(stage, iolog_dir, "-g", "100x30"))
    check_header(header, rec, 100, 30)
    assert resized == events


def test_a_session_that_logged_only_output(keloers, user, tmux, stage, iolog_dir):
    t = shell(keloers, user, tmux, stage, "log_output")
    t.type_line("echo only-$((3*5))")
    t.wait_for("only-15")
    t.type_line("exit")
    assert t.exit_status() == 0
    rec = iolog_dir.only()
    assert rec.stream("ttyin") == b""
    header, events = read_cast(export(stage, iolog_dir))
    check_header(header, rec)
    assert {e.code for e in events} == {"o"}
    assert "".join(e.data for e in events) == rec.stream("ttyout").decode("utf-8", "replace")


@pytest.mark.parametrize("compress", [False, True], ids=["plain", "gzip"])
def test_a_large_session_on_pipes(stage, user, record, iolog_dir, compress):
    record(input=True, compress=compress)
    r = run_as(user, [stage.kelo, "/bin/sh", "-c",
                      "cat >/dev/null; head -c 4000000 /dev/urandom; printf 'end \\342\\202' >&2"],
               input=b"piped, not typed", text=False, timeout=120)
    assert r.returncode == 0, r.stderr
    rec = iolog_dir.only()
    assert len(rec.stream("stdout")) == 4000000 and rec.stream("stdin") == b"piped, not typed"

    _, events = read_cast(export(stage, iolog_dir))
    assert {e.code for e in events} == {"o"}  # standard input was not typed
    assert_same_events(events, expected_events(streams(rec), rec.stream("timing")))
    assert events[-1].data == "\ufffd"  # the stream ended inside a character
    for words, name in (("stdout", "stdout"), ("stderr", "stderr")):
        _, events = read_cast(export(stage, iolog_dir, "-f", words))
        assert "".join(e.data for e in events) == rec.stream(name).decode("utf-8", "replace")
