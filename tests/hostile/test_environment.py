"""The caller's environment: the loader, locale and conversion variables
must not steer the set-user-id front end or its monitor, and the
variables that steer programs (the loader's, shells', interpreters') reach
the command only when the policy keeps them.

The recording test policy hands the command the caller's environment
unchanged, so under it the command shows that a planted library or
catalogue would have worked; the keloers policy shows what a real policy
keeps.
"""

from __future__ import annotations

import os
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

from caller import popen_as
from kelotest.keloers import HOSTILE_ENV
from kelotest.run import clean_env
from pty_support import kill_quietly, wait_until
from table import Case, table

# Built with -DMARKER=...: its constructor appends the program it was loaded
# into to MARKER; la_version makes it an audit library as well.
MARKER_LIBRARY = r"""
#include <fcntl.h>
#include <unistd.h>
unsigned int la_version(unsigned int version) { return version; }
__attribute__((constructor)) static void mark(void)
{
    char exe[512];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n < 0) n = 0;
    exe[n] = '\n';
    int fd = open(MARKER, O_WRONLY | O_APPEND | O_CREAT, 0666);
    if (fd >= 0) {
        (void)write(fd, exe, (size_t)n + 1);
        close(fd);
    }
}
"""


@pytest.fixture
def planted(user, shared_tmp):
    """A directory of the caller's with a library whose constructor leaves a mark."""
    d = user.home / "planted"
    d.mkdir()
    marker = shared_tmp / "loaded-into"
    src = d / "mark.c"
    src.write_text(MARKER_LIBRARY)
    subprocess.run(["cc", "-shared", "-fPIC", f'-DMARKER="{marker}"', "-o", str(d / "mark.so"),
                    str(src)], check=True)
    for p in (d, *d.iterdir()):
        os.chown(p, user.uid, user.gid)
    return d, marker


def mapped(pid: int) -> set[str]:
    with open(f"/proc/{pid}/maps") as f:
        return {line.split(None, 5)[5].strip() for line in f if len(line.split(None, 5)) == 6}


def children(pid: int) -> list[int]:
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        return [int(p) for p in f.read().split()]


