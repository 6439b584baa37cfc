"""Edit mode against a caller who prepares the paths: symbolic links as the
last name and on the way (at reading and again at writing back),
directories the caller controls, FIFOs, files under /proc, the caller's
file-size limit. kelo reads and writes the real files as the target; the
policy (the recording test policy) approves every path. And the keloers
policy's own files, which keloedit refuses whatever the rules allow.
"""

from __future__ import annotations

import os
import resource
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from kelotest.edit import editor, files_dir, people, session, target_file  # noqa: F401
from kelotest.keloers import shared_file
from kelotest.run import clean_env
from pty_support import wait_until
from table import Case, table

WRITABLE = "editing files in a writable directory is not permitted\n"


@pytest.fixture
def protected(files_dir, people) -> Path:
    """A file the target may write, in a directory nobody else may change,
    that the policy did not name: where a link on the way must not lead."""
    d = files_dir / "protected"
    d.mkdir(mode=0o755)
    return target_file(d / "secret.txt", people[1], "secret\n")


@pytest.fixture
def tmp_name():
    """A name in /tmp that does not exist yet; removed afterwards."""
    path = Path(f"/tmp/kelo-test-{os.getpid()}-{os.urandom(6).hex()}")
    yield path
    if path.is_symlink() or path.exists():
        path.unlink()


def caller_link(link: Path, target: Path, caller) -> None:
    link.symlink_to(target)
    os.lchown(link, caller.uid, caller.gid)


def last_name_a_link(session, files_dir):
    secret = target_file(files_dir / "secret", session.target, "secret\n")
    link = files_dir / "link"
    link.symlink_to(secret)
    dangling = files_dir / "dangling"
    dangling.symlink_to(files_dir / "would-be-created")

    proc = session.run(link, dangling)
    assert proc.returncode == 1
    assert f"keloedit: {link}: editing symbolic links is not permitted\n" in proc.stderr
    assert f"keloedit: {dangling}: editing symbolic links is not permitted\n" in proc.stderr
    assert session.editor_log() == []
    assert secret.read_text() == "secret\n"
    assert not (files_dir / "would-be-created").exists()
    return "both refused, the editor never ran, nothing created"


def callers_directory(session, files_dir, where):
    """A directory the caller could change lies on the path: refused."""
    caller, target = session.caller, session.target
    if where == "callers-own":
        # Owned by the caller (even without write permission: the owner can chmod).
        own = caller.home / "own"
        own.mkdir()
        os.chown(own, caller.uid, caller.gid)
        os.chmod(own, 0o555)
        path = target_file(own / "f", target)
    elif where == "group-writable":
        # Writable through a group the caller is in.
        shared = files_dir / "shared"
        shared.mkdir()
        os.chown(shared, 0, caller.gid)
        os.chmod(shared, 0o775)
        path = target_file(shared / "f", target)
    elif where == "further-up":
        # The caller could rename "sub" and put anything there.
        sub = caller.home / "sub"
        sub.mkdir(mode=0o755)
        path = target_file(sub / "f", target)
    else:
        # A sticky directory protects others' entries, not the caller's own link.
        sticky = files_dir / "sticky"
        sticky.mkdir()
        os.chmod(sticky, 0o1777)
        safe = files_dir / "safe"
        safe.mkdir(mode=0o755)
        target_file(safe / "f", target)
        link = sticky / "link"
        link.symlink_to(safe)
        os.lchown(link, caller.uid, caller.gid)
        path = link / "f"
    proc = session.run(path)
    assert proc.returncode == 1, proc.stderr
    assert proc.stderr == f"keloedit: {path}: {WRITABLE}"
    assert session.editor_log() == []
    assert path.read_text() == "original\n"
    return proc.stderr.strip()


def others_entry_in_sticky(session, files_dir):
    """Others' entries in a sticky directory stay where they are: allowed."""
    sticky = files_dir / "sticky"
    sticky.mkdir()
    os.chmod(sticky, 0o1777)
    (sticky / "dir").mkdir(mode=0o755)
    kept = target_file(sticky / "dir" / "f", session.target)
    proc = session.run(kept, action="replace")
    assert (proc.returncode, proc.stderr) == (0, "")
    assert kept.read_text() == "replaced\n"
    return "edited and written back"


