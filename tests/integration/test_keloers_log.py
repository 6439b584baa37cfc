"""Every decision of the keloers policy is recorded: in a real syslog daemon,
in "logfile", and by mail through a mailer program the test installs. Other
test runs may log at the same time, so each test finds its lines by a
marker of its own.
"""

from __future__ import annotations

import re
import secrets
import socket
import time
from pathlib import Path

import pytest

from kelotest.keloers import shared_file

HOST = socket.gethostname()


def marker() -> str:
    return "ktmark" + secrets.token_hex(6)


@pytest.fixture
def caller(users):
    return users.create()


def test_syslog_lines_for_allowed_and_refused(stage, keloers, run_as, caller, syslogd):
    keloers.write(f"{caller.name} ALL = (root) NOPASSWD: /bin/echo\n"
                  f"{caller.name} ALL = (root) !/bin/echo no *\n")
    keloers.alone()
    path = stage.keloers_path
    yes, no, none = marker(), marker(), marker()
    assert run_as(caller, [stage.kelo, "-n", "/bin/echo", yes]).returncode == 0
    assert run_as(caller, [stage.kelo, "-n", "/bin/echo", "no", no]).returncode == 1
    assert run_as(caller, [stage.kelo, "-n", "/usr/bin/printf", none]).returncode == 1

    [allowed] = syslogd.wait_for(yes)
    assert f"kelo: {caller.name} : TTY=unknown ; PWD={caller.home} ; USER=root ; " \
           f"COMMAND=/bin/echo {yes} ; RULE={path}:1" in allowed
    [negated] = syslogd.wait_for(no)
    assert f"kelo: {caller.name} : command not allowed ; TTY=unknown ; PWD={caller.home} ; " \
           f"USER=root ; COMMAND=/bin/echo no {no} ; " \
           f"WHY=negated entry (root) !/bin/echo no * at {path}:2" in negated
    [nothing] = syslogd.wait_for(none)
    assert f"COMMAND=/usr/bin/printf {none} ; WHY=no rule matched" in nothing


def test_syslog_facility_priorities_and_off(stage, keloers, run_as, caller, syslogd):
    keloers.write("Defaults syslog=local3, syslog_goodpri=info, syslog_badpri=err\n"
                  "Defaults!/usr/bin/printf !syslog\n"
                  f"{caller.name} ALL = (root) NOPASSWD: /bin/echo, /usr/bin/printf\n")
    keloers.alone()
    quiet, good, bad = marker(), marker(), marker()
    run_as(caller, [stage.kelo, "-n", "/usr/bin/printf", quiet])
    run_as(caller, [stage.kelo, "-n", "/bin/echo", good])
    run_as(caller, [stage.kelo, "-n", "/bin/cat", bad])
    assert syslogd.wait_for(good) and syslogd.wait_for(bad)
    assert syslogd.lines(quiet) == []
    if syslogd.own:
        assert syslogd.wait_for(good)[0].startswith("local3.info ")
        assert syslogd.wait_for(bad)[0].startswith("local3.err ")


def test_a_bad_policy_is_logged(stage, keloers, run_as, caller, syslogd):
    keloers.write("this is not a rule (\n")
    keloers.alone()
    tag = marker()
    r = run_as(caller, [stage.kelo, "-n", "/bin/echo", tag], cwd="/tmp")
    assert r.returncode == 1
    # The caller's name is this test's own marker: other runs log the same error.
    [line] = syslogd.wait_for(f"kelo: {caller.name} : parse error")
    assert f"parse error in {stage.keloers_path} near line 1 ; TTY=unknown ; PWD=/tmp" in line


def test_logfile_with_year_host_and_wrapping(stage, keloers, run_as, caller, shared_tmp):
    logfile = shared_tmp / "kelo.log"
    keloers.write(f"Defaults logfile={logfile}, log_year, log_host, loglinelen=60\n"
                  f"{caller.name} ALL = (root) NOPASSWD: /bin/echo\n")
    keloers.alone()
    tag = marker()
    assert run_as(caller, [stage.kelo, "-n", "/bin/echo", tag, "line\nbreak"]).returncode == 0
    text = logfile.read_text()
    st = logfile.stat()
    assert st.st_mode & 0o077 == 0
    assert (st.st_uid, st.st_gid) == (0, 0)  # not the caller's group, kelo's effective one
    first, *rest = text.splitlines()
    assert re.match(rf"^\w{{3}} [ \d]\d \d\d:\d\d:\d\d {time.localtime().tm_year} : "
                    rf"{caller.name} : HOST={HOST} :", first), first
    assert rest and all(line.startswith("    ") for line in rest), text
    assert all(len(line) <= 60 for line in text.splitlines() if " " in line.strip())
    joined = " ".join(line.strip() for line in text.splitlines())
    assert f"COMMAND=/bin/echo {tag} line\\012break" in joined


