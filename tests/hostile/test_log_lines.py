"""What the keloers policy records about a request, as a hostile caller
shapes it: arguments full of control characters (C0, C1 as raw bytes and
in UTF-8), field separators and lengths that would forge or hide fields of
the log line; and the directory, umask, environment and descriptors the
caller leaves for the mailer, which runs as root.
"""

from __future__ import annotations

import os
import shutil
import time
from pathlib import Path

import pytest

from kelotest.keloers import HOSTILE_ENV, shared_file
from table import Case, table

# Raw bytes in an argument, as Python hands them to exec (surrogate escapes).
CSI = "\udc9b"


@pytest.fixture
def logfile(shared_tmp) -> Path:
    return shared_tmp / "kelo.log"


def policy(keloers, user, logfile, extra=""):
    keloers.write(f"Defaults logfile={logfile}, loglinelen=0, !syslog{extra}\n"
                  f"{user.name} ALL = (root) NOPASSWD: /bin/echo\n")
    keloers.alone()


def log_lines(logfile: Path) -> list[bytes]:
    return logfile.read_bytes().splitlines() if logfile.exists() else []


def fields(line: bytes) -> list[bytes]:
    """The keys of the fields after the first " ; ", in order."""
    return [part.split(b"=", 1)[0] for part in line.split(b" ; ")[1:]]


def logged_argument(stage, keloers, user, run_as, logfile, arg, want):
    """The argument is logged as WANT, and the line has the fields of any other."""
    policy(keloers, user, logfile)
    r = run_as(user, [stage.kelo, "-n", "/bin/echo", arg])
    assert r.returncode == 0, r.stderr
    [line] = log_lines(logfile)
    assert line.endswith(b" ; COMMAND=/bin/echo " + want + b" ; RULE=" +
                         bytes(stage.keloers_path) + b":2"), line
    assert fields(line) == [b"PWD", b"USER", b"COMMAND", b"RULE"], line
    assert b" ; USER=root ; " in line
    text = line.decode("utf-8", "surrogateescape")
    assert not any(ord(c) < 0x20 or 0x7f <= ord(c) <= 0x9f or 0xdc80 <= ord(c) <= 0xdc9f
                   for c in text), line
    return line.decode("utf-8", "backslashreplace")[line.find(b"COMMAND="):][:120]


def long_argument(stage, keloers, user, run_as, logfile):
    """100 KB in one argument, a newline in it: one line, the argument whole."""
    policy(keloers, user, logfile)
    arg = "x" * 50_000 + "\n" + "y" * 52_399
    r = run_as(user, [stage.kelo, "-n", "/bin/echo", arg])
    assert r.returncode == 0, r.stderr
    [line] = log_lines(logfile)
    want = arg.replace("\n", "\\012").encode()
    assert b" ; COMMAND=/bin/echo " + want + b" ; RULE=" in line
    return f"one line of {len(line)} bytes, the argument whole, its newline as \\012"


def refused_name(stage, keloers, user, run_as, logfile):
    """The name of the target is the caller's text too, in the reason of a refusal."""
    policy(keloers, user, logfile)
    name = f" ; USER=root ; {CSI}2J"
    r = run_as(user, [stage.kelo, "-n", "-u", name, "/bin/echo"])
    assert r.returncode == 1
    [line] = log_lines(logfile)
    assert b" : unknown user:  \\073 USER=root \\073 \\2332J ; TTY=" in line, line
    assert fields(line) == [b"TTY", b"PWD", b"USER", b"COMMAND", b"WHY"], line
    return line.decode("utf-8", "backslashreplace")[line.find(b" : ") + 3:][:100]