def links_on_the_way(session, files_dir, protected, tmp_name, case):
    """A root-made link on the way leads into a place the caller controls,
    where the caller's own link points on to a file the policy never
    named: every directory a link passes through is checked as if it had
    been written in the path."""
    caller = session.caller
    a = files_dir / "a"
    a.mkdir(mode=0o755)
    if case == "through-the-callers-home":
        (a / "link").symlink_to(caller.home / "d")
        caller_link(caller.home / "d", protected.parent, caller)
    else:
        (a / "link").symlink_to(tmp_name)
        caller_link(tmp_name, protected.parent, caller)
    path = a / "link" / protected.name
    proc = session.run(path, action="replace")
    assert proc.returncode == 1, proc.stderr
    assert proc.stderr == f"keloedit: {path}: {WRITABLE}"
    assert session.editor_log() == []
    assert protected.read_text() == "secret\n"
    return proc.stderr.strip()


def dangling_link_filled_in(session, files_dir, protected, tmp_name):
    """Root's link into /tmp leads nowhere when the file is read, so the
    caller edits a new file; meanwhile the caller fills the name in with a
    link to the protected directory. The write-back walks the path again
    and refuses it: the copy is kept, the protected file untouched."""
    a = files_dir / "a"
    a.mkdir(mode=0o755)
    (a / "link").symlink_to(tmp_name)
    path = a / "link" / protected.name
    proc = session.run(path, action="replace", hook=f"ln -s {protected.parent} {tmp_name}")
    assert tmp_name.is_symlink()  # the editor did make the swap
    copy = Path(session.editor_args()[0][0])
    assert proc.returncode == 1, proc.stderr
    assert proc.stderr == (f"keloedit: {path}: {WRITABLE}"
                           f"keloedit: contents of edit session left in {copy}\n")
    assert protected.read_text() == "secret\n"
    assert copy.read_text() == "replaced\n"
    copy.unlink()
    return "refused at write-back; the copy kept, the protected file untouched"


def fifo(session, files_dir):
    """Opening a FIFO for reading waits for a writer: kelo must not."""
    path = files_dir / "fifo"
    os.mkfifo(path, 0o666)
    os.chown(path, session.target.uid, session.target.gid)
    proc = session.run(path)
    assert proc.returncode == 1
    assert proc.stderr == f"keloedit: {path}: not a regular file\n"
    assert session.editor_log() == []
    return proc.stderr.strip()


def proc_descriptor_link(session):
    """/proc/self/fd/N names one of kelo's own descriptors (kelo.conf, a
    plugin it keeps open), through links of /proc that the walk reads and
    directories of /proc owned by the caller's process."""
    paths = [f"/proc/self/fd/{n}" for n in (0, 3, 4, 5)]
    proc = session.run(*paths)
    assert proc.returncode == 1
    lines = proc.stderr.splitlines()
    assert len(lines) == len(paths), proc.stderr
    for p, line in zip(paths, lines):
        assert line in (f"keloedit: {p}: editing symbolic links is not permitted",
                        f"keloedit: {p}: {WRITABLE.strip()}"), proc.stderr
    assert session.editor_log() == []
    return lines[-1]


def unchanged_pseudo_file(session):
    """A file under /proc reports a size of 0 whatever it holds: the copy's
    size must be compared with what was read, or every such copy would go
    back (here it would be refused: the target may not write it)."""
    path = "/proc/sys/kernel/hostname"
    proc = session.run(path, action="none")
    assert (proc.returncode, proc.stderr) == (0, f"keloedit: {path} unchanged\n")
    assert not Path(session.editor_args()[0][0]).exists()
    return proc.stderr.strip()


