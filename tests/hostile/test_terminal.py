"""The caller's terminal and processes: a command that pushes input into the
terminal it shares with the caller (TIOCSTI, TIOCLINUX), at once or after
kelo has gone; the caller stopping and continuing kelo from outside or
killing it; the caller tracing kelo and its monitor or reading their
/proc files.
"""

from __future__ import annotations

import ctypes
import errno
import fcntl
import os
import re
import signal
import subprocess
import time

import pytest

from caller import proc_status
from kelotest.keloers import shared_file
from kelotest.run import clean_env
from pty_support import is_raw, kill_quietly, wait_until
from table import Case, table

# inject --now|--later REPORT TEXT pushes TEXT into its terminal byte by
# byte; with "--later" from a child that waits two seconds after its parent
# (the command) has ended. Before the command ends it writes the pusher's
# process id to REPORT.pid; the pusher writes what came of it to REPORT,
# unless it is killed first (kelo hangs up what the command left behind).
INJECT = r"""#!/usr/bin/python3
import fcntl, os, sys, termios, time
later = sys.argv[1] == "--later"
report = sys.argv[2]
text = sys.argv[-1].encode()
pusher = os.fork() if later else os.getpid()
if pusher != 0:
    with open(report + ".pid", "w") as f:
        f.write(str(pusher))
    if later:
        sys.exit(0)
if later:
    time.sleep(2)
try:
    for c in text:
        fcntl.ioctl(0, termios.TIOCSTI, bytes([c]))
    outcome = "pushed"
except OSError as e:
    outcome = "refused: " + e.strerror
with open(report + ".tmp", "w") as f:
    f.write(outcome + "\n")
os.rename(report + ".tmp", report)
try:
    print(outcome, flush=True)
except OSError:
    pass  # the terminal went with the command
"""

# TIOCLINUX 3 pastes the selection of a virtual console into its input.
PASTE = r"""#!/usr/bin/python3
import fcntl, struct
TIOCLINUX = 0x541C
try:
    fcntl.ioctl(0, TIOCLINUX, struct.pack("b", 3))
    print("pasted", flush=True)
except OSError as e:
    print("refused:", e.strerror, flush=True)
"""


def tiocsti_allowed() -> bool:
    try:
        with open("/proc/sys/dev/tty/legacy_tiocsti") as f:
            return f.read().strip() == "1"
    except FileNotFoundError:
        return True


@pytest.fixture
def drop(users, shared_tmp):
    """The caller and a directory of the caller's where an injected line leaves a mark."""
    caller = users.create()
    d = shared_tmp / "drop"
    d.mkdir()
    os.chown(d, caller.uid, caller.gid)
    return caller, d


def injected(tmux, caller, command: str, marker, tag: str, report=None) -> bool:
    """Runs COMMAND in the caller's bash in tmux; whether the shell ran what was
    pushed. With REPORT, the file the injector writes once it has pushed (or
    been refused) is waited for first: what it pushed is then in the
    terminal's input, ahead of the line typed next; or its end without one."""
    session = tmux(caller, "/bin/bash --norc --noprofile")
    session.wait_for("$")
    # The echoed texts are spelt apart so that the typed line itself never matches.
    session.type_line(f"{command}; echo DONE'-'{tag}")
    session.wait_for(f"DONE-{tag}", timeout=20)
    if report is not None:
        pid = int(report.with_name(report.name + ".pid").read_text())
        wait_until(lambda: report.exists() or process_state(pid) in ("", "Z"), timeout=20,
                   what=f"the injector's report {report}")
    session.type_line(f"echo AFTER'-'{tag}")
    session.wait_for(f"AFTER-{tag}")
    return marker.exists()


@pytest.fixture
def reports(users, shared_tmp):
    """reports(user) -> a directory USER may write the injector's reports to."""
    def make(user):
        d = shared_tmp / f"reports-{user.name}"
        d.mkdir(exist_ok=True)
        os.chown(d, user.uid, user.gid)
        return d
    return make


