"""Decisions and sessions as structured events: the keloers plugins with
"log_format" json (or both) hand each decision, and each recorded
session's start, streams and end, to a real rsyslogd over its stream
socket, one record per event whatever the caller's bytes, and refuse what
they cannot hand over.
"""

from __future__ import annotations

import os
import secrets
import socket
import subprocess

import pytest

from kelotest.eventd import EventDaemon, byte_list, field

HOST = socket.gethostname()


@pytest.fixture
def eventd():
    d = EventDaemon()
    try:
        d.start()
        yield d
    finally:
        d.cleanup()


@pytest.fixture
def caller(users):
    return users.create()


def policy(caller, eventd, extra: str = "", fmt: str = "json") -> str:
    return (f"Defaults log_format={fmt}, log_socket={eventd.socket}{extra}\n"
            f"{caller.name} ALL = (root) NOPASSWD: /bin/true, /bin/echo, /bin/cat\n"
            f"{caller.name} ALL = (root) !/bin/echo no *\n")


def decisions(eventd, tag: bytes, count: int = 1, timeout: float = 15) -> list[dict]:
    return eventd.wait(lambda e: e.get("type") == "decision" and
                       any(tag in a for a in byte_list(e, "args") or []), count, timeout)


def test_every_decision_is_one_event_with_named_fields(stage, keloers, run_as, caller, eventd):
    keloers.write(policy(caller, eventd))
    keloers.alone()
    yes, no, none = (secrets.token_hex(6) for _ in range(3))
    assert run_as(caller, [stage.kelo, "-n", "/bin/echo", yes]).returncode == 0
    assert run_as(caller, [stage.kelo, "-n", "/bin/echo", "no", no]).returncode == 1
    assert run_as(caller, [stage.kelo, "-n", "/usr/bin/printf", none]).returncode == 1

    [allowed] = decisions(eventd, yes.encode())
    assert allowed["kelo"] == 1 and allowed["allowed"] is True
    assert field(allowed, "host") == HOST.encode()
    assert field(allowed, "user") == caller.name.encode() and allowed["uid"] == caller.uid
    assert field(allowed, "tty") == b"unknown" and field(allowed, "cwd") == str(caller.home).encode()
    assert field(allowed, "runas_user") == b"root"
    assert field(allowed, "command") == b"/bin/echo" and byte_list(allowed, "args") == [yes.encode()]
    assert field(allowed, "rule") == f"{stage.keloers_path}:2".encode()
    assert len(allowed["id"]) == 36 and allowed["time"] > 0

    [negated] = decisions(eventd, no.encode())
    assert negated["allowed"] is False and field(negated, "reason") == b"command not allowed"
    assert field(negated, "why") == f"negated entry (root) !/bin/echo no * at " \
                                    f"{stage.keloers_path}:3".encode()
    [nothing] = decisions(eventd, none.encode())
    assert field(nothing, "why") == b"no rule matched"
    assert len({allowed["id"], negated["id"], nothing["id"]}) == 3


HOSTILE = [
    b"line\nbreak", b'quo"te\\back', b"\x1b[2J\x1b]0;title\x07", b"\x7f\xc2\x9b31m",
    b"caf\xe9 \xff\xfe", b"\xed\xa0\x80", b";COMMAND=/bin/sh", b"\xe2\x80\xa8",
]


def test_hostile_arguments_arrive_intact_in_one_record(stage, keloers, run_as, caller, eventd):
    keloers.write(policy(caller, eventd))
    keloers.alone()
    tag = secrets.token_hex(6).encode()
    # A megabyte of arguments: each at most what the kernel lets one argument be.
    big = [bytes([0x41 + i]) * (128 * 1024 - 1) for i in range(8)]
    args = [tag, *HOSTILE, *big]
    r = run_as(caller, [stage.kelo, "-n", "/bin/true", *map(os.fsdecode, args)], text=False)
    assert r.returncode == 0, r.stderr
    [ev] = decisions(eventd, tag)
    assert byte_list(ev, "args") == args
    # One record, nothing cut into pieces, and nothing of the arguments outside it.
    lines = eventd.log.read_bytes().splitlines()
    assert len(decisions(eventd, tag, 2, timeout=0.5)) == 1
    assert len(lines) == len(eventd.events())