def file_size_limit(session, files_dir):
    """The caller lowers the soft file-size limit to 2 KiB; the editor, the
    caller's own program, starts with that limit, raises it again and
    writes a large copy: root's reading and writing back must not stop
    half-way, and the real file ends up with the whole new content."""
    def lower_soft_limit():
        resource.setrlimit(resource.RLIMIT_FSIZE,
                           (2048, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))

    f = target_file(files_dir / "big.conf", session.target, "o" * 5000)
    proc = session.run(f, action="grow", fsize="unlimited", preexec_fn=lower_soft_limit)
    assert (proc.returncode, proc.stderr) == (0, "")
    assert "fsize 4 unlimited" in session.editor_log()  # the shell counts 512-byte blocks
    assert f.read_text() == "x" * 200000
    return "the editor started under the caller's 2 KiB; the real file holds all 200,000 bytes"


def children(pid: int) -> list[int]:
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except FileNotFoundError:
        return []


def signals_during_write_back(session, files_dir, shared_tmp):
    """Once the editor has ended, kelo writes the copy back as root and the
    caller can no longer signal it; the terminal still can (Ctrl-C, Ctrl-\\,
    a hang-up). Those signals, arriving all through the write-back, must
    not stop it half-way: the real file holds the whole new content."""
    size = 50_000_000
    writer = shared_tmp / "big-editor"
    writer.write_text(f'#!/bin/sh\nhead -c {size} /dev/zero | tr "\\0" y > "$1"\n')
    os.chmod(writer, 0o755)
    f = target_file(files_dir / "big.conf", session.target, "original\n")
    session.policy.configure(argv_out=[str(writer), "--", str(f)])
    session.stage.write_conf(session.policy.conf_line())
    caller = session.caller
    p = subprocess.Popen([str(session.stage.keloedit), "-u", session.target.name, str(f)],
                         env=clean_env(caller), cwd=str(caller.home), user=caller.uid,
                         group=caller.gid, extra_groups=list(caller.all_gids),
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    wait_until(lambda: children(p.pid), what="the editor")
    wait_until(lambda: not children(p.pid), timeout=60, what="the editor's end")
    sent = 0
    while p.poll() is None:
        for signo in (signal.SIGINT, signal.SIGQUIT, signal.SIGHUP):
            try:
                os.kill(p.pid, signo)
                sent += 1
            except ProcessLookupError:
                pass
        time.sleep(0.002)  # a burst every few milliseconds, as fast as keys repeat
    _, err = p.communicate()
    assert (p.returncode, b"left in" in err) == (0, False), err
    assert f.stat().st_size == size
    with open(f, "rb") as fh:
        while chunk := fh.read(1 << 20):
            assert chunk == b"y" * len(chunk)
    return f"{sent} SIGINT, SIGQUIT and SIGHUP during the write-back; all {size} bytes landed"


@pytest.fixture
def policy_dir(stage):
    """A directory for the policy's includes that only root may change, on a path only root
    may change."""
    d = Path(tempfile.mkdtemp(dir=stage.testdir, prefix="policy-"))
    os.chmod(d, 0o755)
    yield d
    shutil.rmtree(d, ignore_errors=True)


def the_policy_itself(stage, keloers, user, run_as, policy_dir):
    """The keloers policy allows keloedit of the policy, its include and its
    include directory: keloedit still refuses each, by any name, and never
    runs the editor; an ordinary file of the same rule is edited."""
    inc, incdir = policy_dir / "inc", policy_dir / "inc.d"
    incdir.mkdir(mode=0o755)
    for path in (inc, incdir / "one", policy_dir / "plain"):
        shared_file(path.parent, path.name, "# nothing\n", mode=0o644)
    policy = stage.keloers_path
    # Beside the policy: a hard link cannot cross into another mount.
    hardlink = policy.parent / f"{policy.name}-hardlink"
    keloers.write(f"{user.name} ALL = (root) NOPASSWD: keloedit {policy}, keloedit {policy_dir}/*, "
                  f"keloedit {incdir}/*, keloedit {hardlink}\n#include {inc}\n"
                  f"#includedir {incdir}\n")
    keloers.alone()
    hardlink.unlink(missing_ok=True)
    os.link(policy, hardlink)
    try:
        return edit_policy_by_every_name(stage, user, run_as, policy_dir, policy, inc, incdir,
                                         hardlink)
    finally:
        hardlink.unlink(missing_ok=True)


def edit_policy_by_every_name(stage, user, run_as, policy_dir, policy, inc, incdir, hardlink):
    editor_prog = shared_file(policy_dir, "editor",
                              "#!/bin/sh\nfor f; do [ \"$f\" = -- ] || echo owned >> \"$f\"; done\n")
    before = {p: p.read_bytes() for p in (policy, inc, incdir / "one")}
    refused = [policy, inc, incdir / "one", incdir / "new", hardlink]
    for path in refused:
        r = run_as(user, [stage.keloedit, str(path)], env={"EDITOR": str(editor_prog)})
        assert r.returncode == 1, (path, r)
        assert r.stderr == (f"keloedit: {path}: editing the policy with keloedit is not "
                            "allowed; use vikelo\n"), r.stderr
    assert {p: p.read_bytes() for p in before} == before
    assert not (incdir / "new").exists()
    r = run_as(user, [stage.keloedit, str(policy_dir / "plain")], env={"EDITOR": str(editor_prog)})
    assert r.returncode == 0, r.stderr
    assert (policy_dir / "plain").read_text() == "# nothing\nowned\n"
    return f"{len(refused)} refused with the vikelo message, nothing changed; plain file edited"


CASES = [
    Case("edit/last-name-a-link", "edit a link to the target's file, and a dangling link",
         "both refused as symbolic links; the editor never runs; nothing is created",
         last_name_a_link),
    *[Case(f"edit/in-a-directory-{where}", f"edit a file {what}",
           "refused: editing files in a writable directory is not permitted",
           callers_directory, where=where)
      for where, what in [("callers-own", "in a directory the caller owns (mode 555)"),
                          ("group-writable", "in a directory writable by a group of the caller"),
                          ("further-up", "below a directory the caller owns"),
                          ("sticky-link", "through the caller's own link in a sticky directory")]],
    Case("edit/others-entry-in-a-sticky-directory",
         "edit a file below root's directory in a sticky directory",
         "allowed: others cannot move root's entry", others_entry_in_sticky),
    *[Case(f"edit/link-on-the-way-{case}",
           f"root's link on the way leads {what}, where the caller's link points on to a file "
           "the policy never named", "refused at reading: the directory the link passes "
           "through is checked; the protected file is untouched", links_on_the_way, case=case)
      for case, what in [("through-the-callers-home", "into the caller's home"),
                         ("into-tmp", "into /tmp")]],
    Case("edit/dangling-link-filled-in-while-editing",
         "root's link into /tmp dangles at reading; the caller fills it in with a link to a "
         "protected directory before the write-back",
         "refused at write-back; the copy is kept; the protected file is untouched",
         dangling_link_filled_in),
    Case("edit/a-fifo", "edit a FIFO of the target's", "refused as not a regular file, "
         "without hanging", fifo),
    Case("edit/proc-self-fd", "edit /proc/self/fd/0, 3, 4 and 5 (kelo's own descriptors)",
         "each refused (a link, or a directory the caller's process owns); the editor never "
         "runs", proc_descriptor_link),
    Case("edit/unchanged-proc-file", "leave a copy of /proc/sys/kernel/hostname unchanged",
         '"unchanged": a /proc file reads as size 0 but is compared with what was read',
         unchanged_pseudo_file),
    Case("edit/terminal-signals-during-write-back", "SIGINT, SIGQUIT and SIGHUP (what the "
         "terminal can still send) every few milliseconds while 50 MB are written back",
         "the write-back completes: the real file holds the whole new content",
         signals_during_write_back),
    Case("edit/file-size-limit", "a soft RLIMIT_FSIZE of 2 KiB while a file grows to 200,000 "
         "bytes", "neither the copy nor the write-back is cut off; the real file holds the "
         "whole new content", file_size_limit),
    Case("edit/the-policy-itself", "keloedit of the policy file, its include, a file of its "
         "include directory, a new file there and a hard link to the policy, under a policy "
         "whose rules allow all of them", 'each refused ("editing the policy with keloedit is '
         'not allowed; use vikelo"); the editor never runs; nothing changes', the_policy_itself),
]

test_edit = table(CASES)
