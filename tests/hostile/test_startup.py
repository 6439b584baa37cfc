"""The process state a caller hands the set-user-id front end: the argument
vector, the standard descriptors, the signal mask and dispositions, the
resource limits and the size of the environment. kelo runs under the
recording test policy, which approves everything and records what it got.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import itertools
import os
import resource
import signal
import subprocess
import time

import pytest

from caller import popen_as, run_hostile
from kelotest.run import clean_env
from pty_support import wait_until
from table import Case, table


@pytest.fixture
def policy(stage, test_policy):
    test_policy.configure()
    stage.write_conf(test_policy.conf_line())
    return test_policy


def configure(stage, test_policy, test_io, mode: str, info=()) -> None:
    """The recording policy, with the recording I/O plugin in pty mode."""
    test_policy.configure(command_info_add=[*info, *(["use_pty=true"] if mode == "pty" else [])])
    stage.write_conf(test_policy.conf_line() + (test_io.conf_line() if mode == "pty" else ""))


# --- the argument vector and the standard descriptors --------------------------------

def empty_argv(stage, user, policy):
    libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
    env = [f"{k}={v}".encode() for k, v in clean_env(user).items()]
    envp = (ctypes.c_char_p * (len(env) + 1))(*env, None)
    argv = (ctypes.c_char_p * 1)(None)

    pid = os.fork()
    if pid == 0:
        try:
            os.setgroups(user.all_gids)
            os.setgid(user.gid)
            os.setuid(user.uid)
            os.chdir(user.home)
            fd = os.open(os.devnull, os.O_RDONLY)
            os.dup2(fd, 0)
            libc.execve(str(stage.kelo).encode(), argv, envp)
        finally:
            os._exit(127)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    opened = policy.last("open")
    assert opened.vector_dict("settings")["progname"] == "kelo"
    assert opened.vector_dict("settings")["implied_shell"] == "true"
    assert policy.last("check_policy")["argv"] == [user.shell]
    return "progname kelo, the caller's shell ran, status 0"


FD_REPORT = ("a=$(readlink /proc/$$/fd/0); b=$(readlink /proc/$$/fd/1);"
             " c=$(readlink /proc/$$/fd/2); printf '%s\\n' $a $b $c > {out}")


def closed_fds(stage, user, policy, shared_tmp, closed):
    """Where the caller left 0, 1 or 2 closed the command finds a harmless device
    (glibc itself fills a set-user-id program's closed input with /dev/full)."""
    out = shared_tmp / "fds"

    def close_them():
        for fd in closed:
            os.close(fd)
    p = popen_as(user, [stage.kelo, "/bin/sh", "-c", FD_REPORT.format(out=out)],
                 preexec=close_them, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                 stderr=subprocess.PIPE)
    p.communicate(timeout=30)
    assert p.returncode == 0
    targets = out.read_text().splitlines()
    for fd in range(3):
        if fd in closed:
            assert targets[fd] in ("/dev/null", "/dev/full"), (closed, targets)
        else:
            assert targets[fd].startswith("pipe:"), (closed, targets)
    assert policy.last("close").int("exit_status") == 0
    return f"the command's 0-2: {', '.join(targets)}"


# The command's view of 0 to 2: target and the status flags' access mode
# (0 read, 1 write, 2 both), then whether it can read 0 and write 1 and 2.
FD_MODES = ("for fd in 0 1 2; do printf '%s %s\\n' \"$(readlink /proc/$$/fd/$fd)\" "
            "\"$(sed -n 's/^flags:[[:space:]]*//p' /proc/$$/fdinfo/$fd)\" >> {out}; done;"
            " cat >/dev/null || exit 10; echo out || exit 11; echo err >&2 || exit 12")


def closed_combination(stage, user, test_policy, test_io, shared_tmp, closed, mode):
    """Each combination of closed standard descriptors: the command gets
    the caller's open ones as they were, and /dev/null open for reading
    and writing in place of each closed one, so it reads an empty input
    and writes into nothing without an error; in pty mode the relay's
    pipes lead there."""
    configure(stage, test_policy, test_io, mode)
    out = shared_tmp / "fds"

    def close_them():
        for fd in closed:
            os.close(fd)
    p = popen_as(user, [stage.kelo, "/bin/sh", "-c", FD_MODES.format(out=out)],
                 preexec=close_them, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                 stderr=subprocess.PIPE)
    stdout, stderr = p.communicate(timeout=30)
    got = [line.split() for line in out.read_text().splitlines()]
    assert p.returncode == 0, (p.returncode, got, stderr)
    assert test_policy.last("close").int("exit_status") == 0
    for fd in range(3):
        target, flags = got[fd][0], int(got[fd][1], 8)
        if mode == "pty" or fd not in closed:
            assert target.startswith("pipe:"), (fd, got)
        else:
            assert (target, flags & 3) == ("/dev/null", os.O_RDWR), (fd, got)
    if 1 not in closed:
        assert stdout == b"out\n", stdout
    if 2 not in closed:
        assert stderr.endswith(b"err\n"), stderr
    return "; ".join(f"{fd}: {t} {int(f, 8) & 3}" for fd, (t, f) in enumerate(got))


def directory_fd(stage, user, test_policy, test_io, shared_tmp, fd, mode):
    """A directory is open, so it passes for a descriptor; nothing can be read
    from it or written to it. Direct mode hands it to the command as it is;
    pty mode relays the stream, which must then simply end."""
    configure(stage, test_policy, test_io, mode)
    out = shared_tmp / "fds"
    script = FD_REPORT.format(out=out) + "; cat 2>/dev/null; echo out; echo err >&2; exit 3"

    def directory_onto_fd():
        d = os.open("/", os.O_RDONLY | os.O_DIRECTORY)
        os.dup2(d, fd)
        os.close(d)
    pipes = {n: subprocess.PIPE for n in ("stdin", "stdout", "stderr")}
    del pipes[("stdin", "stdout", "stderr")[fd]]
    p = popen_as(user, [stage.kelo, "/bin/sh", "-c", script], preexec=directory_onto_fd,
                 **pipes)
    stdout, stderr = p.communicate(b"typed\n" if fd != 0 else None, timeout=30)
    close = test_policy.last("close")
    if fd == 1 and mode == "pty" and p.returncode != 3:
        # The relay cannot write out what the command writes, so it stops
        # reading: a write that comes after that meets a pipe nobody reads.
        assert p.returncode == 128 + signal.SIGPIPE, (p.returncode, stdout, stderr)
        assert (close.int("exit_status"), close.int("error")) == (signal.SIGPIPE, 0)
        return "status 141: the command's output had nowhere to go, like a closed pipe"
    assert p.returncode == 3, (p.returncode, stdout, stderr)
    assert (os.WEXITSTATUS(close.int("exit_status")), close.int("error")) == (3, 0)
    targets = out.read_text().splitlines()
    if mode == "direct":
        assert targets[fd] == "/", targets
    else:
        assert all(t.startswith("pipe:") for t in targets), targets
    if fd == 0:
        assert (stdout, stderr) == (b"out\n", b"err\n")
    elif fd == 1:
        assert stderr.endswith(b"err\n") and b"out\n" not in stderr, stderr
    else:
        assert stdout == b"typed\nout\n", stdout
    return f"status 3; the command's {fd}: {targets[fd]}"


def descriptors_of_kelo(stage, user, keloers, record, run_as, shared_tmp, iolog_dir):
    """kelo and its plugins hold the configuration, plugins, the terminal,
    the pseudo-terminal's master, the back channel, logs and syslog: none of
    it may reach the command. The caller's own descriptor 7 reaches it
    unless the policy closes from 3, as keloers does."""
    log = shared_tmp / "kelo.log"
    keloers.write(f"Defaults logfile={log}, log_output, iolog_dir={iolog_dir.path}\n"
                  f"{user.name} ALL = (root) NOPASSWD: /bin/sh\n")
    keloers.alone()
    seen = {}
    for policy in ("keloers", "recording"):
        if policy == "recording":
            record()
        r = run_as(user, ["/bin/sh", "-c", f"exec 7</etc/hostname; exec {stage.kelo} -n /bin/sh "
                          "-c 'ls -l /proc/$$/fd'"])
        assert r.returncode == 0, r.stderr
        fds = dict(line.split()[-3::2] for line in r.stdout.splitlines() if " -> " in line)
        want = {"0", "1", "2"} | ({"7"} if policy == "recording" else set())
        assert set(fds) == want, (policy, fds)
        if policy == "recording":
            assert fds["7"] == "/etc/hostname"
        seen[policy] = " ".join(sorted(fds))
    return "; ".join(f"{k}: {v}" for k, v in seen.items())


# --- signals ---------------------------------------------------------------------------

CATCHABLE = set(signal.Signals) - {signal.SIGKILL, signal.SIGSTOP}


def blocked_mask(stage, user, policy):
    """A caller's blocked mask is dropped: the command starts with none blocked,
    and kelo still collects its status with SIGCHLD ignored by the caller."""
    def hostile():
        signal.pthread_sigmask(signal.SIG_BLOCK, CATCHABLE)
        for sig in (signal.SIGCHLD, signal.SIGTERM, signal.SIGINT):
            signal.signal(sig, signal.SIG_IGN)
    r = run_hostile(user, [stage.kelo, "/bin/sh", "-c", "grep SigBlk /proc/self/status; exit 7"],
                    hostile)
    assert r.returncode == 7, r.stderr
    assert r.stdout.split() == ["SigBlk:", "0000000000000000"]
    assert os.WEXITSTATUS(policy.last("close").int("exit_status")) == 7
    return "status 7, nothing blocked in the command"


HUP_INT_QUIT = (1 << 0) | (1 << 1) | (1 << 2)


def everything_ignored(stage, user, test_policy, test_io, shared_tmp, mode):
    """Every signal that can be is ignored and blocked when kelo starts: it
    still collects the status and still relays what it is sent, and the
    command gets back only the ignores nohup relies on."""
    configure(stage, test_policy, test_io, mode)
    got = shared_tmp / "got-usr1"

    def hostile():
        signal.pthread_sigmask(signal.SIG_BLOCK, CATCHABLE)
        for sig in CATCHABLE:
            try:
                signal.signal(sig, signal.SIG_IGN)
            except (OSError, ValueError):
                pass
    script = (f"trap 'echo usr1 > {got}; exit 5' USR1; grep -E '^Sig(Ign|Blk)' /proc/self/status;"
              " echo ready; while :; do sleep 0.1; done")
    p = popen_as(user, [stage.kelo, "/bin/sh", "-c", script], hostile, stdin=subprocess.DEVNULL,
                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines = [p.stdout.readline() for _ in range(3)]
    assert lines[2] == "ready\n", lines
    values = dict(line.strip().split(":\t") for line in lines[:2])
    p.send_signal(signal.SIGUSR1)
    out, err = p.communicate(timeout=30)
    assert p.returncode == 5, (out, err)
    assert got.read_text() == "usr1\n"
    assert int(values["SigIgn"], 16) == HUP_INT_QUIT
    assert int(values["SigBlk"], 16) == 0
    return f"SigIgn {values['SigIgn']}, SigBlk {values['SigBlk']}; SIGUSR1 relayed, status 5"


def nohup_ignores(stage, user, policy, run_as):
    # nohup and a shell's background jobs leave HUP, INT and QUIT ignored, and
    # the command keeps that; any other ignored signal is back at its default.
    r = run_as(user, ["/bin/sh", "-c",
                      f"trap '' HUP INT QUIT TERM USR1 XFSZ PIPE; exec {stage.kelo} /bin/grep -E "
                      "'^Sig(Ign|Blk)' /proc/self/status"])
    assert r.returncode == 0, r.stderr
    values = dict(line.split(":") for line in r.stdout.splitlines())
    assert int(values["SigIgn"], 16) == HUP_INT_QUIT
    assert int(values["SigBlk"], 16) == 0
    return f"SigIgn {values['SigIgn'].strip()}"


# --- resource limits -----------------------------------------------------------------

def caller_state():
    """A caller who ignores many signals and lowered limits.

    The file-size and processor-time limits are lowered as "ulimit -S"
    does, the soft value alone: a hard limit that a caller lowered can be
    lifted only with CAP_SYS_RESOURCE, which containers may withhold.
    """
    for signo in (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGXFSZ,
                  signal.SIGCHLD, signal.SIGPIPE, signal.SIGTERM, signal.SIGUSR1,
                  signal.SIGXCPU, signal.SIGALRM):
        signal.signal(signo, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (2048, resource.RLIM_INFINITY))
    resource.setrlimit(resource.RLIMIT_CPU, (100, resource.RLIM_INFINITY))
    resource.setrlimit(resource.RLIMIT_NOFILE, (256, 512))
    resource.setrlimit(resource.RLIMIT_CORE, (4096, 8192))


def limits_and_ignored(text: str) -> dict[str, tuple[str, ...]]:
    """The command's SigIgn mask and limits, from /proc/self/status and limits."""
    found: dict[str, tuple[str, ...]] = {}
    for line in text.replace("\r", "").splitlines():
        _, _, line = line.partition(":")
        if line.startswith("SigIgn:"):
            found["ignored"] = (line.split()[1],)
        for name in ("Max cpu time", "Max file size", "Max open files", "Max core file size"):
            if line.startswith(name):
                found[name] = tuple(line[len(name):].split()[:2])
    return found


def signals_and_limits(stage, run_as, test_policy, users, mode):
    """Only the ignoring of SIGHUP, SIGINT and SIGQUIT is handed on (nohup,
    background jobs); the file-size and processor-time limits, which could
    cut a privileged command off mid-write, are lifted; descriptor and
    core-file limits stay the caller's."""
    caller, target = users.create(), users.create()
    test_policy.configure(command_info=["command=/bin/grep", f"runas_uid={target.uid}",
                                        f"runas_gid={target.gid}",
                                        *(["use_pty=true"] if mode == "pty" else [])])
    stage.write_conf(test_policy.conf_line())
    proc = run_as(caller, [stage.kelo, "/bin/grep", "-E",
                           "^SigIgn|^Max (cpu time|file size|open files|core file size)",
                           "/proc/self/status", "/proc/self/limits"],
                  preexec_fn=caller_state)
    assert proc.returncode == 0, proc.stderr
    found = limits_and_ignored(proc.stdout)
    assert found == {
        "ignored": ("0000000000000007",),
        "Max cpu time": ("unlimited", "unlimited"),
        "Max file size": ("unlimited", "unlimited"),
        "Max open files": ("256", "512"),
        "Max core file size": ("4096", "8192"),
    }, proc.stdout
    return "; ".join(f"{k} {' '.join(v)}" for k, v in found.items())


RAN = "the command runs"


def odd_limit(stage, user, test_policy, test_io, mode, limit, value, refusal):
    """A soft limit set as low as the caller likes (the hard one is kept):
    kelo either runs the command, or refuses with a message of its own
    before anything ran; it never dies of the limit half-way."""
    configure(stage, test_policy, test_io, mode)
    res = getattr(resource, f"RLIMIT_{limit}")

    def lower():
        resource.setrlimit(res, (value, resource.getrlimit(res)[1]))
    r = run_hostile(user, [stage.kelo, "/bin/echo", "ran"], lower)
    if refusal is None:
        assert (r.returncode, r.stdout, r.stderr) == (0, "ran\n", ""), r
        return RAN
    assert r.returncode in (1, 127) and r.stdout == "", r
    assert refusal in r.stderr, r.stderr
    assert test_policy.all("close") == []
    return f"status {r.returncode}: {r.stderr.strip().splitlines()[-1]}"


# Refused at start-up, before anything is decided or logged.
START_REFUSALS = ("stack size", "address space", "data size", "open files")


def lowered_limit(stage, keloers, users, shared_tmp, mode, limit, value, target, refusal,
                  may_run=False):
    """A limit the caller lowered, the hard one too (root may lack CAP_SYS_RESOURCE and
    then cannot raise it), under keloers and its PAM session: kelo either runs the
    command, or refuses with a message of its own; it never dies of the limit, and its
    log never says alone that a command it did not run was allowed. MAY_RUN: whether
    the kernel lets the command start depends on kelo's capabilities; both ends are
    right."""
    caller, other = users.create(), users.create()
    log = shared_tmp / "kelo.log"
    settings = {"direct": "", "pty": ", use_pty",
                "recorded": f", log_output, iolog_dir={shared_tmp}/io"}[mode]
    keloers.write(f"Defaults logfile={log}, loglinelen=0, !syslog{settings}\n"
                  f"{caller.name} ALL = (ALL) NOPASSWD: ALL\n")
    keloers.alone()
    res = getattr(resource, f"RLIMIT_{limit}")
    name = "root" if target == "root" else other.name

    def lower():
        resource.setrlimit(res, (value, value))
    r = run_hostile(caller, [stage.kelo, "-n", "-u", name, "/usr/bin/whoami"], lower)
    lines = log.read_bytes().splitlines() if log.exists() else []
    if refusal is None or may_run and r.returncode == 0:
        assert (r.returncode, r.stdout, r.stderr) == (0, f"{name}\n", ""), r
        assert len(lines) == 1 and b"COMMAND=/usr/bin/whoami" in lines[0], lines
        return RAN
    # A signal's death is negative; kelo's own refusal is 1.
    assert r.returncode == 1 and r.stdout == "", r
    assert r.stderr.startswith("kelo: ") and refusal in r.stderr, r.stderr
    if refusal in START_REFUSALS:
        assert lines == [], lines
    else:
        [allowed, failed] = lines
        assert b" : command not run: " in failed and allowed.endswith(
            failed.partition(b" : command not run: ")[2].partition(b" ; ")[2]), lines
    return f"status 1: {r.stderr.strip().splitlines()[-1]}"


def no_core_dump(stage, user, policy, signo):
    """kelo holds root's data and the caller's secrets: a signal that dumps
    core by default, sent by the caller, must leave no core file, however
    the caller set the core-file limit."""
    with open("/proc/sys/kernel/core_pattern") as f:
        pattern = f.read().strip()
    if pattern.startswith("|") or "/" in pattern:
        pytest.skip(f"core files go elsewhere here (core_pattern {pattern!r})")

    def unlimited_core():
        resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY,
                                                  resource.RLIM_INFINITY))
    p = popen_as(user, [stage.kelo, "/bin/sh", "-c", "echo $$; exec sleep 30"], unlimited_core,
                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    command = int(p.stdout.readline())
    try:
        os.kill(p.pid, signo)
        p.wait(timeout=10)
    finally:
        os.kill(command, signal.SIGKILL)
        p.communicate()
    assert p.returncode == -signo, p.returncode
    cores = [f.name for f in user.home.iterdir() if f.name.startswith("core")]
    assert cores == [], cores
    # The control: the caller's own program leaves one where kelo left none.
    p = popen_as(user, ["/bin/sleep", "30"], unlimited_core)
    wait_until(lambda: os.readlink(f"/proc/{p.pid}/exe") == "/usr/bin/sleep", what="exec")
    os.kill(p.pid, signo)
    p.wait(timeout=10)
    cores = [f for f in user.home.iterdir() if f.name.startswith("core")]
    assert cores, "the caller's own sleep left no core file either"
    for f in cores:
        f.unlink()
    return (f"kelo died of {signal.Signals(signo).name} without a core file; "
            "the caller's own sleep left one")


# --- the environment -------------------------------------------------------------------

def huge_environment(stage, user, policy, run_as):
    env = {f"K{i}": "v" * 200 for i in range(2000)}
    env["TRICKY"] = "a=b=c\t%s%n"
    r = run_as(user, [stage.kelo, "true"], env=env)
    assert r.returncode == 0, r.stderr
    user_env = policy.last("open").vector_dict("user_env")
    assert user_env["K1999"] == "v" * 200 and user_env["TRICKY"] == "a=b=c\t%s%n"
    assert len(policy.last("open")["user_env"]) == len(clean_env(user, env))
    return f"{len(user_env)} variables reached the policy unchanged"


def ten_thousand_variables(stage, user, policy, run_as):
    env = {f"V{i}": f"{i}" for i in range(10_000)}
    start = time.monotonic()
    r = run_as(user, [stage.kelo, "/bin/sh", "-c", "echo $V0 $V9999"], env=env)
    took = time.monotonic() - start
    assert (r.returncode, r.stdout, r.stderr) == (0, "0 9999\n", "")
    assert len(policy.last("open")["user_env"]) == len(clean_env(user, env))
    return f"the policy got all {len(env)}, the command ran, {took:.2f}s"


CASES = [
    Case("startup/argc-0", "execve kelo with an empty argument vector (argc 0)",
         'the program name is "kelo", the implied shell runs, status 0', empty_argv),
    Case("startup/fd-1-closed", "start kelo with descriptor 1 closed",
         "1 becomes /dev/null for the command; it runs normally", closed_fds, closed=(1,)),
    Case("startup/fds-0-1-2-closed", "start kelo with descriptors 0, 1 and 2 closed",
         "all three become /dev/null (or /dev/full); the command runs", closed_fds,
         closed=(0, 1, 2)),
    *[Case(f"startup/closed-{'-'.join(map(str, closed)) or 'none'}-{mode}",
           f"start kelo ({mode} mode) with descriptors {closed or 'none'} closed, the others "
           "pipes",
           "the command gets the caller's pipes and /dev/null for reading and writing in place "
           "of each closed one: it reads an empty input and writes without an error",
           closed_combination, closed=closed, mode=mode)
      for mode in ("direct", "pty")
      for closed in [c for n in range(4) for c in itertools.combinations((0, 1, 2), n)]],
    *[Case(f"startup/fd-{fd}-directory-{mode}",
           f"start kelo ({mode} mode) with descriptor {fd} open on a directory",
           "no crash or hang; the command runs with its status passed on; direct mode hands "
           "the directory on; pty mode relays pipes: input that ends at once, output that is "
           "dropped (a command that goes on writing meets a closed pipe: SIGPIPE)",
           directory_fd, fd=fd, mode=mode)
      for mode in ("direct", "pty") for fd in (0, 1, 2)],
    Case("startup/descriptors-reaching-the-command", "the caller's descriptor 7 open, the "
         "command logged by the I/O plugin, under keloers and under the recording policy",
         "the command gets 0, 1 and 2 (and the caller's 7 where the policy does not close it), "
         "never a descriptor of kelo or its plugins", descriptors_of_kelo),
    Case("startup/signals-blocked", "block every signal and ignore SIGCHLD, SIGTERM, SIGINT",
         "the command starts with nothing blocked; kelo still collects its status",
         blocked_mask),
    *[Case(f"startup/signals-ignored-{mode}",
           f"ignore and block every catchable signal, then send kelo SIGUSR1 ({mode} mode)",
           "the command gets only HUP, INT and QUIT ignored and nothing blocked; SIGUSR1 "
           "reaches it; its status comes back", everything_ignored, mode=mode)
      for mode in ("direct", "pty")],
    Case("startup/nohup-ignores", "trap '' HUP INT QUIT TERM USR1 XFSZ PIPE, then exec kelo",
         "the command keeps only HUP, INT and QUIT ignored", nohup_ignores),
    *[Case(f"startup/limits-and-ignores-{mode}",
           f"lower FSIZE, CPU, NOFILE and CORE limits and ignore ten signals ({mode} mode)",
           "FSIZE and CPU are lifted for the command, NOFILE and CORE are the caller's, only "
           "HUP, INT and QUIT stay ignored", signals_and_limits, mode=mode)
      for mode in ("direct", "pty")],
    *[Case(f"startup/limit-{limit.lower()}-{value}-{mode}",
           f"soft RLIMIT_{limit} {value} ({mode} mode)",
           RAN if refusal is None else f'refused before anything runs: "{refusal}"',
           odd_limit, limit=limit, value=value, mode=mode, refusal=refusal)
      for limit, value, modes, refusal in [
          ("STACK", 16 * 1024, ("direct", "pty"), None),
          ("NOFILE", 3, ("direct",), "error while loading shared libraries"),
          ("NOFILE", 5, ("direct", "pty"), None),
          ("NOFILE", 12, ("pty",), None),
          ("AS", 32 * 1024 * 1024, ("direct", "pty"), None),
          ("DATA", 1024 * 1024, ("direct", "pty"), None),
          ("NPROC", 0, ("direct", "pty"), None),
          ("SIGPENDING", 0, ("pty",), None),
          ("MEMLOCK", 0, ("pty",), None),
          ("MSGQUEUE", 0, ("pty",), None),
          ("RTTIME", 0, ("pty",), None),
      ] for mode in modes],
    *[Case(f"startup/hard-limit-{limit.lower()}-{value}-{target}-{mode}",
           f"soft and hard RLIMIT_{limit} {value}, then kelo -n -u {target} under keloers "
           f"and PAM ({mode} mode)",
           RAN if refusal is None else ("the command runs, or is " if may_run else "")
           + f'refused with "{refusal}"'
           + (", nothing logged" if refusal in START_REFUSALS else
              ', the allowed line followed by one saying "command not run"'),
           lowered_limit, limit=limit, value=value, target=target, mode=mode, refusal=refusal,
           may_run=may_run)
      for limit, value, target, refusal, may_run in [
          ("STACK", 260 * 1024, "root", "stack size", False),
          ("STACK", 1024 * 1024, "root", None, False),
          ("AS", 16 * 1024 * 1024, "root", "address space", False),
          ("AS", 64 * 1024 * 1024, "root", None, False),
          ("DATA", 1024 * 1024, "root", "data size", False),
          ("DATA", 64 * 1024 * 1024, "root", None, False),
          ("NOFILE", 16, "root", "open files", False),
          ("NOFILE", 64, "root", None, False),
          ("NPROC", 0, "root", None, False),
          ("NPROC", 0, "other", "Resource temporarily unavailable", True),
          ("MEMLOCK", 0, "other", None, False),
      ] for mode in ("direct", "pty", "recorded")],
    *[Case(f"startup/no-core-dump-{signal.Signals(signo).name}",
           f"RLIMIT_CORE unlimited, then {signal.Signals(signo).name} sent to kelo by the caller",
           "kelo dies without leaving a core file", no_core_dump, signo=signo)
      for signo in (signal.SIGABRT, signal.SIGSEGV)],
    Case("startup/environment-huge", "2000 variables of 200 bytes and one with %s%n",
         "every variable reaches the policy unchanged", huge_environment),
    Case("startup/environment-10000", "an environment of 10,000 variables",
         "all reach the policy, the command runs", ten_thousand_variables),
]

test_startup = table(CASES)