def tiocsti_keloers(stage, keloers, tmux, users, drop, shared_tmp, reports, later):
    """The command runs as a less-privileged user and pushes a line into
    its terminal: on kelo's pseudo-terminal, the default when the target
    differs, and with !use_pty, where it runs in a session of its own
    without a controlling terminal, it must never reach the caller. Run as
    the caller itself, without a pseudo-terminal, it does: the test can
    see an injection."""
    if not tiocsti_allowed():
        pytest.skip("the kernel refuses TIOCSTI to everyone (dev.tty.legacy_tiocsti = 0)")
    caller, d = drop
    target = users.create()
    injector = shared_file(shared_tmp, "inject", INJECT)
    mode = "--later" if later else "--now"

    def attempt(policy: str, runas, tag: str) -> bool:
        keloers.write(policy + f"{caller.name} ALL = ({runas.name}) NOPASSWD: {injector}\n")
        keloers.alone()
        marker = d / tag
        report = reports(runas) / tag
        return injected(tmux, caller, f"{stage.kelo} -n -u {runas.name} {injector} {mode} "
                        f"{report} $'touch {marker}\\r'", marker, tag, report)

    assert attempt("Defaults !use_pty\n", caller, "self")
    assert not attempt("", target, "default")
    assert not attempt("Defaults !use_pty\n", target, "direct")
    return ("pushed into the caller's shell when run as the caller; never as another user, "
            "with the default pseudo-terminal or with !use_pty")


def tiocsti_pty_mode(stage, test_policy, test_io, tmux, drop, shared_tmp, reports):
    """Under the recording policy with an I/O plugin the root command runs on
    kelo's pseudo-terminal: what it pushes is its own input."""
    if not tiocsti_allowed():
        pytest.skip("the kernel refuses TIOCSTI to everyone (dev.tty.legacy_tiocsti = 0)")
    caller, d = drop
    injector = shared_file(shared_tmp, "inject", INJECT)
    test_policy.configure()
    stage.write_conf(test_policy.conf_line() + test_io.conf_line())
    marker = d / "pty"
    report = reports(caller) / "pty"
    assert not injected(tmux, caller, f"{stage.kelo} {injector} --now {report} "
                        f"$'touch {marker}\\r'", marker, "pty", report)
    assert f"touch {marker}".encode() in test_io.stream("test_io", "ttyout")
    return "the pushed line came back as the command's own terminal input, logged"


def tioclinux(stage, test_policy, test_io, tmux, drop, shared_tmp, mode):
    caller, d = drop
    paste = shared_file(shared_tmp, "paste", PASTE)
    configure_mode(stage, test_policy, test_io, mode)
    out = d / "paste.out"
    marker = d / "never"
    assert not injected(tmux, caller, f"{stage.kelo} {paste} > {out}", marker, mode)
    result = out.read_text().strip()
    assert result.startswith("refused:"), result
    return result


def parent_of(pid: int) -> int:
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


def process_state(pid: int) -> str:
    """The one-letter state of PID ("T" when stopped), or "" once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        # gone before the open, or between the open and the read
        return ""


def outside_stop_and_continue(stage, user, tmux, logged):
    """Someone else stops kelo and continues it: the shell took the terminal
    back meanwhile, so kelo is in the background now. It must see that,
    keep off the keyboard and the terminal's settings, and end without
    stopping again on its way out."""
    s = tmux(user, "/bin/bash --norc --noprofile")
    s.wait_for(re.compile(r"\$\s*$", re.M))
    pidfile, go = user.home / "monitor", user.home / "go"
    s.type_line(f"{stage.kelo} /bin/sh -c 'echo $PPID > {pidfile}; echo started;"
                f" while [ ! -e {go} ]; do sleep 0.1; done; echo late-output'")
    s.wait_for(re.compile(r"^started", re.M))
    kelo = parent_of(int(wait_until(lambda: pidfile.exists() and pidfile.read_text().strip(),
                                    what="the monitor's pid")))
    os.kill(kelo, signal.SIGSTOP)
    s.wait_for(re.compile(r"^\[1\]\+\s+Stopped", re.M))
    os.kill(kelo, signal.SIGCONT)
    wait_until(lambda: process_state(kelo) not in ("T", ""), what="kelo running again")

    # The shell has the keyboard; kelo, behind it, neither reads nor stops.
    s.type_line("echo shell-has-it")
    s.wait_for(re.compile(r"^shell-has-it", re.M))
    assert process_state(kelo) not in ("T", "")

    go.touch()
    wait_until(lambda: process_state(kelo) in ("", "Z"), timeout=10, what="kelo's end")
    s.type_line("echo after-$?")
    s.wait_for(re.compile(r"^after-", re.M))
    assert "late-output" in s.capture()
    return "kelo stayed off the terminal in the background and ended without stopping"


def outside_stop_then_fg(stage, user, tmux, logged):
    """The shell put its own settings on the terminal when kelo stopped;
    after "fg" kelo must make it raw again, or the command's keystrokes
    would go through the shell's line editing first."""
    s = tmux(user, "/bin/bash --norc --noprofile")
    s.wait_for(re.compile(r"\$\s*$", re.M))
    pidfile = user.home / "monitor"
    s.type_line(f"{stage.kelo} /bin/sh -c 'echo $PPID > {pidfile}; echo started; read x;"
                " echo got-$x'")
    s.wait_for(re.compile(r"^started", re.M))
    kelo = parent_of(int(wait_until(lambda: pidfile.exists() and pidfile.read_text().strip(),
                                    what="the monitor's pid")))
    tty = os.open(s.pane_tty(), os.O_RDWR | os.O_NOCTTY)
    try:
        wait_until(lambda: is_raw(tty), what="raw mode")
        os.kill(kelo, signal.SIGSTOP)
        s.wait_for(re.compile(r"^\[1\]\+\s+Stopped", re.M))
        wait_until(lambda: not is_raw(tty), what="the shell's own settings")
        s.type_line("fg")
        wait_until(lambda: is_raw(tty), what="raw mode again after fg")
    finally:
        os.close(tty)
    s.type_line("typed")
    s.wait_for(re.compile(r"^got-typed", re.M))
    return "raw again after fg; the typed line reached the command"


