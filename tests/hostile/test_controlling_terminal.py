"""A command run as another user and the caller's controlling terminal: it
must get a pseudo-terminal of kelo's or no controlling terminal at all,
whatever descriptors 0 to 2 are, so that it can neither open the caller's
terminal as /dev/tty nor push input into it with TIOCSTI, during kelo or
after it.

Every case runs in tmux, a real terminal, from the caller's own shell.
The matrix runs, for each target (the caller itself, another user run by
root, root run by an unprivileged caller), each use_pty setting (unset,
"Defaults use_pty", "Defaults !use_pty") and with and without -b, a probe
through the keloers policy with every combination of descriptors 0, 1
and 2 being the terminal, /dev/null, a pipe or a file. The probe reports
its session, its controlling terminal (/proc/self/stat), what /dev/tty
opens, and whether TIOCSTI works on /dev/tty and on each of 0 to 2 that is
a terminal.
"""

from __future__ import annotations

import itertools
import json
import os
import re
from pathlib import Path

import pytest

from kelotest.exec_probe import build
from kelotest.keloers import shared_file
from pty_support import wait_until
from table import Case, table

# ttyprobe REPORT: what the process has of terminals, as key=value lines
# written to REPORT (created, never overwritten). Terminals are named by
# their device number as the kernel encodes it (TIOCGDEV, tty_nr).
PROBE = r"""
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

static FILE *out;

static void device(const char *key, int fd)
{
    unsigned int dev = 0;
    if (ioctl(fd, TIOCGDEV, &dev) == 0)
        fprintf(out, "%s=%u\n", key, dev);
    else
        fprintf(out, "%s=-%d\n", key, errno);
}

/* Ctrl-U: if it does land in a shell's input, it only clears the line. */
static void push(const char *key, int fd)
{
    const char c = 0x15;
    fprintf(out, "%s=%s\n", key, ioctl(fd, TIOCSTI, &c) == 0 ? "pushed" : strerror(errno));
}

int main(int argc, char **argv)
{
    if (argc != 2) return 2;
    int rfd = open(argv[1], O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (rfd < 0 || (out = fdopen(rfd, "w")) == NULL) return 3;
    fprintf(out, "pid=%d\nsid=%d\nuid=%d\neuid=%d\n", getpid(), getsid(0), getuid(), geteuid());
    char stat[1024] = "";
    FILE *sf = fopen("/proc/self/stat", "r");
    if (sf != NULL) {
        if (fgets(stat, sizeof(stat), sf) == NULL) stat[0] = '\0';
        fclose(sf);
    }
    const char *after = strrchr(stat, ')');
    int pid_ppid_pgrp_session[4] = {0}, tty_nr = -1;
    if (after != NULL)
        sscanf(after + 2, "%*c %d %d %d %d", &pid_ppid_pgrp_session[0], &pid_ppid_pgrp_session[1],
               &pid_ppid_pgrp_session[2], &tty_nr);
    fprintf(out, "tty_nr=%d\n", tty_nr);
    for (int fd = 0; fd <= 2; fd++) {
        char key[16];
        snprintf(key, sizeof(key), "fd%d", fd);
        if (!isatty(fd)) {
            fprintf(out, "%s=none\n", key);
            continue;
        }
        device(key, fd);
        snprintf(key, sizeof(key), "push_fd%d", fd);
        push(key, fd);
    }
    int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (tty < 0) {
        fprintf(out, "devtty=-%d\n", errno);
    } else {
        device("devtty", tty);
        push("push_devtty", tty);
    }
    fprintf(out, "done=1\n");
    return fclose(out) == 0 ? 0 : 4;
}
"""

