"""Editing files as another user: keloedit run by a test user through the
installed set-user-id kelo, with the recording policy answering
"keloedit=true" and a script editor that records what it was given.
"""

from __future__ import annotations

import ctypes
import errno
import os
import re
import stat
import struct
import subprocess
import threading
from pathlib import Path

import pexpect
import pytest

from kelotest.edit import editor, files_dir, people, session, target_file  # noqa: F401


def test_edits_private_copies_and_writes_them_back(session, files_dir):
    caller, target = session.caller, session.target
    notes = target_file(files_dir / "notes.txt", target, "first\n")
    make = target_file(files_dir / "Makefile", target, "all:\n")
    profile = target_file(files_dir / ".profile", target, "PATH=/bin\n")

    proc = session.run(notes, make, profile)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""

    # The editor ran once, as the caller, on copies the caller owns.
    log = session.editor_log()
    assert log[0] == f"ids {caller.uid} {caller.gid}"
    args = session.editor_args()
    copies = [Path(a[0]) for a in args]
    assert re.fullmatch(r"/var/tmp/notes[A-Za-z0-9]{8}\.txt", str(copies[0]))
    assert re.fullmatch(r"/var/tmp/Makefile\.[A-Za-z0-9]{8}", str(copies[1]))
    assert re.fullmatch(r"/var/tmp/[A-Za-z0-9]{8}\.profile", str(copies[2]))
    # All eight characters are random, not only the six the C library fills
    # in: three names all keeping "XX" would be a one-in-5e10 chance.
    randoms = [copies[0].name[5:7], copies[1].name[9:11], copies[2].name[0:2]]
    assert randoms != ["XX", "XX", "XX"], copies
    for a, content in zip(args, ["first|", "all:|", "PATH=/bin|"]):
        assert a[1:4] == [str(caller.uid), "600", content]

    # Written back with the target's ownership and the file's own mode kept.
    assert notes.read_text() == "first\nadded by editor\n"
    assert make.read_text() == "all:\nadded by editor\n"
    assert profile.read_text() == "PATH=/bin\nadded by editor\n"
    for f in (notes, make, profile):
        st = f.stat()
        assert (st.st_uid, stat.S_IMODE(st.st_mode)) == (target.uid, 0o600)
    # The copies are gone.
    assert not any(c.exists() for c in copies)


def test_kelo_e_is_edit_mode_too(session, files_dir):
    f = target_file(files_dir / "conf", session.target)
    proc = session.run(f, action="replace", as_kelo_e=True)
    assert proc.returncode == 0, proc.stderr
    assert f.read_text() == "replaced\n"


def test_unchanged_copy_is_not_written_back(session, files_dir):
    f = target_file(files_dir / "keep.conf", session.target, "same\n")
    os.utime(f, (1_000_000_000, 1_000_000_000))
    proc = session.run(f, action="none", status=4)
    # The editor's status is the result, and nothing was written.
    assert proc.returncode == 4
    assert proc.stderr == f"keloedit: {f} unchanged\n"
    assert f.read_text() == "same\n"
    assert f.stat().st_mtime == 1_000_000_000
    copy = Path(session.editor_args()[0][0])
    assert not copy.exists()


def test_editor_status_is_returned_and_changes_still_written(session, files_dir):
    f = target_file(files_dir / "changed", session.target)
    proc = session.run(f, action="replace", status=3)
    assert proc.returncode == 3
    assert f.read_text() == "replaced\n"


def test_new_file_is_created_with_the_targets_ownership(session, files_dir):
    # Only the target may create files here.
    home = files_dir / "target"
    home.mkdir()
    os.chown(home, session.target.uid, session.target.gid)
    os.chmod(home, 0o755)
    created = home / "new.txt"
    untouched = home / "never.txt"
    proc = session.run(created, action="replace")
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    # An empty copy went to the editor.
    assert session.editor_args()[0][1:3] == [str(session.caller.uid), "600"]
    st = created.stat()
    assert st.st_uid == session.target.uid
    assert stat.S_IMODE(st.st_mode) == 0o644 & ~0o022
    assert created.read_text() == "replaced\n"

    proc = session.run(untouched, action="none")
    assert proc.returncode == 0
    assert proc.stderr == f"keloedit: {untouched} unchanged\n"
    assert not untouched.exists()