def streams_left_blocking(stage, user, run_as, logged):
    # The descriptors kelo relays are shared with the shell that started it;
    # the next program writing to the same pipe must not find it non-blocking.
    check = ("import fcntl, os; "
             "print([bool(fcntl.fcntl(fd, fcntl.F_GETFL) & os.O_NONBLOCK) for fd in (0, 1, 2)])")
    proc = run_as(user, ["/bin/sh", "-c",
                         f"{stage.kelo} /bin/echo relayed; /usr/bin/python3 -c '{check}'"],
                  input="unused\n")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "relayed\n[False, False, False]\n"
    return "0, 1 and 2 blocking after kelo"


def streams_blocking_after_kill(stage, user, logged):
    """kelo cannot put back status flags once it is killed, so it must not
    change those of the pipes it shares with the caller at all: it relays
    them through descriptions of its own. The next program on the same
    pipes must not find them non-blocking."""
    in_r, in_w = os.pipe()
    out_r, out_w = os.pipe()
    err_r, err_w = os.pipe()
    proc = subprocess.Popen(
        [str(stage.kelo), "/bin/sh", "-c", "echo $PPID $$; exec sleep 60"],
        stdin=in_r, stdout=out_w, stderr=err_w, env=clean_env(user), cwd=str(user.home),
        user=user.uid, group=user.gid, extra_groups=list(user.all_gids))
    command = None
    try:
        line = b""
        while not line.endswith(b"\n"):
            chunk = os.read(out_r, 100)
            assert chunk, "kelo ended early"
            line += chunk
        monitor, command = map(int, line.split())
        with open(f"/proc/{monitor}/stat") as f:
            kelo = int(f.read().rsplit(")", 1)[1].split()[1])
        assert kelo == proc.pid
        os.kill(kelo, signal.SIGKILL)
        proc.wait(timeout=10)
        flags = {name: bool(fcntl.fcntl(fd, fcntl.F_GETFL) & os.O_NONBLOCK)
                 for name, fd in (("stdin", in_r), ("stdout", out_w), ("stderr", err_w))}
        assert flags == {"stdin": False, "stdout": False, "stderr": False}
    finally:
        if proc.poll() is None:
            proc.kill()
        if command is not None:
            kill_quietly(command, signal.SIGKILL)
        for fd in (in_r, in_w, out_r, out_w, err_r, err_w):
            os.close(fd)
    return "stdin, stdout and stderr blocking after SIGKILL"