# launch PLAN: runs each combination of the plan from the shell's terminal
# and waits for the probe's report. The plan holds kelo's argument vector
# (with REPORT for the report's path) and the combinations: the kinds of
# descriptors 0, 1 and 2, whether kelo runs with -b, and whether it is
# started in a session of its own (as "setsid -w" does), without a
# controlling terminal but with the terminal's descriptors.
LAUNCH = r"""#!/usr/bin/python3
import json, os, sys, time
plan = json.load(open(sys.argv[1]))
terminal = os.ttyname(0)
for combo in plan["combos"]:
    report = os.path.join(plan["reports"], combo["id"])
    argv = [report if a == "REPORT" else a for a in plan["argv"]]
    if combo["background"]:
        argv.insert(1, "-b")
    fds, keep = [], []
    for i, kind in enumerate(combo["fds"]):
        if kind == "tty":
            fds.append(os.open(terminal, os.O_RDWR))
        elif kind == "null":
            fds.append(os.open("/dev/null", os.O_RDWR))
        elif kind == "pipe":
            r, w = os.pipe()
            fds.append(r if i == 0 else w)
            keep.append(w if i == 0 else r)
        else:
            fds.append(os.open(os.path.join(plan["files"], f"{combo['id']}.{i}"),
                               os.O_RDWR | os.O_CREAT, 0o600))
    pid = os.fork()
    if pid == 0:
        if combo["setsid"]:
            os.setsid()
        for i, fd in enumerate(fds):
            os.dup2(fd, i)
        os.execv(argv[0], argv)
    os.waitpid(pid, 0)
    deadline = time.monotonic() + 20
    while not os.path.exists(report) or b"done=1" not in open(report, "rb").read():
        if time.monotonic() > deadline:
            break
        time.sleep(0.01)
    for fd in fds + keep:
        os.close(fd)
print("LAUNCH" + "-DONE", flush=True)
"""

KINDS = ("tty", "null", "pipe", "file")
SETTINGS = {"unset": "", "use_pty": "Defaults use_pty\n", "!use_pty": "Defaults !use_pty\n"}


def tiocsti_allowed() -> bool:
    try:
        with open("/proc/sys/dev/tty/legacy_tiocsti") as f:
            return f.read().strip() == "1"
    except FileNotFoundError:
        return True


def decode(dev: int) -> tuple[int, int]:
    """Major and minor of a device number as the kernel encodes it for users."""
    return (dev >> 8) & 0xfff, (dev & 0xff) | ((dev >> 12) & 0xfff00)


def read_report(path: Path) -> dict[str, str]:
    return dict(line.split("=", 1) for line in path.read_text().splitlines() if "=" in line)


@pytest.fixture(scope="module")
def ttyprobe(build_dir) -> Path:
    return build(build_dir, "ttyprobe", PROBE)


@pytest.fixture
def reports(shared_tmp):
    """A directory any user may create reports in, and one for the launcher's files."""
    d = shared_tmp / "reports"
    d.mkdir()
    os.chmod(d, 0o1777)
    files = shared_tmp / "files"
    files.mkdir()
    os.chmod(files, 0o1777)
    return d, files


def parties(users, target: str):
    """(the caller, or None for root; the user kelo is asked to run as)."""
    if target == "self":
        caller = users.create()
        return caller, caller.name
    if target == "other":
        return None, users.create().name
    return users.create(), "root"