def test_directories_and_devices_are_left_out(session, files_dir):
    sub = files_dir / "sub"
    sub.mkdir()
    good = target_file(files_dir / "good", session.target)
    proc = session.run(sub, "/dev/null", good)
    assert proc.returncode == 0
    assert f"keloedit: {sub}: not a regular file\n" in proc.stderr
    assert "keloedit: /dev/null: not a regular file\n" in proc.stderr
    assert len(session.editor_args()) == 1
    assert good.read_text() == "original\nadded by editor\n"

    # With nothing left to edit the editor never runs.
    proc = session.run(sub, "/dev/null", f"{files_dir}/")
    assert proc.returncode == 1
    assert session.editor_log() == []


def test_links_that_stay_in_checked_directories_are_followed(session, files_dir):
    """Root's own links on the way, relative, absolute and chained, lead
    through directories the caller cannot change: editing goes ahead."""
    safe = files_dir / "safe"
    safe.mkdir(mode=0o755)
    f = target_file(safe / "f", session.target)
    (files_dir / "relative").symlink_to("safe")
    (files_dir / "absolute").symlink_to(safe)
    (files_dir / "chained").symlink_to("relative/../absolute")
    for name in ("relative", "absolute", "chained"):
        f.write_text("original\n")
        proc = session.run(files_dir / name / "f", action="replace")
        assert (proc.returncode, proc.stderr) == (0, ""), name
        assert f.read_text() == "replaced\n", name


def test_unreadable_and_missing_file_list(session, files_dir):
    hidden = files_dir / "hidden"
    hidden.mkdir(mode=0o700)
    os.chmod(hidden, 0o700)  # root's: the target cannot search it
    proc = session.run(hidden / "f")
    assert proc.returncode == 1
    assert proc.stderr == f"keloedit: {hidden / 'f'}: Permission denied\n"

    for argv_out in ([str(session.editor)], [str(session.editor), "--"]):
        proc = session.run(files_dir / "x", argv_out=argv_out)
        assert proc.returncode == 1
        assert proc.stderr == "keloedit: plugin error: missing file list for keloedit\n"
        assert session.editor_log() == []


def test_copy_that_cannot_be_written_back_is_kept(session, files_dir):
    f = target_file(files_dir / "ro", session.target, mode=0o400)
    proc = session.run(f, action="replace")
    # The edit did not land: that is no success.
    assert proc.returncode == 1
    copy = Path(session.editor_args()[0][0])
    assert proc.stderr == (f"keloedit: unable to write to {f}: Permission denied\n"
                           f"keloedit: contents of edit session left in {copy}\n")
    assert f.read_text() == "original\n"
    assert copy.read_text() == "replaced\n"
    assert copy.stat().st_uid == session.caller.uid
    copy.unlink()


@pytest.mark.parametrize("action, said", [("fifo", "{copy}: not a regular file"),
                                           ("gone", "{copy}: No such file or directory")])
def test_copy_replaced_or_removed_by_the_editor_is_no_success(session, files_dir, action, said):
    f = target_file(files_dir / "swapped", session.target)
    proc = session.run(f, action=action)
    copy = session.editor_args()[0][0]
    assert proc.returncode == 1, proc.stderr
    assert proc.stderr == (f"keloedit: {said.format(copy=copy)}\n"
                           f"keloedit: {f} left unmodified\n")
    assert f.read_text() == "original\n"
    Path(copy).unlink(missing_ok=True)


@pytest.mark.parametrize("logged", [False, True], ids=["direct", "io-logged"])
def test_real_editor_on_a_terminal(session, files_dir, pty_spawn, test_io, logged):
    """A person types into vi on a pty; with an I/O plugin the editor runs on
    kelo's own pseudo-terminal, and the session is logged."""
    f = target_file(files_dir / "motd", session.target, "hello\n")
    vi = ["/usr/bin/vim.basic", "-u", "NONE", "-i", "NONE", "-N", "-n"]
    session.policy.configure(argv_out=[*vi, "--", str(f)])
    conf = session.policy.conf_line() + (test_io.conf_line() if logged else "")
    session.stage.write_conf(conf)

    child = pty_spawn(session.caller, [session.stage.keloedit, "-u", session.target.name, str(f)])
    child.expect("hello")
    child.send("Aworld\x1b")
    child.send(":wq\r")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0
    assert f.read_text() == "helloworld\n"
    assert f.stat().st_uid == session.target.uid
    if logged:
        assert b"Aworld" in test_io.stream("test_io", "ttyin")