def test_both_formats_send_the_line_and_the_event(stage, keloers, run_as, caller, eventd, syslogd):
    keloers.write(policy(caller, eventd, fmt="both"))
    keloers.alone()
    tag = secrets.token_hex(6)
    assert run_as(caller, [stage.kelo, "-n", "/bin/true", tag]).returncode == 0
    assert decisions(eventd, tag.encode())
    [line] = syslogd.wait_for(tag)
    assert f"COMMAND=/bin/true {tag} ; RULE=" in line


def test_a_decision_that_cannot_be_handed_over_refuses(stage, keloers, run_as, caller, eventd,
                                                        syslogd, shared_tmp):
    logfile = shared_tmp / "kelo.log"
    keloers.write(policy(caller, eventd, extra=f", logfile={logfile}"))
    keloers.alone()
    eventd.stop()
    tag = secrets.token_hex(6)
    r = run_as(caller, [stage.kelo, "-n", "/bin/echo", tag])
    assert r.returncode == 1 and tag not in r.stdout
    assert f"unable to log the decision: {eventd.socket}: " in r.stderr
    # Not silent: the text line says so, in syslog and in the log file, whatever log_format says.
    [line] = syslogd.wait_for(tag)
    assert "unable to log the decision" in line and f"COMMAND=/bin/echo {tag}" in line
    assert "unable to log the decision" in logfile.read_text()


def test_a_socket_that_is_not_roots_gets_nothing(stage, keloers, run_as, caller, shared_tmp,
                                                 eventd):
    sock = shared_tmp / "planted.sock"
    # The caller's own listener, where the policy's socket would be.
    listener = subprocess.Popen(
        ["python3", "-c", "import socket,sys,time\ns=socket.socket(socket.AF_UNIX)\n"
         f"s.bind({str(sock)!r}); s.listen(5); print('ready', flush=True)\n"
         "c,_=s.accept(); data=c.recv(1<<20); print('GOT', len(data), flush=True)\n"
         "time.sleep(30)"],
        user=caller.uid, group=caller.gid, stdout=subprocess.PIPE, text=True)
    os.chmod(shared_tmp, 0o777)
    try:
        assert listener.stdout.readline().strip() == "ready"
        keloers.write(f"Defaults log_format=json, log_socket={sock}\n"
                      f"{caller.name} ALL = (root) NOPASSWD: /bin/true\n")
        keloers.alone()
        r = run_as(caller, [stage.kelo, "-n", "/bin/true"])
        assert r.returncode == 1
        assert "the socket's listener is not root's" in r.stderr
    finally:
        listener.kill()
        out, _ = listener.communicate()
        os.chmod(shared_tmp, 0o755)
    # It may see the connection; it never sees a byte of the event.
    assert "GOT" not in out or "GOT 0\n" in out


def chunks_of(eventd, session: str) -> list[dict]:
    return sorted((e for e in eventd.events()
                   if e.get("type") == "chunk" and e.get("session") == session),
                  key=lambda e: e["seq"])