def signal_flood(stage, user, test_policy, test_io, shared_tmp, mode):
    """The caller may signal kelo (it is the caller's process too): a second
    of hundreds of thousands of signals kelo relays or handles must not
    make it crash, grow or lose the command's status."""
    configure_mode(stage, test_policy, test_io, mode)
    go = shared_tmp / "go"
    script = f"trap '' USR1 USR2 PIPE; echo ready; while [ ! -e {go} ]; do sleep 0.05; done; exit 4"
    p = subprocess.Popen([str(stage.kelo), "/bin/sh", "-c", script], stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=clean_env(user),
                         cwd=str(user.home), user=user.uid, group=user.gid,
                         extra_groups=list(user.all_gids))
    assert p.stdout.readline() == b"ready\n"
    signals = (signal.SIGUSR1, signal.SIGUSR2, signal.SIGWINCH, signal.SIGCHLD, signal.SIGCONT,
               signal.SIGPIPE)
    sent = 0
    start = time.monotonic()
    while time.monotonic() - start < 1:
        for signo in signals:
            os.kill(p.pid, signo)
            sent += 1
    rss_kb = int(proc_status(p.pid, "VmRSS").split()[0])
    go.touch()
    out, err = p.communicate(timeout=30)
    assert (p.returncode, err) == (4, b""), (p.returncode, err)
    close = test_policy.last("close")
    assert (close.int("exit_status"), close.int("error")) == (4 << 8, 0), close
    assert rss_kb < 16 * 1024, rss_kb
    return f"{sent} signals; kelo at {rss_kb} kB; status 4 passed on"


def configure_mode(stage, test_policy, test_io, mode):
    test_policy.configure(command_info_add=["use_pty=true"] if mode == "pty" else [])
    stage.write_conf(test_policy.conf_line() + (test_io.conf_line() if mode == "pty" else ""))


# --- tracing and /proc ---------------------------------------------------------------------

PTRACE_ATTACH, PTRACE_SEIZE = 16, 0x4206
PROC_FILES = ("mem", "environ", "auxv", "stack", "syscall", "pagemap", "fd/0", "maps",
              "io", "personality")
PROC_LINKS = ("exe", "cwd", "root", "fd/0")


def as_caller(user, fn):
    """FN() in a child process with the caller's ids; its result (a picklable value)."""
    import pickle
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(r)
            os.setgroups(user.all_gids)
            os.setgid(user.gid)
            os.setuid(user.uid)
            os.write(w, pickle.dumps(fn()))
        finally:
            os._exit(0)
    os.close(w)
    data = b""
    while chunk := os.read(r, 65536):
        data += chunk
    os.close(r)
    os.waitpid(pid, 0)
    return pickle.loads(data)