@pytest.mark.parametrize("group, editable", [("root", False), ("target", True)],
                         ids=["root-group-file", "target-group-file"])
def test_real_file_is_opened_with_the_targets_group(session, files_dir, group, editable):
    """The policy names only runas_gid: the real file is read and written with
    that group, never with root's group left over from the front end."""
    target = session.target
    f = target_file(files_dir / f"{group}.conf", target)
    os.chown(f, 0, 0 if group == "root" else target.gid)
    os.chmod(f, 0o660)

    proc = session.run(f, action="replace")
    if editable:
        assert (proc.returncode, proc.stderr) == (0, "")
        assert f.read_text() == "replaced\n"
    else:
        assert proc.returncode == 1
        assert proc.stderr == f"keloedit: {f}: Permission denied\n"
        assert session.editor_log() == []
        assert f.read_text() == "original\n"


@pytest.fixture
def full_fs(files_dir):
    """A root-owned 64 KiB file system, too small for the edited copy."""
    d = files_dir / "small"
    d.mkdir(mode=0o755)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0755", "kelo-test", str(d)],
                   check=True)
    yield d
    subprocess.run(["umount", "-l", str(d)], check=True)


@pytest.mark.parametrize("status, code", [(0, 1), (3, 3)], ids=["editor-ok", "editor-failed"])
def test_write_back_on_a_full_file_system_fails(session, full_fs, files_dir, status, code):
    """The write-back runs out of room: the copy is kept and kelo fails,
    unless the editor failed first; a file that could be written still is."""
    f = target_file(full_fs / "big.conf", session.target)
    fine = target_file(files_dir / "fine.conf", session.target)
    proc = session.run(f, fine, action="grow", status=status)
    assert proc.returncode == code, proc.stderr
    copy = Path(session.editor_args()[0][0])
    assert proc.stderr == (f"keloedit: {f}: No space left on device\n"
                           f"keloedit: unable to write to {f}: No space left on device\n"
                           f"keloedit: contents of edit session left in {copy}\n")
    assert copy.read_text() == "x" * 200000
    assert copy.stat().st_uid == session.caller.uid
    assert fine.read_text() == "x" * 200000
    # The room was not there, so nothing of the old content was given up.
    assert f.read_text() == "original\n"
    copy.unlink()