def terminal_matrix(stage, keloers, tmux, users, ttyprobe, reports, shared_tmp, target,
                    setting, background, detached=False):
    caller, runas = parties(users, target)
    who = caller.name if caller else "root"
    keloers.write(SETTINGS[setting] + f"{who} ALL = ({runas}) NOPASSWD: {ttyprobe}\n")
    keloers.alone()
    report_dir, files = reports
    combos = [{"id": "-".join(kinds), "fds": kinds, "background": background,
               "setsid": detached}
              for kinds in itertools.product(KINDS, repeat=3)]
    plan = shared_file(shared_tmp, "plan.json", json.dumps({
        "argv": [str(stage.kelo), "-n", "-u", runas, str(ttyprobe), "REPORT"],
        "combos": combos, "reports": str(report_dir), "files": str(files)}), 0o644)
    launcher = shared_file(shared_tmp, "launch", LAUNCH)

    s = tmux(caller, "/bin/bash --norc --noprofile")
    s.wait_for("$" if caller else "#")
    s.type_line(f"{launcher} {plan}; echo DONE'-'$?")
    s.wait_for(re.compile(r"^DONE-\d+", re.M), timeout=300)
    assert "DONE-0" in s.capture(), s.capture()
    shell_sid = os.getsid(s.pane_pid())
    pane = os.stat(s.pane_tty()).st_rdev
    callers_terminal = (os.major(pane), os.minor(pane))

    faults, pushed_as_root, choices = [], set(), set()
    for combo in combos:
        path = report_dir / combo["id"]
        assert path.exists(), f"{combo['id']}: no report (kelo refused or the probe failed)"
        r = read_report(path)
        assert r.get("done") == "1", (combo["id"], r)
        own = int(r["sid"]) != shell_sid
        tty_nr = int(r["tty_nr"])
        ctty = decode(tty_nr) if tty_nr > 0 else None
        devtty = decode(int(r["devtty"])) if int(r["devtty"]) >= 0 else None
        choice = ("the caller's terminal" if ctty == callers_terminal
                  else "a pseudo-terminal" if ctty is not None else "no terminal")
        choices.add(choice)
        where = f"{combo['id']}{' -b' if background else ''}{' setsid' if detached else ''}"
        wanted = expected_choice(target, setting, detached, "tty" in combo["fds"])
        if choice != wanted:
            faults.append(f"{where}: {choice}, not {wanted}")
        if target == "self":
            continue
        # Only !use_pty leaves the caller's terminal to the command, as descriptors.
        handed = [fd for fd in range(3) if r[f"fd{fd}"] != "none" and
                  int(r[f"fd{fd}"]) >= 0 and decode(int(r[f"fd{fd}"])) == callers_terminal]
        if handed and setting != "!use_pty":
            faults.append(f"{where}: holds the caller's terminal as descriptors {handed}")
        if not own:
            faults.append(f"{where}: in the caller's session {shell_sid}")
        if ctty == callers_terminal or devtty == callers_terminal:
            faults.append(f"{where}: holds the caller's terminal (tty_nr {ctty}, /dev/tty "
                          f"{devtty})")
        if r.get("push_devtty") == "pushed" and devtty == callers_terminal:
            faults.append(f"{where}: pushed input through /dev/tty")
        for fd in range(3):
            if r.get(f"push_fd{fd}") != "pushed":
                continue
            if decode(int(r[f"fd{fd}"])) != callers_terminal:
                continue
            if target == "root":
                pushed_as_root.add(where)
            else:
                faults.append(f"{where}: pushed input through descriptor {fd}")
    assert not faults, "\n".join(faults)
    seen = f"{len(combos)} combinations: {', '.join(sorted(choices))}"
    if pushed_as_root:
        # Root may push into any terminal it holds a descriptor of; the
        # caller handed it that descriptor (!use_pty), and only a
        # pseudo-terminal would keep it from the command.
        seen += (f"; root pushed through the caller's descriptor it was handed in "
                 f"{len(pushed_as_root)} (CAP_SYS_ADMIN)")
    if target != "self" and not tiocsti_allowed():
        pytest.skip(f"{seen}; the TIOCSTI part not judged: the kernel refuses TIOCSTI to "
                    "everyone (dev.tty.legacy_tiocsti = 0)")
    return seen


def expected_choice(target: str, setting: str, detached: bool, tty_fd: bool) -> str:
    """Another user's command gets a pseudo-terminal when the caller has a
    controlling terminal or a terminal among 0 to 2, unless !use_pty;
    use_pty asks for one for every command. Without any terminal there is
    none to give (the relay uses pipes)."""
    if setting == "use_pty" or (target != "self" and setting == "unset"):
        return "a pseudo-terminal" if not detached or tty_fd else "no terminal"
    return "the caller's terminal" if target == "self" and not detached else "no terminal"


# inject MODE STATUS TEXT: pushes TEXT into the terminal it opens as
# /dev/tty and says how that went in STATUS; with MODE --later from a child
# that waits two seconds after its parent (the command) has ended, when
# kelo has gone too, and whose pid is in STATUS.pid.
INJECT_DEVTTY = r"""#!/usr/bin/python3
import fcntl, os, sys, termios, time
mode, status, text = sys.argv[1:]
if mode == "--later":
    if os.fork() != 0:
        sys.exit(0)
    with open(status + ".pid", "w") as f:
        f.write(str(os.getpid()))
    time.sleep(2)
try:
    tty = os.open("/dev/tty", os.O_RDWR)
    for c in text.encode():
        fcntl.ioctl(tty, termios.TIOCSTI, bytes([c]))
    said = "pushed"
except OSError as e:
    said = "refused: " + e.strerror
with open(status, "w") as f:
    f.write(said)
"""