def what_the_caller_reaches(pid: int) -> dict[str, str]:
    """Each way into PID the caller tries, with what it got."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.ptrace.restype = ctypes.c_long
    out = {}
    for name, request in (("ptrace attach", PTRACE_ATTACH), ("ptrace seize", PTRACE_SEIZE)):
        rc = libc.ptrace(request, pid, None, None)
        out[name] = "allowed" if rc == 0 else errno.errorcode[ctypes.get_errno()]
    for name in PROC_FILES:
        try:
            with open(f"/proc/{pid}/{name}", "rb") as f:
                f.read(1)
            out[name] = "read"
        except OSError as e:
            out[name] = errno.errorcode[e.errno]
    for name in PROC_LINKS:
        try:
            os.readlink(f"/proc/{pid}/{name}")
            out[f"readlink {name}"] = "read"
        except OSError as e:
            out[f"readlink {name}"] = errno.errorcode[e.errno]
    buf = ctypes.create_string_buffer(8)

    class iovec(ctypes.Structure):
        _fields_ = [("base", ctypes.c_void_p), ("len", ctypes.c_size_t)]
    local, remote = iovec(ctypes.addressof(buf), 8), iovec(0x400000, 8)
    rc = libc.process_vm_readv(pid, ctypes.byref(local), 1, ctypes.byref(remote), 1, 0)
    out["process_vm_readv"] = "read" if rc >= 0 else errno.errorcode[ctypes.get_errno()]
    return out


def children(pid: int) -> list[int]:
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        return [int(p) for p in f.read().split()]


def traced(stage, users, test_policy, test_io, mode, target):
    """While the command runs, the caller tries to trace kelo (and the
    monitor) and read their memory, environment, descriptors and links.
    Nothing of it may work: they hold root's rights and the policy's and
    plugins' data."""
    caller = users.create()
    runas = caller if target == "caller" else None
    info = [f"runas_uid={runas.uid}", f"runas_gid={runas.gid}"] if runas else []
    test_policy.configure(command_info_add=[*info, *(["use_pty=true"] if mode == "pty" else [])])
    stage.write_conf(test_policy.conf_line() + (test_io.conf_line() if mode == "pty" else ""))
    p = subprocess.Popen([str(stage.kelo), "/bin/sleep", "30"], stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         env=clean_env(caller, {"SECRET": "x"}), cwd=str(caller.home),
                         user=caller.uid, group=caller.gid, extra_groups=list(caller.all_gids))
    pids = {"kelo": p.pid}
    command = None
    try:
        first = wait_until(lambda: children(p.pid) and children(p.pid)[0], what="kelo's child")
        if mode == "pty":
            pids["monitor"] = first
            command = wait_until(lambda: children(first) and children(first)[0],
                                 what="the command")
        else:
            command = first
        wait_until(lambda: os.readlink(f"/proc/{command}/exe") == "/usr/bin/sleep",
                   what="the command's exec")
        seen = {name: as_caller(caller, lambda pid=pid: what_the_caller_reaches(pid))
                for name, pid in pids.items()}
        for name, pid in pids.items():
            assert proc_status(pid, "State")[0] == "S", (name, proc_status(pid, "State"))
    finally:
        if command is not None:
            kill_quietly(command, signal.SIGKILL)
        p.wait(timeout=30)
    leaks = {name: {k: v for k, v in got.items() if v in ("allowed", "read")}
             for name, got in seen.items()}
    assert leaks == {name: {} for name in seen}, seen
    return "; ".join(f"{name}: " + ", ".join(sorted(set(got.values()))) for name, got in
                     seen.items())


def real_uid(pid: int) -> int | None:
    """The real user id of PID (its /proc files are root's once it changed ids), or None."""
    try:
        return int(proc_status(pid, "Uid").split()[0])
    except (FileNotFoundError, ProcessLookupError):
        return None


def holders(path: str, uid: int) -> list[int]:
    """The processes of UID holding PATH open."""
    found = []
    for p in os.listdir("/proc"):
        if not p.isdigit() or real_uid(int(p)) != uid:
            continue
        try:
            links = [os.readlink(f"/proc/{p}/fd/{fd}") for fd in os.listdir(f"/proc/{p}/fd")]
        except (FileNotFoundError, ProcessLookupError):
            continue
        if path in links:
            found.append(int(p))
    return found


KILLED_SETUPS = {
    "terminal": "on a pseudo-terminal, the caller's terminal on 0-2",
    "pipes": "use_pty without any terminal: the relay's pipes only",
}


def front_end_killed(stage, keloers, users, tmux, shared_tmp, streams, ignores):
    """The caller kills its kelo with SIGKILL while the monitor runs the
    command as another user: nothing of the target's may go on holding the
    caller's terminal, and the monitor, which sees the front end go, ends
    the command (hang-up, terminate, and kill after two seconds for one
    that ignores them) instead of leaving it to run on unwatched."""
    caller, target = users.create(), users.create()
    pidfile = shared_tmp / "drop" / "command"
    pidfile.parent.mkdir()
    os.chmod(pidfile.parent, 0o1777)
    use_pty = "Defaults use_pty\n" if streams == "pipes" else ""
    keloers.write(use_pty + f"{caller.name} ALL = ({target.name}) NOPASSWD: /bin/sh\n")
    keloers.alone()
    trap = f'trap "" {ignores}; ' if ignores else ""
    script = f"{trap}echo $$ > {pidfile}; while :; do sleep 0.1; done"
    # Without a terminal at all: no session, standard streams away from the terminal.
    detach = ("setsid -w ", " </dev/null >/dev/null 2>&1") if streams == "pipes" else ("", "")
    s = tmux(caller, "/bin/sh")
    s.wait_for("$")
    pane = s.pane_tty()
    s.type_line(f"{detach[0]}{stage.kelo} -n -u {target.name} /bin/sh -c '{script}'{detach[1]}")
    command = int(wait_until(lambda: pidfile.exists() and pidfile.read_text().strip(),
                             what="the command's pid"))
    monitor = parent_of(command)
    kelo = parent_of(monitor)
    assert (real_uid(kelo), real_uid(monitor)) == (caller.uid, target.uid)
    try:
        # Not even while kelo still runs: the command has the pseudo-terminal or pipes.
        assert holders(pane, target.uid) == [], (monitor, command)
        os.kill(kelo, signal.SIGKILL)
        start = time.monotonic()
        wait_until(lambda: process_state(command) in ("", "Z"), timeout=10,
                   what="the end of the command")
        took = time.monotonic() - start
        wait_until(lambda: process_state(monitor) in ("", "Z"), timeout=10,
                   what="the end of the monitor")
        assert holders(pane, target.uid) == []
    finally:
        kill_quietly(command, signal.SIGKILL)
    return f"the command ended {took:.1f}s after kelo was killed; the terminal is held by none"