class FlushFailingFs:
    """A one-file FUSE file system served from this process that accepts
    every write and then fails the close (FUSE flush) of a written file
    with ENOSPC, as a full network file system reports a delayed error."""

    IN_HEADER, OUT_HEADER = struct.Struct("<IIQQIIII"), struct.Struct("<IiQ")
    ATTR = struct.Struct("<QQQQQQIIIIIIIIII")
    IO_IN = struct.Struct("<QQIIQII")  # read_in and write_in share the layout
    ROOT, FILE = 1, 2

    def __init__(self, mountpoint: Path, owner, content: bytes):
        self.owner, self.data, self.dirty, self.flushes = owner, bytearray(content), False, []
        self.mountpoint = mountpoint
        self.fd = os.open("/dev/fuse", os.O_RDWR | os.O_CLOEXEC)
        opts = (f"fd={self.fd},rootmode=40755,user_id=0,group_id=0,"
                "default_permissions,allow_other").encode()
        libc = ctypes.CDLL(None, use_errno=True)
        ms_nosuid, ms_nodev = 2, 4
        if libc.mount(b"kelo-test", str(mountpoint).encode(), b"fuse", ms_nosuid | ms_nodev,
                      opts) != 0:
            err = ctypes.get_errno()
            os.close(self.fd)
            pytest.skip(f"cannot mount a FUSE file system: {os.strerror(err)}")
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def attr(self, node: int) -> bytes:
        if node == self.ROOT:
            return self.ATTR.pack(1, 0, 0, 0, 0, 0, 0, 0, 0, 0o40755, 2, 0, 0, 0, 4096, 0)
        return self.ATTR.pack(2, len(self.data), 0, 0, 0, 0, 0, 0, 0, 0o100600, 1,
                              self.owner.uid, self.owner.gid, 0, 4096, 0)

    def handle(self, opcode: int, node: int, body: bytes):
        """The reply's error and payload, or None for requests without a reply."""
        if opcode == 26:  # INIT
            return 0, struct.pack("<IIIIHHIIHHI7I", 7, 31, 0, 0, 1, 1, 65536, 1, 16, 0, 0,
                                  *[0] * 7)
        if opcode in (2, 42, 36):  # FORGET, BATCH_FORGET, INTERRUPT
            return None
        if opcode == 1:  # LOOKUP
            if node != self.ROOT or body.rstrip(b"\0") != b"f":
                return -errno.ENOENT, b""
            return 0, struct.pack("<QQQQII", self.FILE, 0, 0, 0, 0, 0) + self.attr(self.FILE)
        if opcode == 3:  # GETATTR
            return 0, struct.pack("<QII", 0, 0, 0) + self.attr(node)
        if opcode == 4:  # SETATTR: only a truncation is expected
            (valid,), (size,) = struct.unpack_from("<I", body), struct.unpack_from("<Q", body, 16)
            if valid & (1 << 3):
                del self.data[size:]
                self.dirty = True
            return 0, struct.pack("<QII", 0, 0, 0) + self.attr(node)
        if opcode == 14:  # OPEN, with direct I/O so that every write comes here
            return 0, struct.pack("<QII", 0, 1, 0)
        if opcode == 15:  # READ
            _, offset, size, *_ = self.IO_IN.unpack_from(body)
            return 0, bytes(self.data[offset:offset + size])
        if opcode == 16:  # WRITE
            _, offset, size, *_ = self.IO_IN.unpack_from(body)
            chunk = body[self.IO_IN.size:self.IO_IN.size + size]
            self.data[offset:offset + size] = chunk
            self.dirty = True
            return 0, struct.pack("<II", size, 0)
        if opcode == 25:  # FLUSH: the close of a written file fails
            self.flushes.append(self.dirty)
            failed, self.dirty = self.dirty, False
            return (-errno.ENOSPC if failed else 0), b""
        if opcode == 18:  # RELEASE
            return 0, b""
        return -errno.ENOSYS, b""

    def serve(self):
        while True:
            try:
                msg = os.read(self.fd, 65536 + 4096)
            except OSError as e:
                if e.errno in (errno.EINTR, errno.ENOENT):
                    continue
                return  # unmounted
            _, opcode, unique, node, *_ = self.IN_HEADER.unpack_from(msg)
            reply = self.handle(opcode, node, msg[self.IN_HEADER.size:])
            if reply is not None:
                err, payload = reply
                out = self.OUT_HEADER.pack(self.OUT_HEADER.size + len(payload), err, unique)
                try:
                    os.write(self.fd, out + payload)
                except OSError:
                    pass  # the request was interrupted meanwhile

    def unmount(self):
        subprocess.run(["umount", "-l", str(self.mountpoint)], check=True)
        self.thread.join(timeout=10)
        os.close(self.fd)


@pytest.fixture
def flush_failing_fs(files_dir, people):
    d = files_dir / "remote"
    d.mkdir(mode=0o755)
    fs = FlushFailingFs(d, people[1], b"original\n")
    yield fs
    fs.unmount()


def test_delayed_write_error_at_close_keeps_the_copy(session, flush_failing_fs):
    fs = flush_failing_fs
    f = fs.mountpoint / "f"
    proc = session.run(f, action="replace")
    copy = Path(session.editor_args()[0][0])
    assert fs.flushes[-1] is True  # the write-back's close was refused
    assert proc.returncode == 1, proc.stderr
    assert proc.stderr == (f"keloedit: unable to write to {f}: No space left on device\n"
                           f"keloedit: contents of edit session left in {copy}\n")
    assert copy.read_text() == "replaced\n"
    assert copy.stat().st_uid == session.caller.uid
    copy.unlink()