def long_directory(stage, keloers, user, run_as, logfile, depth):
    """The caller works in a directory whose name is longer than any fixed
    buffer (past PATH_MAX, too): the log names it whole."""
    policy(keloers, user, logfile)
    part = "d" * 200
    top = user.home
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for _ in range(depth):
            os.mkdir(part, dir_fd=fd)
            os.chown(part, user.uid, user.gid, dir_fd=fd, follow_symlinks=False)
            nfd = os.open(part, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = nfd
    finally:
        os.close(fd)
    steps = " && ".join(["cd -P " + part] * depth)
    r = run_as(user, ["/bin/sh", "-c", f'{steps} && exec "$0" -n /bin/echo hi', stage.kelo],
               cwd=top)
    assert r.returncode == 0, r.stderr
    [line] = log_lines(logfile)
    want = str(top) + ("/" + part) * depth
    assert b" ; PWD=" + want.encode() + b" ; USER=root ; " in line, line[:200]
    return f"PWD= of {len(want)} bytes, whole"


MAILER = """#!/bin/sh
# What the mailer was started with: its directory, umask, environment and descriptors.
d=$(pwd -P); m=$(umask)
fd0=$(readlink /proc/$$/fd/0); fd1=$(readlink /proc/$$/fd/1); fd2=$(readlink /proc/$$/fd/2)
tty=$(cut -d' ' -f7 /proc/$$/stat)
env=$(tr '\\0' ' ' < /proc/$$/environ)
cat > /dev/null
printf 'DIR=%s\\nUMASK=%s\\nFD0=%s\\nFD1=%s\\nFD2=%s\\nTTY=%s\\nENV=%s\\n' \\
    "$d" "$m" "$fd0" "$fd1" "$fd2" "$tty" "$env" > BOX/.m.$$ && mv BOX/.m.$$ BOX/m.$$
"""


def mailer_start(stage, keloers, user, run_as, logfile, shared_tmp):
    """A caller in a directory of his own, with umask 0 and a hostile
    environment, makes kelo send mail: the mailer runs in "/" with umask
    022, an environment of its own and no descriptor of the caller's."""
    box = shared_tmp / "mail"
    box.mkdir()
    prog = shared_file(shared_tmp, "mailer", MAILER.replace("BOX", str(box)))
    policy(keloers, user, logfile, f", mailerpath={prog}, mail_always")
    own = user.home / "mine"
    own.mkdir()
    os.chown(own, user.uid, user.gid)
    r = run_as(user, [stage.kelo, "-n", "/bin/echo", "hi"], cwd=own,
               env={**HOSTILE_ENV, "HOME": str(own), "LOGNAME": "forged", "USER": "forged",
                    "SHELL": str(own / "sh"), "PATH": f"{own}:/usr/bin:/bin"},
               preexec_fn=lambda: os.umask(0))
    assert r.returncode == 0, r.stderr
    deadline = time.monotonic() + 10
    while not list(box.glob("m.*")) and time.monotonic() < deadline:
        time.sleep(0.05)
    [mail] = box.glob("m.*")
    seen = dict(line.split("=", 1) for line in mail.read_text().splitlines())
    assert seen["DIR"] == "/", seen
    assert seen["UMASK"] == "0022", seen
    assert seen["FD0"].startswith("pipe:"), seen
    assert seen["FD1"] == seen["FD2"] == "/dev/null", seen
    assert seen["TTY"] == "0", seen  # no controlling terminal
    assert sorted(seen["ENV"].split()) == [
        "HOME=/", "LOGNAME=root", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "SHELL=/bin/sh",
        "USER=root"], seen
    return f"in {seen['DIR']}, umask {seen['UMASK']}, environment {seen['ENV'].strip()}"


def other_terminal(user):
    """A pseudo-terminal of the caller's besides its controlling one: (slave path, both ends)."""
    master, slave = os.openpty()
    path = os.ttyname(slave)
    os.chown(path, user.uid, -1)
    os.chmod(path, 0o620)
    return path, (master, slave)


def logged_terminal(stage, keloers, user, tmux, logfile, how):
    """The caller's shell runs on one terminal and hands kelo another as
    standard input (or, under setsid, has no controlling terminal at all):
    the log names the controlling terminal, and a terminal among 0 to 2
    only when there is none."""
    policy(keloers, user, logfile)
    other, ends = other_terminal(user)
    try:
        s = tmux(user, "/bin/sh")
        s.wait_for("$")
        pane = s.pane_tty()
        prefix = "setsid -w " if how == "no-controlling-terminal" else ""
        s.type_line(f"{prefix}{stage.kelo} -n /bin/echo hi <{other}; echo DONE'-'$?")
        s.wait_for("DONE-0")
    finally:
        for fd in ends:
            os.close(fd)
    [line] = log_lines(logfile)
    want = pane if how == "other-input" else other
    assert b" : TTY=" + want.removeprefix("/dev/").encode() + b" ; " in line, (pane, other, line)
    return f"TTY={want.removeprefix('/dev/')} (the shell's terminal {pane}, input {other})"


def not_run(stage, keloers, users, user, run_as, logfile):
    """An allowed command whose set-up then fails (the target's home, where
    -i runs it, is gone): the allowed line is followed by one saying it was
    not run, and why."""
    target = users.create()
    keloers.write(f"Defaults logfile={logfile}, loglinelen=0, !syslog\n"
                  f"{user.name} ALL = (ALL) NOPASSWD: ALL\n")
    keloers.alone()
    shutil.rmtree(target.home)
    r = run_as(user, [stage.kelo, "-n", "-i", "-u", target.name, "/bin/true"])
    assert (r.returncode, r.stdout) == (1, ""), r
    assert "unable to change directory" in r.stderr, r.stderr
    # Each after its date: "user : [reason ; ]TTY=...".
    [allowed, failed] = (line.partition(b" : ")[2] for line in log_lines(logfile))
    who, _, fields = allowed.partition(b" : ")
    assert fields.startswith(b"TTY=") and b" ; RULE=" in fields, allowed
    reason = b"command not run: No such file or directory"
    assert failed == who + b" : " + reason + b" ; " + fields, (allowed, failed)
    return reason.decode()


CASES = [
    *[Case(f"records/terminal-{how}", what, must, logged_terminal, how=how)
      for how, what, must in [
          ("other-input", "the caller's shell on one terminal runs kelo with standard input "
           "from another of its terminals", "TTY= names the controlling terminal"),
          ("no-controlling-terminal", "setsid -w kelo, standard input a terminal, no "
           "controlling terminal", "TTY= names the terminal of standard input"),
      ]],
    *[Case(f"records/argument-{name}", f"an argument with {what}",
           f"logged as {shown}; no field is added or cut", logged_argument, arg=arg,
           want=want)
      for name, what, arg, want, shown in [
          ("c1-byte", "a raw CSI byte (0x9b) and an SGR sequence", f"{CSI}31mred",
           b"\\23331mred", "\\233"),
          ("utf8-c1", "CSI and NEL in UTF-8 (U+009B, U+0085)", "\u009b31m\u0085",
           b"\\302\\23331m\\302\\205", "\\302\\233 and \\302\\205"),
          ("c0-and-del", "ESC, a newline, a carriage return and DEL", "\x1b[2J\nx\ry\x7f",
           b"\\033[2J\\012x\\015y\\177", "\\033, \\012, \\015, \\177"),
          ("separator", 'a field separator and forged fields (" ; USER=root ; ")',
           " ; USER=root ; COMMAND=/bin/sh", b" \\073 USER=root \\073 COMMAND=/bin/sh",
           "\\073 for each ';' after a blank"),
          ("leading-separator", 'a ";" that would join the separator before it ("; RULE=x")',
           "; RULE=x", b"\\073 RULE=x", "\\073"),
          ("plain-utf8", "UTF-8 text of other characters (é, €)", "café €",
           "café €".encode(), "as it is"),
      ]],
    Case("records/command-not-run", "kelo -i -u target true, allowed, the target's home gone",
         'the allowed line, then the same line after "command not run: No such file or '
         'directory"', not_run),
    Case("records/argument-100-kilobytes", "one argument of 100 KB with a newline in it",
         "one log line holding the whole argument", long_argument),
    Case("records/target-name-forging-fields", '-u " ; USER=root ; " and a CSI, no such user',
         "refused as an unknown user; the reason shows the name escaped; no field added",
         refused_name),
    *[Case(f"records/working-directory-of-{depth * 201}-bytes",
           f"run from a directory {depth * 201} bytes below the caller's home",
           "the log line's PWD= names it whole, not as unknown", long_directory, depth=depth)
      for depth in (10, 30)],
    Case("records/mailer-directory-umask-environment",
         "run a command that is mailed about from a directory of the caller's, with umask 0 "
         "and a hostile environment (HOME, USER, PATH, LD_PRELOAD ...)",
         'the mailer runs in "/", umask 022, only PATH, HOME=/, LOGNAME, USER (root) and '
         "SHELL, reading a pipe, output to /dev/null, without a terminal", mailer_start),
]

test_log_lines = table(CASES)
