"""Files kelo takes code or orders from, and the directory it writes session
logs to, as they look when someone other than root could have a hand in
them: replaced by symbolic links, reached through directories others
control, not regular files, unreadable half-way.
"""

from __future__ import annotations

import os
import shutil
import signal
import subprocess
import tempfile
from pathlib import Path

import pytest

from kelotest.keloers import shared_file
from kelotest.run import run_as as run_as_user
from table import Case, table

FATAL = "kelo: fatal error, unable to load plugins\n"


def run_true(stage, run_as, user, *args):
    return run_as(user, [stage.kelo, *args, "true"])


@pytest.fixture
def in_tmp():
    """A root-owned directory in /tmp, which everyone may write: whatever is
    in it could be renamed or replaced by anyone."""
    d = Path(tempfile.mkdtemp(prefix="kelo-test-tmp-"))
    os.chmod(d, 0o755)
    yield d
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def root_dir(stage):
    """A scratch directory that only root may change, on a path only root may change."""
    d = Path(tempfile.mkdtemp(dir=stage.testdir, prefix="conf-"))
    os.chmod(d, 0o755)
    yield d
    shutil.rmtree(d, ignore_errors=True)


def refused_load(r, test_policy, message):
    assert r.returncode == 1
    assert r.stderr == message + FATAL, r.stderr
    assert test_policy.records() == []
    return (message + FATAL).replace("\n", " ").strip()


# --- kelo.conf ------------------------------------------------------------------------

def conf_unreadable(stage, user, run_as, test_policy, case):
    """A configuration that is there but is no regular file, or that fails
    part-way through reading, is not an empty one: no defaults then."""
    test_policy.configure()
    stage.test_plugin("test_policy", name="keloers.so")
    stage.remove_conf()
    try:
        if case == "directory":
            stage.conf_path.mkdir(mode=0o755)
            message = f"kelo: {stage.conf_path}: not a regular file\n"
        elif case == "fifo":
            os.mkfifo(stage.conf_path, 0o644)
            message = f"kelo: {stage.conf_path}: not a regular file\n"
        else:
            # Root's link to kelo's own memory, which cannot be read at offset 0.
            stage.conf_path.symlink_to("/proc/self/mem")
            message = f"kelo: {stage.conf_path}: Input/output error\n"
        r = run_true(stage, run_as, user)
    finally:
        if stage.conf_path.is_dir() and not stage.conf_path.is_symlink():
            stage.conf_path.rmdir()
        else:
            stage.conf_path.unlink(missing_ok=True)
    return refused_load(r, test_policy, message)


def conf_link_loop(stage, user, run_as, test_policy):
    """Only a missing file means the defaults; any other failure to open it is fatal."""
    test_policy.configure()
    stage.test_plugin("test_policy", name="keloers.so")
    stage.remove_conf()
    stage.conf_path.symlink_to(stage.conf_path.name)  # a link to itself
    r = run_true(stage, run_as, user)
    seen = refused_load(r, test_policy,
                        f"kelo: {stage.conf_path}: Too many levels of symbolic links\n")
    # A dangling link is a missing file: the defaults are loaded.
    stage.conf_path.unlink()
    stage.conf_path.symlink_to("no-such-file")
    r = run_true(stage, run_as, user)
    assert "keloers.so: unable to find symbol keloers_policy" in r.stderr
    return seen + "; a dangling link means the defaults"


def conf_link_away(stage, user, run_as, test_policy, shared_tmp, where):
    """Root's kelo.conf is a link to a root-owned file in a directory someone
    else controls, who could put any other file under that name."""
    test_policy.configure()
    if where == "callers-directory":
        d = user.home / "conf"
        d.mkdir()
        os.chown(d, user.uid, user.gid)
        # The walk stops at the caller's home, the first directory not root's.
        target, message = d / "kelo.conf", f"kelo: {user.home} must be owned by uid 0\n"
    else:
        target = Path(f"/tmp/kelo-test-conf-{os.getpid()}")
        message = "kelo: /tmp must be only be writable by owner\n"
    target.write_text(test_policy.conf_line())
    os.chmod(target, 0o644)
    stage.remove_conf()
    try:
        stage.conf_path.symlink_to(target)
        r = run_true(stage, run_as, user)
    finally:
        stage.conf_path.unlink(missing_ok=True)
        if where == "tmp":
            target.unlink()
    return refused_load(r, test_policy, message)


# --- plugins --------------------------------------------------------------------------

def plugin_through_a_link(stage, user, run_as, test_policy, root_dir):
    """A root-owned link is no excuse: the file the link names must be root's."""
    test_policy.configure()
    target = root_dir / "user-owned.so"
    target.write_bytes(test_policy.path.read_bytes())
    os.chown(target, user.uid, user.gid)
    os.chmod(target, 0o644)
    link = stage.libexecdir / "linked.so"
    stage._remember(link)
    link.symlink_to(target)
    stage.write_conf("Plugin test_policy linked.so\n")
    r = run_true(stage, run_as, user)
    assert r.stderr == f"kelo: {link} must be owned by uid 0\n" + FATAL
    assert test_policy.records() == []
    return r.stderr.replace("\n", " ").strip()