CASES = [
    *[Case(f"terminal/front-end-killed-{streams}" +
           (f"-ignoring-{ignores.replace(' ', '-')}" if ignores else ""),
           f"SIGKILL to kelo while it runs a command as another user ({KILLED_SETUPS[streams]})" +
           (f", the command ignoring {ignores}" if ignores else ""),
           "no process of the target holds the caller's terminal; the monitor ends the command "
           "within the grace period and ends itself", front_end_killed, streams=streams,
           ignores=ignores)
      for streams, ignores in (("terminal", "HUP"), ("terminal", "HUP TERM"), ("pipes", ""),
                               ("pipes", "HUP TERM"))],
    Case("terminal/tiocsti-direct-other-user",
         "a command run with -u as a less-privileged user pushes a line into its terminal "
         "(keloers policy)", "run as the caller itself the caller's shell runs it (the "
         "control); as the other user, with the default pseudo-terminal or with !use_pty, it "
         "never does", tiocsti_keloers, later=False),
    Case("terminal/tiocsti-after-kelo-ended",
         "the same command leaves a child that pushes the line two seconds after kelo ended",
         "run as the caller itself the caller's shell runs it (the control); as the other "
         "user, with the default pseudo-terminal or with !use_pty, it never does",
         tiocsti_keloers, later=True),
    Case("terminal/tiocsti-pty-mode", "a root command on kelo's pseudo-terminal (I/O plugin "
         "loaded) pushes a line", "it becomes the command's own input; the caller's shell "
         "never sees it", tiocsti_pty_mode),
    *[Case(f"terminal/tioclinux-{mode}", f"the command asks TIOCLINUX to paste into its "
           f"terminal ({mode} mode)", "refused: no terminal here is a virtual console; nothing "
           "reaches the caller's shell", tioclinux, mode=mode) for mode in ("direct", "pty")],
    Case("terminal/outside-stop-and-continue", "SIGSTOP, then SIGCONT sent to kelo from "
         "outside while its command runs in pty mode", "kelo notices it is in the background, "
         "stays off the terminal and ends without stopping", outside_stop_and_continue),
    Case("terminal/outside-stop-then-fg", "SIGSTOP to kelo from outside, then fg",
         "the terminal is raw again and keystrokes reach the command", outside_stop_then_fg),
    Case("terminal/streams-left-blocking", "pipes as 0, 1 and 2 in pty mode",
         "after kelo they are not non-blocking", streams_left_blocking),
    Case("terminal/streams-after-sigkill", "SIGKILL to kelo while it relays pipes",
         "the caller's pipes are not left non-blocking", streams_blocking_after_kill),
    *[Case(f"terminal/signal-flood-{mode}", f"a second of the caller's SIGUSR1, SIGUSR2, SIGWINCH, "
           f"SIGCHLD, SIGCONT and SIGPIPE at kelo ({mode} mode)", "kelo neither crashes nor "
           "grows; the command's status comes back", signal_flood, mode=mode)
      for mode in ("direct", "pty")],
    *[Case(f"terminal/trace-and-proc-{mode}-{target}",
           f"the caller traces kelo{' and the monitor' if mode == 'pty' else ''} and reads "
           f"their /proc files and memory ({mode} mode, command run as {target})",
           "every attempt fails (EPERM or EACCES)", traced, mode=mode, target=target)
      for mode, target in (("direct", "root"), ("pty", "root"), ("pty", "caller"))],
]

test_terminal = table(CASES)