def test_logfile_is_not_followed_through_a_link(stage, keloers, run_as, caller, shared_tmp):
    target = shared_tmp / "elsewhere"
    target.write_text("")
    link = shared_tmp / "kelo.log"
    link.symlink_to(target)
    keloers.write(f"Defaults logfile={link}\n{caller.name} ALL = (root) NOPASSWD: /bin/true\n")
    keloers.alone()
    r = run_as(caller, [stage.kelo, "-n", "/bin/true"])
    assert "unable to write to the log file" in r.stderr
    assert target.read_text() == ""


@pytest.fixture
def mailer(shared_tmp):
    """A mailer that keeps its arguments and message, one file per mail."""
    box = shared_tmp / "mail"
    box.mkdir()
    prog = shared_file(shared_tmp, "mailer",
                       f"#!/bin/sh\n{{ echo \"ARGS: $*\"; echo \"UID: $(id -u)\"; cat; }} "
                       f"> {box}/.m.$$ && mv {box}/.m.$$ {box}/m.$$\n")
    return prog, box


def wait_mail(box: Path, count: int = 1, timeout: float = 10) -> list[str]:
    deadline = time.monotonic() + timeout
    while True:
        mails = sorted(box.glob("m.*"))
        if len(mails) >= count or time.monotonic() > deadline:
            return [m.read_text() for m in mails]
        time.sleep(0.05)


def test_mail_on_refusal_with_headers(stage, keloers, run_as, caller, mailer):
    prog, box = mailer
    keloers.write(f"Defaults mailerpath={prog}, mailerflags=\"-t -oi\", mailto=sec@example.org, "
                  f"mailfrom=kelo@example.org, mail_no_perms\n"
                  f"{caller.name} ALL = (root) NOPASSWD: /usr/bin/id\n")
    keloers.alone()
    tag = marker()
    assert run_as(caller, [stage.kelo, "-n", "/bin/echo", tag]).returncode == 1
    [mail] = wait_mail(box)
    head, _, body = mail.partition("\n\n")
    assert head.splitlines()[:3] == ["ARGS: -t -oi", "UID: 0", "To: sec@example.org"]
    assert "From: kelo@example.org" in head
    assert f"Subject: *** SECURITY information for {HOST} ***" in head
    assert f"{caller.name} : command not allowed ; TTY=unknown" in body and tag in body
    # An allowed command sends nothing unless mail_always says so.
    assert run_as(caller, [stage.kelo, "-n", "id"]).returncode == 0
    time.sleep(0.5)
    assert len(wait_mail(box, 2, timeout=0.5)) == 1


def test_mail_events(stage, keloers, run_as, users, mailer):
    prog, box = mailer
    member, stranger, elsewhere = users.create(), users.create(), users.create()
    keloers.write(f"Defaults mailerpath={prog}, mail_no_host, mail_always\n"
                  f"{member.name} ALL = (root) NOPASSWD: /usr/bin/id\n"
                  f"{elsewhere.name} otherhost = (root) NOPASSWD: /usr/bin/id\n")
    keloers.alone()
    assert run_as(member, [stage.kelo, "-n", "id"]).returncode == 0
    assert run_as(stranger, [stage.kelo, "-n", "id"]).returncode == 1
    assert run_as(elsewhere, [stage.kelo, "-n", "id"]).returncode == 1
    mails = wait_mail(box, 3)
    assert len(mails) == 3
    text = "\n".join(mails)
    assert "user NOT in keloers" in text and "user NOT authorized on host" in text
    assert "To: root" in text  # the default mailto


def test_a_slow_mailer_does_not_hold_up_the_command(stage, keloers, run_as, caller, shared_tmp):
    slow = shared_file(shared_tmp, "slowmailer", "#!/bin/sh\nsleep 30\n")
    keloers.write(f"Defaults mailerpath={slow}, mail_always\n"
                  f"{caller.name} ALL = (root) NOPASSWD: /bin/true\n")
    keloers.alone()
    start = time.monotonic()
    assert run_as(caller, [stage.kelo, "-n", "/bin/true"], timeout=20).returncode == 0
    assert time.monotonic() - start < 5
    # A mailer that does not exist is skipped quietly.
    keloers.write(f"Defaults mailerpath={shared_tmp}/nomailer, mail_always\n"
                  f"{caller.name} ALL = (root) NOPASSWD: /bin/true\n")
    r = run_as(caller, [stage.kelo, "-n", "/bin/true"])
    assert (r.returncode, r.stderr) == (0, "")