def while_running(stage, user, test_policy, test_io, env, check):
    """kelo in pty mode running sleep with ENV; CHECK(kelo, monitor, command) meanwhile."""
    test_policy.configure(command_info_add=["use_pty=true"])
    stage.write_conf(test_policy.conf_line() + test_io.conf_line())
    p = popen_as(user, [stage.kelo, "/bin/sleep", "30"], env=clean_env(user, env),
                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    command = None
    try:
        monitor = wait_until(lambda: children(p.pid) and children(p.pid)[0], what="the monitor")
        command = wait_until(lambda: children(monitor) and children(monitor)[0],
                             what="the command")
        wait_until(lambda: os.readlink(f"/proc/{command}/exe") == "/usr/bin/sleep",
                   what="the command's exec")
        return check(p.pid, monitor, command)
    finally:
        if command is not None:
            kill_quietly(command, signal.SIGKILL)
        p.wait(timeout=30)


def front_end_ignores(stage, user, test_policy, test_io, planted, variable):
    """The front end and its monitor map nothing of the caller's and run no
    constructor of the caller's; the C library of a set-user-id program
    removes the variable before anything else sees it, so no policy ever
    gets it either. The control: the caller's own sleep loads what the
    variable names."""
    d, marker = planted
    if variable == "LD_LIBRARY_PATH":
        shutil.copy("/lib/x86_64-linux-gnu/libc.so.6", d / "libc.so.6")
        os.chown(d / "libc.so.6", user.uid, user.gid)
    value = str(d) if variable == "LD_LIBRARY_PATH" else str(d / "mark.so")
    env = clean_env(user, {variable: value})

    def check(kelo, monitor, command):
        for pid in (kelo, monitor):
            assert not [m for m in mapped(pid) if m.startswith(str(user.home))], mapped(pid)
    while_running(stage, user, test_policy, test_io, {variable: value}, check)
    assert not marker.exists(), marker.read_text()
    assert variable not in test_policy.last("open").vector_dict("user_env")

    control = popen_as(user, ["/bin/sleep", "30"], env=env)
    try:
        wait_until(lambda: [m for m in mapped(control.pid) if m.startswith(str(d))],
                   what="the caller's own sleep loading it")
    finally:
        control.kill()
        control.wait()
    return (f"kelo and its monitor: nothing of the caller's; the policy never saw {variable}; "
            "the caller's own sleep loaded it")


GCONV_MODULES = "module INTERNAL KTEVIL// mark 1\nmodule KTEVIL// INTERNAL mark 1\n"


def locale_paths_ignored(stage, user, test_policy, test_io, planted):
    """LOCPATH naming a compiled locale of the caller's, GCONV_PATH a
    conversion module, NLSPATH a catalogue: the front end opens and maps
    none of them."""
    d, marker = planted
    subprocess.run(["localedef", "-i", "C", "-f", "UTF-8", str(d / "kt_XX.UTF-8")],
                   check=True, capture_output=True)
    shutil.copy(d / "mark.so", d / "mark.so.gconv")
    (d / "gconv-modules").write_text(GCONV_MODULES)
    for p in d.rglob("*"):
        os.chown(p, user.uid, user.gid)
    env = {"LOCPATH": str(d), "LC_ALL": "kt_XX.UTF-8", "GCONV_PATH": str(d),
           "NLSPATH": f"{d}/%N", "LANGUAGE": "de"}

    def check(kelo, monitor, command):
        for pid in (kelo, monitor):
            assert not [m for m in mapped(pid) if m.startswith(str(user.home))], mapped(pid)
            fds = [os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")]
            assert not [f for f in fds if f.startswith(str(user.home))], fds
    while_running(stage, user, test_policy, test_io, env, check)
    assert not marker.exists() or str(stage.kelo) not in marker.read_text()
    return "no locale, conversion module or catalogue of the caller's mapped or open"


def catalogue(directory: Path, translations: dict[str, str]) -> None:
    """DIRECTORY/LC_MESSAGES/kelo.mo with TRANSLATIONS."""
    (directory / "LC_MESSAGES").mkdir(parents=True)
    po = directory / "kelo.po"
    po.write_text('msgid ""\nmsgstr "Content-Type: text/plain; charset=UTF-8\\n"\n\n' +
                  "".join(f'msgid "{k}"\nmsgstr "{v}"\n\n' for k, v in translations.items()))
    subprocess.run(["msgfmt", "-o", str(directory / "LC_MESSAGES" / "kelo.mo"), str(po)],
                   check=True)


SETUID_MSG = "must be setuid root"
C_MSG = "the argument to -C must be a number greater than or equal to 3"


def language_with_a_path(stage, user, run_as, test_policy, planted, shared_tmp):
    """A LANGUAGE that climbs out of the catalogue directory into one of the
    caller's, whose translation holds format directives: kelo must not
    use it. A copy of kelo without the set-user-id bit, an ordinary
    program, does: that shows the catalogue would work."""
    d, _ = planted
    lang = d / "xx"
    catalogue(lang, {SETUID_MSG: "PLANTED setuid text", C_MSG: "PLANTED %s%s%s%s%n"})
    for p in (lang, *lang.rglob("*")):
        os.chown(p, user.uid, user.gid)
    climb = "../" * 12 + str(lang).lstrip("/")
    env = {"LANG": "C.UTF-8", "LANGUAGE": climb}
    copy = shared_tmp / "kelo-copy"
    shutil.copy(stage.kelo, copy)
    os.chmod(copy, 0o755)
    control = run_as(user, [copy, "true"], env=env)
    assert control.stderr == "kelo-copy: PLANTED setuid text\n", control.stderr
    test_policy.configure()
    stage.write_conf(test_policy.conf_line())
    r = run_as(user, [stage.kelo, "-C", "2", "true"], env=env)
    assert r.returncode == 1
    assert r.stderr.startswith(f"kelo: {C_MSG}\nusage: kelo "), r.stderr
    r = run_as(user, [stage.kelo, "-C", "2", "true"], env={"LC_ALL": climb, "LANG": climb})
    assert r.stderr.startswith(f"kelo: {C_MSG}\nusage: kelo "), r.stderr
    return "the untranslated message; the copy without set-user-id printed the planted one"


def tz_fifo(stage, keloers, run_as, user, shared_tmp):
    """TZ naming a FIFO the caller made: root reading it would hang for
    ever. The keloers policy writes a log line with the local time."""
    fifo = user.home / "zone"
    os.mkfifo(fifo)
    os.chown(fifo, user.uid, user.gid)
    logfile = shared_tmp / "kelo.log"
    keloers.write(f"Defaults logfile={logfile}\n{user.name} ALL = (root) NOPASSWD: /bin/true\n")
    keloers.alone()
    for tz in (str(fifo), f":{fifo}", f"/usr/share/zoneinfo/../../../{str(fifo).lstrip('/')}"):
        start = time.monotonic()
        r = run_as(user, [stage.kelo, "-n", "/bin/true"], env={"TZ": tz}, timeout=20)
        assert (r.returncode, r.stderr) == (0, ""), (tz, r)
        assert time.monotonic() - start < 10, tz
    assert logfile.read_text().count("COMMAND=/bin/true") == 3
    return "kelo never opened the FIFO; the command ran and was logged each time"


def tz_dates_the_log(stage, keloers, run_as, user, shared_tmp):
    """A zone of the caller's choosing (POSIX rules, a day either way, a
    file of the zone database) would date root's log line as she likes."""
    logfile = shared_tmp / "kelo.log"
    keloers.write(f"Defaults logfile={logfile}\n{user.name} ALL = (root) NOPASSWD: /bin/true\n")
    keloers.alone()
    zones = ("XYZ+24", "UTC-14", ":Pacific/Kiritimati", "Etc/GMT+12")
    for tz in zones:
        r = run_as(user, [stage.kelo, "-n", "/bin/true"], env={"TZ": tz}, timeout=20)
        assert (r.returncode, r.stderr) == (0, ""), (tz, r)
        now = time.time()
        line = [ln for ln in logfile.read_text().splitlines() if not ln[:1].isspace()][-1]
        stamp = time.strptime(f"{time.localtime(now).tm_year} {line[:15]}", "%Y %b %d %H:%M:%S")
        assert abs(time.mktime(stamp) - now) < 120, (tz, line)
    return "every line dated in the host's own zone"


# --- what the keloers policy lets reach the command -------------------------------------

def env_of(run_as, stage, user, env=None):
    r = run_as(user, [stage.kelo, "-n", "env"], env=env)
    assert r.returncode == 0, r.stderr
    return dict(line.split("=", 1) for line in r.stdout.splitlines() if "=" in line)


def allow_env(keloers, caller, defaults=""):
    keloers.write((f"Defaults {defaults}\n" if defaults else "") +
                  f"{caller.name} ALL = (root) NOPASSWD: /usr/bin/env\n")
    keloers.alone()


def policy_env(stage, keloers, run_as, user, defaults, extra, present, absent):
    allow_env(keloers, user, defaults)
    env = env_of(run_as, stage, user, env=extra)
    for key, value in present.items():
        assert env.get(key) == value, (key, env)
    for key in absent:
        assert key not in env, (key, env)
    reached = sorted(k for k in extra if k in env)
    return f"reached the command: {', '.join(reached) or 'none'}"


KEEPABLE = {"BASH_ENV": "/tmp/evil", "ENV": "/tmp/evil", "IFS": "/", "PERL5LIB": "/tmp",
            "PYTHONPATH": "/tmp", "SHELLOPTS": "xtrace"}
# What the C library removes from a set-user-id program's environment.
LOADER = {"LD_PRELOAD": "/tmp/x.so", "LD_LIBRARY_PATH": "/tmp", "LD_AUDIT": "/tmp/x.so",
          "GCONV_PATH": "/tmp", "LOCPATH": "/tmp", "NLSPATH": "/tmp/%N", "TZDIR": "/tmp",
          "TMPDIR": "/tmp/x", "HOSTALIASES": "/tmp/h", "RES_OPTIONS": "debug"}
UNKEEPABLE = {"LANGUAGE": "../../tmp/x", "TZ": "/tmp/zone"}


def path_of_the_callers(stage, keloers, run_as, user):
    """The caller's own "id" first in PATH, in ".", in an empty element:
    the policy allows /usr/bin/id only, and kelo must never run the
    caller's program as root, whatever PATH finds."""
    bindir = user.home / "bin"
    bindir.mkdir()
    os.chown(bindir, user.uid, user.gid)
    for p in (bindir / "id", user.home / "id"):
        p.write_text("#!/bin/sh\necho CALLERS-OWN\n")
        os.chmod(p, 0o755)
        os.chown(p, user.uid, user.gid)
    keloers.write(f"{user.name} ALL = (root) NOPASSWD: /usr/bin/id\n")
    keloers.alone()
    ran = []
    for path in (f".:{bindir}:/usr/bin", f"{bindir}:/usr/bin", "", "::/usr/bin"):
        for command in ("id", "./id"):
            r = run_as(user, [stage.kelo, "-n", command, "-u"], env={"PATH": path})
            assert "CALLERS-OWN" not in r.stdout, (path, command, r.stdout)
            if r.returncode == 0:
                assert r.stdout == "0\n", (path, command, r.stdout)
                ran.append(f"{command} with PATH={path!r}")
            else:
                assert "is not allowed to execute" in r.stderr, (path, command, r.stderr)
    return f"the caller's id never ran; /usr/bin/id ran for {', '.join(ran) or 'none'}"


def ten_thousand_variables(stage, keloers, run_as, user):
    allow_env(keloers, user, "env_keep+=V9999")
    env = env_of(run_as, stage, user, env={f"V{i}": "x" for i in range(10_000)})
    assert env["V9999"] == "x" and "V1" not in env
    return "V9999 kept, the rest reset"


CASES = [
    *[Case(f"environment/{v}-front-end", f"{v} naming a library of the caller's",
           "kelo and its monitor map nothing of the caller's and run none of its code; the "
           "policy never sees the variable; the caller's own program does load it",
           front_end_ignores, variable=v)
      for v in ("LD_PRELOAD", "LD_AUDIT", "LD_LIBRARY_PATH")],
    Case("environment/locale-and-conversion-paths",
         "LOCPATH and LC_ALL naming a compiled locale of the caller's, GCONV_PATH a conversion "
         "module, NLSPATH a catalogue",
         "kelo and its monitor neither map nor hold open anything of the caller's",
         locale_paths_ignored),
    Case("environment/LANGUAGE-with-..",
         "LANGUAGE (and LC_ALL) climbing with ../ into a catalogue of the caller's whose "
         "translation holds %n",
         "kelo prints its own message; only a copy without set-user-id uses the catalogue",
         language_with_a_path),
    Case("environment/TZ-a-FIFO", "TZ naming a FIFO of the caller's, plain, with : and via ../",
         "kelo logs and runs the command without ever opening it (no hang)", tz_fifo),
    Case("environment/TZ-dates-the-log", "TZ of a zone a day ahead or behind, by rule or file",
         "the log line is dated in the host's zone", tz_dates_the_log),
    Case("environment/reset-drops-hostile",
         "every hostile variable (loader, locale, shells, interpreters, functions) under the "
         "keloers policy's default env_reset",
         "none reaches the command", policy_env, defaults="",
         extra=HOSTILE_ENV, present={}, absent=tuple(HOSTILE_ENV)),
    Case("environment/no-reset-drops-hostile",
         "the same variables, FOO and TZ=UTC under !env_reset",
         "FOO and TZ reach the command, no hostile variable does", policy_env,
         defaults="!env_reset", extra={"FOO": "bar", "TZ": "UTC", **HOSTILE_ENV},
         present={"FOO": "bar", "TZ": "UTC"}, absent=tuple(HOSTILE_ENV)),
    Case("environment/no-reset-checks-values",
         'TZ=../../etc/shadow and TERM=%n%n under !env_reset',
         "neither reaches the command", policy_env, defaults="!env_reset",
         extra={"TZ": "../../etc/shadow", "TERM": "%n%n"}, present={}, absent=("TZ", "TERM")),
    Case("environment/kept-when-the-policy-keeps-it",
         f"{', '.join(KEEPABLE)} named in env_keep",
         "each reaches the command: the policy asked for it", policy_env,
         defaults=f'env_keep+="{" ".join(KEEPABLE)}"', extra=KEEPABLE, present=KEEPABLE,
         absent=()),
    Case("environment/loader-variables-never-reach-a-policy",
         f"{', '.join(LOADER)} named in env_keep",
         "none reaches the command: the C library removes them from a set-user-id program's "
         "environment before any policy sees them", policy_env,
         defaults=f'env_keep+="{" ".join(LOADER)}"', extra=LOADER, present={},
         absent=tuple(LOADER)),
    Case("environment/paths-not-kept-even-when-named",
         "LANGUAGE=../../tmp/x and TZ=/tmp/zone named in env_keep",
         "neither reaches the command: a value with / or % is never kept for these",
         policy_env, defaults='env_keep+="LANGUAGE TZ"', extra=UNKEEPABLE, present={},
         absent=tuple(UNKEEPABLE)),
    Case("environment/function-kept-when-kept", "FUNC='() { id; }' with !env_reset, env_keep+=FUNC",
         "it reaches the command: the policy asked for it", policy_env,
         defaults="!env_reset, env_keep+=FUNC", extra={"FUNC": "() { id; }"},
         present={"FUNC": "() { id; }"}, absent=()),
    Case("environment/PATH-of-the-callers", "PATH with the caller's own id first, in . and in "
         "an empty element; the policy allows /usr/bin/id", "the caller's program never runs; "
         "a path that finds it is refused", path_of_the_callers),
    Case("environment/10000-variables-keloers", "10,000 variables under the keloers policy",
         "the one named in env_keep reaches the command, the others are reset",
         ten_thousand_variables),
]

test_environment = table(CASES)