def test_a_session_goes_out_as_start_chunks_and_end(stage, keloers, run_as, caller, eventd,
                                                    iolog_dir):
    import base64
    keloers.write(policy(caller, eventd, extra=f", log_output, log_stream, "
                                                f"iolog_dir={iolog_dir.path}"))
    keloers.alone()
    tag = secrets.token_hex(6)
    payload = "".join(f"{tag} line {i} \x1b[1m\xc3\xa9\n" for i in range(4000))
    r = run_as(caller, [stage.kelo, "-n", "/bin/cat"], input=payload)
    assert r.returncode == 0
    [start] = eventd.wait(lambda e: e.get("type") == "session_start")
    [end] = eventd.wait(lambda e: e.get("type") == "session_end")
    assert start["session"] == end["session"] and start["seq"] == 0
    assert field(start, "id") == b"000001" and field(start, "command") == b"/bin/cat"
    assert field(start, "dir") == str(iolog_dir.path).encode()
    rec = iolog_dir.only()
    chunks = chunks_of(eventd, start["session"])
    assert [c["seq"] for c in chunks] == list(range(1, len(chunks) + 1))
    assert end["seq"] == len(chunks) + 1 and end["chunks"] == len(chunks)
    assert end["exit"] == 0 and end["sealed"] is True
    # The chunks carry the local streams byte for byte, and the local timing record for record.
    streams: dict[int, bytes] = {}
    timing = []
    for c in chunks:
        data = base64.b64decode(c["data64"])
        at = 0
        for index, delay, count in c["t"]:
            streams[index] = streams.get(index, b"") + data[at:at + count]
            at += count
            timing.append((index, delay, count))
        assert at == len(data) and len(data) <= 48 * 1024
    assert streams.get(1, b"") == rec.stream("stdout") == payload.encode()
    assert sum(n for i, _, n in timing if i == 1) == len(payload.encode())
    assert end["bytes"][1] == len(payload.encode())
    seal_line = rec.log_lines()[-1]
    assert seal_line.startswith("seal ") and seal_line.endswith(f"sha256={end['seal']}")


def test_the_end_says_how_the_command_ended(stage, keloers, run_as, caller, eventd, iolog_dir):
    keloers.write(f"Defaults log_format=json, log_socket={eventd.socket}, log_output, "
                  f"iolog_dir={iolog_dir.path}\n"
                  f"{caller.name} ALL = (root) NOPASSWD: /bin/sh\n")
    keloers.alone()
    run_as(caller, [stage.kelo, "-n", "/bin/sh", "-c", "exit 7"])
    run_as(caller, [stage.kelo, "-n", "/bin/sh", "-c", "kill -TERM $$"])
    ends = eventd.wait(lambda e: e.get("type") == "session_end", 2)
    assert sorted((e.get("exit", -1), e.get("signal", -1)) for e in ends) == [(-1, 15), (7, -1)]
    # Without log_stream no chunk goes out; the start and the end do.
    assert not [e for e in eventd.events() if e.get("type") == "chunk"]
    assert all(e["chunks"] == 0 and e["seq"] == 1 for e in ends)


PASSWORD = "Tr0ub4dor-and-3"


def test_input_withheld_from_the_log_is_withheld_from_the_events(stage, keloers, user, tmux,
                                                                 eventd, iolog_dir):
    import base64
    import re
    keloers.write(f"Defaults log_format=json, log_socket={eventd.socket}, log_input, log_output, "
                  f"log_stream, iolog_dir={iolog_dir.path}\n"
                  f"{user.name} ALL = (root) NOPASSWD: /bin/bash\n")
    keloers.alone()
    t = tmux(user, [str(stage.kelo), "/bin/bash", "--norc", "--noprofile"], width=80, height=24)
    prompt = re.compile(r"#$", re.M)
    t.wait_for(prompt)
    t.type_line("echo typed-$((6*7))")
    t.wait_for("typed-42")
    t.type_line('read -s -p "Secret: " pw')
    t.wait_for("Secret: ")
    t.type_line(PASSWORD)
    t.type_line('echo; echo "length ${#pw}"')
    t.wait_for("length 15")
    t.type_line("exit")
    assert t.exit_status() == 0
    [start] = eventd.wait(lambda e: e.get("type") == "session_start")
    [end] = eventd.wait(lambda e: e.get("type") == "session_end")
    chunks = chunks_of(eventd, start["session"])
    assert len(chunks) == end["chunks"] > 0
    sent = b"".join(base64.b64decode(c["data64"]) for c in chunks)
    records = [r for c in chunks for r in c["t"]]
    # What was typed before goes along; the secret does not, and its gap is marked.
    typed = b"".join(base64.b64decode(c["data64"])[sum(n for _, _, n in c["t"][:k]):][:n]
                     for c in chunks for k, (i, _, n) in enumerate(c["t"]) if i == 3)
    assert b"echo typed-$((6*7))" in typed
    assert PASSWORD.encode() not in sent and PASSWORD.encode() not in typed
    assert any(i == 5 and n == 0 for i, _, n in records)
    assert end["bytes"][3] == len(iolog_dir.only().stream("ttyin"))
