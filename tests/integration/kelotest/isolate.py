"""A staged installation of its own for each test run, so that runs go side by side.

ctest runs every integration and hostile module as a pytest process of its
own, all at once. The programs under test have their paths compiled in (one
build, one prefix), and the tests rewrite what lies there: kelo.conf, the
policy, plugins, control files, time stamps, session logs, the PAM service.
So each run enters a private mount namespace in which copies of its own are
mounted at the compiled-in places; the set-user-id kelo it starts, and
everything that kelo starts, sees only those:

  prefix          a copy of the staged tree
  localstatedir   a copy of the staged state, without control files or locks
  /etc/pam.d      a copy of the machine's, in which pam_unix keeps no fail
                  delay: a wrong password answers at once, not after two
                  seconds (the fail delay is pam_unix's, not kelo's)
  /dev            the machine's devices on a file system of its own, without
                  the machine's /dev/log: the syslog daemon of the run
                  (syslogd.py) listens there, where only this run sees it
  utmp, wtmp      empty login records of its own: the runs' pseudo-terminals
                  come and go by the dozen, and a line one run has just
                  given up is another's a moment later

A bind mount rather than one build per module: one build, staged once, and
a copy of twelve megabytes per run, which cp makes in a few milliseconds;
the copies live beside the staged state, on the same file system (which
must allow set-user-id programs), in a directory only root may enter.

The stage is held with a shared lock while a run uses it; staging again
(kelotest.stage install) takes the lock exclusively and so waits for the
runs of that build to end, and a run waits for staging to finish.
"""

from __future__ import annotations

import ctypes
import errno
import os
import re
import shutil
import stat
import subprocess
from pathlib import Path

from .stage import UTMP_FILES, StagePaths, ensure_login_records, hold_stage, lock_path

_libc = ctypes.CDLL(None, use_errno=True)
_libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong,
                        ctypes.c_char_p]
_libc.umount2.argtypes = [ctypes.c_char_p, ctypes.c_int]
_libc.unshare.argtypes = [ctypes.c_int]

CLONE_NEWNS = 0x00020000
MS_NOSUID = 0x2
MS_BIND = 0x1000
MS_REC = 0x4000
MS_PRIVATE = 1 << 18
MNT_DETACH = 2
ST_NOSUID = os.ST_NOSUID

# Set once this process runs in a namespace of its own (see enter()).
active: "PrivateStage | None" = None


def _check(rc: int, what: str) -> None:
    if rc != 0:
        e = ctypes.get_errno()
        raise OSError(e, f"{what}: {os.strerror(e)}")


def _mount(source: str | None, target: str | os.PathLike, fstype: str | None, flags: int,
           data: str | None = None) -> None:
    enc = (lambda s: None if s is None else os.fsencode(s))
    _check(_libc.mount(enc(source), os.fsencode(target), enc(fstype), flags, enc(data)),
           f"mount {source} on {target}")


def _bind(source: str | os.PathLike, target: str | os.PathLike, recursive: bool = False) -> None:
    _mount(os.fspath(source), target, None, MS_BIND | (MS_REC if recursive else 0))


def _unmount(target: str | os.PathLike) -> None:
    _check(_libc.umount2(os.fsencode(target), MNT_DETACH), f"umount {target}")


def runs_dir(paths: StagePaths) -> Path:
    """Where the runs' copies of the stage live: beside the staged state."""
    return Path(f"{paths.localstatedir}.runs")


def _remove_stale_runs(base: Path) -> None:
    """Copies whose run ended without removing them (killed by a time-out)."""
    for entry in base.iterdir():
        m = re.fullmatch(r"run-(\d+)", entry.name)
        if m and not Path(f"/proc/{m.group(1)}").exists():
            shutil.rmtree(entry, ignore_errors=True)