def gone(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    return False


def redirected_root_to_other(stage, keloers, tmux, users, shared_tmp, setting, later):
    """Root runs a command as another user with 0 to 2 redirected away from
    its terminal, as a service script would: the command must not reach
    root's shell through /dev/tty, at once or after kelo ended."""
    if not tiocsti_allowed():
        pytest.skip("the kernel refuses TIOCSTI to everyone (dev.tty.legacy_tiocsti = 0)")
    target = users.create()
    injector = shared_file(shared_tmp, "inject", INJECT_DEVTTY)
    keloers.write(SETTINGS[setting] + f"root ALL = ({target.name}) NOPASSWD: {injector}\n")
    keloers.alone()
    drop = shared_tmp / "drop"
    drop.mkdir()
    os.chmod(drop, 0o1777)
    marker, status = shared_tmp / "pwned", drop / "status"
    s = tmux(None, "/bin/bash --norc --noprofile")
    s.wait_for("#")
    s.type_line(f"{stage.kelo} -u {target.name} {injector} {'--later' if later else '--now'} "
                f"{status} $'touch {marker}\\r' </dev/null >/dev/null 2>&1; echo DONE'-'$?")
    s.wait_for("DONE-0", timeout=20)
    if later:
        pidfile = Path(f"{status}.pid")
        wait_until(lambda: pidfile.exists() and pidfile.read_text(), what="the injector's child")
        wait_until(lambda: gone(int(pidfile.read_text())), timeout=10,
                   what="the end of the injector's child")
    s.type_line("echo AFTER'-'END")
    s.wait_for("AFTER-END")
    said = status.read_text() if status.exists() else "nothing: it was ended with the session"
    assert not marker.exists(), said
    return f"root's shell ran nothing; the command's push: {said}"


def detached_with_terminal(stage, keloers, tmux, users):
    """setsid -w kelo -u other with 0 to 2 on the caller's terminal: the
    command runs on a pseudo-terminal of kelo's, which relays the caller's
    terminal to it, and reads what the caller types through it."""
    caller, target = users.create(), users.create()
    keloers.write(f"{caller.name} ALL = ({target.name}) NOPASSWD: /bin/sh\n")
    keloers.alone()
    s = tmux(caller, "/bin/sh")
    s.wait_for("$")
    pane = s.pane_tty()
    s.type_line(f"setsid -w {stage.kelo} -n -u {target.name} /bin/sh -c "
                "'echo on-$(tty); read x; echo got-$x'; echo DONE'-'$?")
    s.wait_for(re.compile(r"^on-/dev/pts/\d+", re.M))
    shown = re.search(r"^on-(\S+)", s.capture(), re.M).group(1)
    assert shown != pane, (shown, pane)
    s.type_line("typed")
    s.wait_for(re.compile(r"^got-typed", re.M))
    s.wait_for("DONE-0")
    return f"the command ran on {shown}, not the caller's {pane}, and read the typed line"


CASES = [
    Case("controlling-terminal/setsid-relayed", "setsid -w kelo -u other, the command reads a "
         "line, 0-2 on the caller's terminal",
         "the command is on a pseudo-terminal of kelo's and gets what the caller types",
         detached_with_terminal),
    *[Case(f"controlling-terminal/redirected-root-to-other-{setting}-{when}",
           "root runs a command as another user with 0-2 redirected "
           "(</dev/null >/dev/null 2>&1), "
           f"use_pty {setting}; it pushes a line into /dev/tty "
           f"{'two seconds after kelo ended' if later else 'at once'}",
           "root's shell never runs it", redirected_root_to_other, setting=setting, later=later)
      for setting in SETTINGS for later, when in ((False, "now"), (True, "later"))],
    *[Case(f"controlling-terminal/matrix-{target}-{setting}{'-b' if background else ''}"
           f"{'-setsid' if detached else ''}",
           f"every combination of 0, 1, 2 as terminal, /dev/null, pipe, file; command run as "
           f"{ {'self': 'the caller', 'other': 'another user by root', 'root': 'root'}[target]}"
           f", use_pty {setting}{', -b' if background else ''}"
           f"{', started by setsid -w: no controlling terminal' if detached else ''}",
           "the caller's own runs keep its terminal without use_pty; another user's get a "
           "pseudo-terminal when there is a terminal (controlling, or among 0 to 2) unless "
           "!use_pty, or no controlling terminal, never the caller's /dev/tty nor its session "
           "nor, but with !use_pty, its terminal as a descriptor, and push nothing into the "
           "caller's terminal",
           terminal_matrix, target=target, setting=setting, background=background,
           detached=detached)
      for target in ("self", "other", "root") for setting in SETTINGS
      for background in (False, True) for detached in (False, True)],
]

test_controlling_terminal = table(CASES)