def plugin_in_others_directory(stage, user, run_as, test_policy, root_dir, in_tmp, case):
    """A root-owned object where someone else may rename or replace names:
    they could swap in any other root-owned object, whose constructor would
    run as root. Every directory on the way must be root's alone."""
    test_policy.configure()
    if case == "link-into-tmp":
        plugin = in_tmp / "policy.so"
        conf_path = stage.libexecdir / "linked-away.so"
        stage._remember(conf_path)
        conf_path.symlink_to(plugin)
        message = "/tmp must be only be writable by owner"
    else:
        where = root_dir / "plugins"
        where.mkdir()
        if case == "others-may-write":
            os.chmod(where, 0o777)
            message = f"{where} must be only be writable by owner"
        else:
            os.chown(where, user.uid, user.gid)
            os.chmod(where, 0o755)
            message = f"{where} must be owned by uid 0"
        plugin = conf_path = where / "policy.so"
    plugin.write_bytes(test_policy.path.read_bytes())
    os.chmod(plugin, 0o644)
    stage.write_conf(f"Plugin test_policy {conf_path}\n")
    r = run_true(stage, run_as, user)
    return refused_load(r, test_policy, f"kelo: {message}\n")


def plugin_fifo(stage, user, run_as, test_policy, root_dir):
    test_policy.configure()
    fifo = root_dir / "policy.so"
    os.mkfifo(fifo, 0o644)
    stage.write_conf(f"Plugin test_policy {fifo}\n")
    r = run_as(user, [stage.kelo, "true"], timeout=20)
    return refused_load(r, test_policy, f"kelo: {fifo}: not a regular file\n")


# --- the policy file ------------------------------------------------------------------

def bad_policy(stage, keloers, run_as, user, shared_tmp, in_tmp, setup, message):
    """Whatever is wrong with the policy file refuses every request, with the
    reason. A link is followed only to what passes the same check, and /tmp,
    on the way to what these links name, does not."""
    good = f"{user.name} ALL = (root) NOPASSWD: ALL\n"
    path = stage.keloers_path
    keloers.alone()
    if setup == "mode":
        keloers.write(good, mode=0o666)
    elif setup == "mode-group":
        keloers.write(good, mode=0o664)
    elif setup == "owner":
        keloers.write(good)
        os.chown(path, user.uid, 0)
    elif setup == "symlink":
        real = shared_file(in_tmp, "real-policy", good, 0o440)
        keloers.write(good)
        path.unlink()
        path.symlink_to(real)
    elif setup in ("directory", "fifo"):
        keloers.write(good)
        path.unlink()
        path.mkdir() if setup == "directory" else os.mkfifo(path, 0o440)
    elif setup == "syntax":
        keloers.write(good + "this is = not a rule (\n")
    elif setup == "include":
        keloers.write(f"#include {shared_tmp}/gone\n" + good)
    elif setup == "include-writable":
        inc = shared_file(shared_tmp, "inc", good, 0o666)
        keloers.write(f"#include {inc}\n")
    elif setup == "include-group-writable":
        inc = shared_file(shared_tmp, "inc", good, 0o664)
        keloers.write(f"#include {inc}\n")
    elif setup == "include-symlink":
        real = shared_file(in_tmp, "real-inc", good, 0o440)
        (shared_tmp / "inc-link").symlink_to(real)
        keloers.write(f"#include {shared_tmp}/inc-link\n")
    try:
        for args in (["true"], ["-l"], ["-v"]):
            r = run_as(user, [stage.kelo, "-n", *args], timeout=20)
            assert r.returncode == 1, (args, r.stdout)
            assert message.format(path=path) in r.stderr, (args, r.stderr)
    finally:
        if path.is_dir() and not path.is_symlink():
            path.rmdir()
    return r.stderr.strip().splitlines()[-1]


# --- the session directory ------------------------------------------------------------

def bad_dirs(base: Path):
    real = base / "real"
    real.mkdir(mode=0o700)
    (base / "link").symlink_to(real)
    theirs = base / "theirs"
    theirs.mkdir(mode=0o700)
    os.chown(theirs, 65534, 65534)
    open_ = base / "open"
    open_.mkdir()
    os.chmod(open_, 0o777)
    parent = base / "parent"
    parent.mkdir()
    os.chmod(parent, 0o777)
    (parent / "io").mkdir(mode=0o700)
    return {"link": (base / "link", base / "link", "is a symbolic link"),
            "theirs": (theirs, theirs, "not owned by root"),
            "open": (open_, open_, "writable by others"),
            "parent-writable": (parent / "io", parent, "writable by others")}