def _copy(source: Path, dest: Path) -> None:
    # cp -a keeps owners, modes (the set-user-id bit), links and times. Other
    # tests add and remove PAM service files of their own at any moment: a
    # copy that met a file on its way out is made again.
    for attempt in range(20):
        shutil.rmtree(dest, ignore_errors=True)
        proc = subprocess.run(["cp", "-a", "--", str(source), str(dest)],
                              stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if proc.returncode == 0:
            return
        if "No such file or directory" not in proc.stderr or attempt == 19:
            raise subprocess.CalledProcessError(proc.returncode, proc.args, stderr=proc.stderr)


_PAM_UNIX_AUTH = re.compile(r"^(\s*-?auth\s+(?:\[[^]]*\]|\S+)\s+pam_unix\.so\b)(.*)$")


def without_fail_delay(pamd: Path) -> None:
    """Adds nodelay to every pam_unix auth line of the copy of /etc/pam.d."""
    for f in pamd.iterdir():
        if not f.is_file() or f.is_symlink():
            continue
        try:
            lines = f.read_text().splitlines(keepends=True)
        except (UnicodeDecodeError, PermissionError):
            continue
        changed = False
        for i, line in enumerate(lines):
            m = _PAM_UNIX_AUTH.match(line.rstrip("\n"))
            if m and "nodelay" not in m.group(2).split():
                lines[i] = f"{m.group(1)} nodelay{m.group(2)}\n"
                changed = True
        if changed:
            f.write_text("".join(lines))


def _private_dev(scratch: Path) -> None:
    """/dev on a tmpfs of this namespace, with the machine's devices and no log socket.

    Device nodes are made anew (a node is its major and minor numbers, and a
    pseudo-terminal multiplexer must lie beside the "pts" it serves, which a
    bind-mounted node does not), directories (pts, shm, mqueue) are bound,
    links copied. The machine's /dev is never written.
    """
    real = scratch / "machine-dev"
    real.mkdir()
    _bind("/dev", real, recursive=True)
    _mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=755")
    for entry in os.scandir(real):
        if entry.name == "log":
            continue
        src, dst = real / entry.name, Path("/dev") / entry.name
        st = os.lstat(src)
        if stat.S_ISLNK(st.st_mode):
            os.symlink(os.readlink(src), dst)
            continue
        if stat.S_ISDIR(st.st_mode):
            dst.mkdir()
            _bind(src, dst, recursive=True)
        elif stat.S_ISCHR(st.st_mode) or stat.S_ISBLK(st.st_mode):
            os.mknod(dst, st.st_mode, st.st_rdev)
        else:
            dst.touch()
            _bind(src, dst)
        os.chown(dst, st.st_uid, st.st_gid)
        os.chmod(dst, stat.S_IMODE(st.st_mode))
    _unmount(real)
    real.rmdir()


class PrivateStage:
    """The run's own copy of the stage, mounted in its namespace; close() undoes it."""

    def __init__(self, paths: StagePaths, run: Path, lock, mounts: list[Path], dev_id: int):
        self.paths = paths
        self.run = run
        self._lock = lock
        self._mounts = mounts
        self._dev_id = dev_id

    def dev_is_private(self) -> bool:
        """Whether /dev is still the run's own (and not the machine's)."""
        return bool(self._mounts) and os.stat("/dev").st_dev == self._dev_id

    @property
    def scratch(self) -> Path:
        """A root-only directory of this run's, for its daemons' files."""
        d = self.run / "scratch"
        d.mkdir(mode=0o700, exist_ok=True)
        return d

    def close(self) -> None:
        global active
        for target in reversed(self._mounts):
            try:
                _unmount(target)
            except OSError as e:
                if e.errno not in (errno.EINVAL, errno.ENOENT):
                    raise
        self._mounts.clear()
        shutil.rmtree(self.run, ignore_errors=True)
        self._lock.close()
        active = None


def enter(paths: StagePaths) -> PrivateStage:
    """Gives this process (and all it starts) a stage of its own; see the module's text."""
    global active
    if active is not None:
        return active
    lock = hold_stage(paths, shared=True)
    try:
        base = runs_dir(paths)
        base.mkdir(mode=0o700, exist_ok=True)
        os.chown(base, 0, 0)
        os.chmod(base, 0o700)
        _remove_stale_runs(base)
        run = base / f"run-{os.getpid()}"
        shutil.rmtree(run, ignore_errors=True)
        run.mkdir(mode=0o700)
        _copy(paths.prefix, run / "prefix")
        _copy(paths.localstatedir, run / "var")
        (run / "var" / lock_path(paths).name).unlink(missing_ok=True)
        testdir = run / "var" / paths.testdir.relative_to(paths.localstatedir)
        shutil.rmtree(testdir, ignore_errors=True)
        testdir.mkdir(mode=0o755, parents=True)
        _copy(Path("/etc/pam.d"), run / "pam.d")
        without_fail_delay(run / "pam.d")
        (run / "scratch").mkdir(mode=0o700)

        _check(_libc.unshare(CLONE_NEWNS), "unshare")
        # Nothing mounted here may reach the machine's namespace.
        _mount(None, "/", None, MS_REC | MS_PRIVATE)
        mounts: list[Path] = []
        # The shorter path first, should one of the two lie below the other.
        for source, target in sorted([(run / "prefix", paths.prefix),
                                      (run / "var", paths.localstatedir)],
                                     key=lambda st: len(st[1].parts)):
            _bind(source, target)
            mounts.append(target)
        _bind(run / "pam.d", "/etc/pam.d")
        mounts.append(Path("/etc/pam.d"))
        ensure_login_records()
        for name in UTMP_FILES:
            st = os.stat(name)
            own = run / Path(name).name
            own.touch(mode=0o600)
            os.chown(own, st.st_uid, st.st_gid)
            os.chmod(own, stat.S_IMODE(st.st_mode))
            _bind(own, name)
            mounts.append(Path(name))
        machine_dev = os.stat("/dev").st_dev
        _private_dev(run)
        mounts.append(Path("/dev"))
        dev_id = os.stat("/dev").st_dev
        if dev_id == machine_dev:
            raise RuntimeError("/dev is still the machine's")
    except BaseException:
        lock.close()
        raise
    if os.statvfs(paths.kelo).f_flag & ST_NOSUID:
        raise RuntimeError(f"{base} lies on a file system mounted nosuid: the copies of the "
                           "stage must allow the set-user-id kelo")
    active = PrivateStage(paths, run, lock, mounts, dev_id)
    return active