def iolog_dir_others_control(stage, user, record, stage_paths, syslogd, kind, required):
    base = stage_paths.localstatedir / f"iolog-bad-{kind}-{required}"
    base.mkdir(mode=0o755)
    try:
        path, named, why = bad_dirs(base)[kind]
        record(directory=path, required=required)
        r = run_as_user(user, [stage.kelo, "/bin/echo", "ran"], text=False)
        message = f"{named}: {why}"
        if required:
            assert r.returncode == 1
            assert r.stdout == b""
            assert r.stderr.decode() == (f"kelo: unable to record the session: {message}\n"
                                         "kelo: error initializing I/O plugin keloers_io\n")
        else:
            assert (r.returncode, r.stdout) == (0, b"ran\n")
            assert r.stderr.decode() == ("kelo: unable to record the session, running the "
                                         f"command unlogged: {message}\n")
        assert syslogd.wait_for(message)
        assert not any(p.name == "log" for p in base.rglob("*"))
    finally:
        subprocess.run(["rm", "-rf", str(base)], check=False)
    return r.stderr.decode().strip().replace("\n", " ")


def iolog_under_file_size_limit(stage, user, record, iolog_dir):
    """The caller's "ulimit -f" lowers soft and hard limit: where kelo cannot
    lift the hard one, a log write fails and the command is ended with a
    message, instead of SIGXFSZ killing kelo half-way."""
    record(compress=False)
    r = run_as_user(user, ["/bin/sh", "-c", f"ulimit -f 16; exec {stage.kelo} /bin/sh -c "
                           "'head -c 100000 /dev/zero; echo'"], text=False)
    assert r.returncode not in (-signal.SIGXFSZ, 128 + signal.SIGXFSZ)
    assert b"unable to record the session, ending the command: " in r.stderr
    assert b"File too large" in r.stderr
    replayed = subprocess.run([str(stage.keloreplay), "-d", str(iolog_dir.path), "000001"],
                              capture_output=True, stdin=subprocess.DEVNULL, timeout=60)
    assert replayed.returncode == 0
    return r.stderr.decode().strip().splitlines()[-1]


CASES = [
    *[Case(f"files/kelo.conf-{case}", f"kelo.conf is {what}",
           "refused with the reason and the fatal message before any plugin runs; no defaults",
           conf_unreadable, case=case)
      for case, what in [("directory", "a directory"), ("fifo", "a FIFO"),
                         ("read-error", "a link to something that fails to read")]],
    Case("files/kelo.conf-link-loop", "kelo.conf is a link to itself, then a dangling link",
         "the loop is fatal; only the dangling link (a missing file) means the defaults",
         conf_link_loop),
    *[Case(f"files/kelo.conf-link-into-{where}",
           f"kelo.conf is root's link to a root-owned file in {what}",
           "refused: the directory on the way is not root's alone", conf_link_away, where=where)
      for where, what in [("callers-directory", "a directory of the caller's"),
                          ("tmp", "/tmp")]],
    Case("files/plugin-link-to-callers-file", "a plugin path is root's link to a file the "
         "caller owns", "refused: the file the link names must be root's",
         plugin_through_a_link),
    *[Case(f"files/plugin-{case}", f"a root-owned plugin {what}",
           "refused: every directory on the way must be root's alone", plugin_in_others_directory,
           case=case)
      for case, what in [("others-may-write", "in a directory others may write"),
                         ("callers-own", "in a directory the caller owns"),
                         ("link-into-tmp", "reached through a link into /tmp")]],
    Case("files/plugin-a-fifo", "the plugin named in kelo.conf is a FIFO",
         "refused as not a regular file, without hanging", plugin_fifo),
    *[Case(f"files/policy-{setup}", f"the policy file: {what}",
           f'every request (run, -l, -v) is refused, saying "{message}"', bad_policy,
           setup=setup, message=message)
      for setup, what, message in [
          ("mode", "writable by others", "writable by group or others"),
          ("mode-group", "writable by its group (0664), not by others",
           "writable by group or others"),
          ("owner", "owned by the caller", "owned by uid"),
          ("symlink", "replaced by a link to a good file in /tmp",
           "/tmp: writable by group or others (through a symbolic link)"),
          ("directory", "replaced by a directory", "not a regular file"),
          ("fifo", "replaced by a FIFO", "not a regular file"),
          ("syntax", "a syntax error", "parse error in {path} near line 2"),
          ("include", "an include that vanished", "parse error in {path} near line 1"),
          ("include-writable", "an include others may write", "writable by group or others"),
          ("include-group-writable", "an include its group may write (0664)",
           "writable by group or others"),
          ("include-symlink", "an include that is a link to a good file in /tmp",
           "/tmp: writable by group or others (through a symbolic link)"),
      ]],
    *[Case(f"files/iolog-dir-{kind}-{'required' if required else 'optional'}",
           f"the session directory {what}, logging {'required' if required else 'optional'}",
           "refused (no command) when required, else the command runs unlogged; the reason "
           "on standard error and in syslog; no log written",
           iolog_dir_others_control, kind=kind, required=required)
      for kind, what in [("link", "is a symbolic link"), ("theirs", "is not root's"),
                         ("open", "is writable by others"),
                         ("parent-writable", "is root's, in a directory others may write")]
      for required in (True, False)],
    Case("files/iolog-under-a-file-size-limit", "ulimit -f 16, then a command that writes "
         "100,000 bytes with output logged", "a log write fails and the command is ended "
         "with a message; kelo is not killed by SIGXFSZ; what was logged replays",
         iolog_under_file_size_limit),
]

test_files = table(CASES)
