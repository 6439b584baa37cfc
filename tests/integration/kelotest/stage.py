"""The staged installation that integration tests run against.

A build configured with -DCMAKE_INSTALL_PREFIX=/opt/kelo-NAME/usr/local and
-DKELO_LOCALSTATEDIR=/opt/kelo-NAME/var is installed into that prefix by the
ctest fixture "stage.install" (python3 -m kelotest.stage install).  Tests then
only ever run the staged copies.
"""

from __future__ import annotations

import fcntl
import grp
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

UTMP_FILES = ("/var/run/utmp", "/var/log/wtmp")


def _cmake_cache(build_dir: Path) -> dict[str, str]:
    values: dict[str, str] = {}
    cache = build_dir / "CMakeCache.txt"
    if not cache.exists():
        return values
    for line in cache.read_text(errors="replace").splitlines():
        if not line or line[0] in "#/" or "=" not in line or ":" not in line.split("=", 1)[0]:
            continue
        key, value = line.split("=", 1)
        values[key.split(":", 1)[0]] = value
    return values


@dataclass(frozen=True)
class StagePaths:
    """Where everything of one staged build lives."""

    build_dir: Path
    source_dir: Path
    prefix: Path
    localstatedir: Path

    @classmethod
    def from_environment(cls) -> "StagePaths":
        """From the variables ctest sets, falling back to the build's cache."""
        build = os.environ.get("KELO_BUILD_DIR")
        if not build:
            raise RuntimeError("KELO_BUILD_DIR is not set: run the tests through ctest "
                               "or export KELO_BUILD_DIR=<build directory>")
        build_dir = Path(build).resolve()
        cache = _cmake_cache(build_dir)
        prefix = os.environ.get("KELO_PREFIX") or cache.get("CMAKE_INSTALL_PREFIX")
        statedir = os.environ.get("KELO_LOCALSTATEDIR") or cache.get("KELO_LOCALSTATEDIR")
        source = os.environ.get("KELO_SOURCE_DIR") or cache.get("CMAKE_HOME_DIRECTORY")
        if not prefix or not statedir or not source:
            raise RuntimeError(f"cannot determine the stage of {build_dir}")
        return cls(build_dir, Path(source), Path(prefix), Path(statedir))

    # Installed locations, mirroring cmake/Paths.cmake.
    @property
    def bindir(self) -> Path:
        return self.prefix / "bin"

    @property
    def sbindir(self) -> Path:
        return self.prefix / "sbin"

    @property
    def sysconfdir(self) -> Path:
        return self.prefix / "etc"

    @property
    def libexecdir(self) -> Path:
        return self.prefix / "libexec"

    @property
    def localedir(self) -> Path:
        return self.prefix / "share" / "locale"

    @property
    def iologdir(self) -> Path:
        return self.localstatedir / "log" / "kelo-io"

    @property
    def vardir(self) -> Path:
        return self.localstatedir / "lib" / "kelo"

    @property
    def testdir(self) -> Path:
        """Root-owned home of the test plugins' control and log files."""
        return self.localstatedir / "kelo-test"

    @property
    def kelo(self) -> Path:
        return self.bindir / "kelo"

    @property
    def keloedit(self) -> Path:
        return self.bindir / "keloedit"

    @property
    def vikelo(self) -> Path:
        return self.sbindir / "vikelo"

    @property
    def keloreplay(self) -> Path:
        return self.bindir / "keloreplay"

    @property
    def conf_path(self) -> Path:
        return self.sysconfdir / "kelo.conf"

    @property
    def keloers_path(self) -> Path:
        return self.sysconfdir / "keloers"

    @property
    def plugin_build_dir(self) -> Path:
        return self.build_dir / "tests" / "plugins"

    @property
    def pam_service(self) -> str:
        """The PAM service of this build; its file is installed with the stage."""
        return _cmake_cache(self.build_dir).get("KELO_PAM_SERVICE", "kelo")

    @property
    def pam_file(self) -> Path:
        pamdir = _cmake_cache(self.build_dir).get("KELO_PAMDIR", "/etc/pam.d")
        return Path(pamdir) / self.pam_service


def make_traversable(path: Path) -> None:
    """Give others search permission on PATH and every directory above it."""
    path = Path(path).resolve()
    for d in [path, *path.parents]:
        st = d.stat()
        if stat.S_ISDIR(st.st_mode) and not st.st_mode & stat.S_IXOTH:
            os.chmod(d, stat.S_IMODE(st.st_mode) | stat.S_IXOTH)


def ensure_login_records() -> None:
    """Create missing login record files the way the system would (root:utmp 0664)."""
    try:
        utmp_gid = grp.getgrnam("utmp").gr_gid
    except KeyError:
        utmp_gid = 0
    for name in UTMP_FILES:
        p = Path(name)
        if p.exists():
            continue
        p.parent.mkdir(parents=True, exist_ok=True)
        fd = os.open(p, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o664)
        try:
            os.fchown(fd, 0, utmp_gid)
            os.fchmod(fd, 0o664)
        finally:
            os.close(fd)


def lock_path(paths: StagePaths) -> Path:
    return paths.localstatedir / "kelo-test.lock"


def hold_stage(paths: StagePaths, timeout: float = 900, shared: bool = False):
    """The stage's lock, held; returns the open lock file.

    A test run holds it shared for as long as it uses the stage (each run
    has copies of its own, see isolate.py); staging holds it exclusively,
    so that it never rewrites the tree while a run copies it, and a run
    started meanwhile waits for it. The lock goes with the file, when it is
    closed or the process ends.
    """
    paths.localstatedir.mkdir(parents=True, exist_ok=True)
    lock = open(lock_path(paths), "a")
    deadline = time.monotonic() + timeout
    mode = fcntl.LOCK_SH if shared else fcntl.LOCK_EX
    while True:
        try:
            fcntl.flock(lock, mode | fcntl.LOCK_NB)
            return lock
        except BlockingIOError:
            if time.monotonic() > deadline:
                lock.close()
                raise TimeoutError(f"another test run held {lock.name} for {timeout}s") from None
            time.sleep(0.2)


def _write_root_file(path: Path, data: bytes, mode: int = 0o644) -> None:
    """Replace PATH atomically with a root-owned file of MODE."""
    path.parent.mkdir(parents=True, exist_ok=True)
    fd, tmp = tempfile.mkstemp(dir=path.parent, prefix=f".{path.name}.")
    try:
        os.write(fd, data)
        os.fchown(fd, 0, 0)
        os.fchmod(fd, mode)
        os.close(fd)
        fd = -1
        os.replace(tmp, path)
    except BaseException:
        if fd >= 0:
            os.close(fd)
        os.unlink(tmp)
        raise


class Stage(StagePaths):
    """The staged tree as a test sees it; undoes its changes at teardown."""

    def __init__(self, paths: StagePaths):
        super().__init__(paths.build_dir, paths.source_dir, paths.prefix, paths.localstatedir)
        object.__setattr__(self, "_saved", {})
        object.__setattr__(self, "_installed", [])

    def _remember(self, path: Path) -> None:
        if path in self._saved:
            return
        if path.exists():
            st = path.stat()
            self._saved[path] = (path.read_bytes(), stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid)
        else:
            self._saved[path] = None

    def write_file(self, path: Path | str, text: str | bytes, mode: int = 0o644) -> Path:
        """Write a root-owned file; its old content comes back at teardown."""
        path = Path(path)
        self._remember(path)
        _write_root_file(path, text.encode() if isinstance(text, str) else text, mode)
        return path

    def write_conf(self, text: str, mode: int = 0o644) -> Path:
        """Write the compiled-in kelo.conf (root:root, MODE)."""
        return self.write_file(self.conf_path, text, mode)

    def remove_conf(self) -> None:
        self.remove_file(self.conf_path)

    def remove_file(self, path: Path | str) -> None:
        """Remove an installed file; it comes back at teardown."""
        path = Path(path)
        self._remember(path)
        path.unlink(missing_ok=True)

    def install_plugin(self, path: Path | str, name: str | None = None,
                       mode: int = 0o644, owner: int = 0) -> Path:
        """Copy a shared object into the libexec dir (root:root 0644 by default)."""
        src = Path(path)
        dest = self.libexecdir / (name or src.name)
        self.libexecdir.mkdir(parents=True, exist_ok=True)
        self._remember(dest)
        _write_root_file(dest, src.read_bytes(), mode)
        if owner != 0:
            os.chown(dest, owner, -1)
        return dest

    def test_plugin(self, stem: str, name: str | None = None, **kw) -> Path:
        """Install the test plugin STEM.so built in tests/plugins/."""
        src = self.plugin_build_dir / f"{stem}.so"
        if not src.exists():
            raise FileNotFoundError(f"{src} is not built")
        return self.install_plugin(src, name=name, **kw)

    def restore(self) -> None:
        for path, saved in reversed(list(self._saved.items())):
            if saved is None:
                path.unlink(missing_ok=True)
            else:
                data, mode, uid, gid = saved
                _write_root_file(path, data, mode)
                os.chown(path, uid, gid)
        self._saved.clear()


def install(paths: StagePaths) -> int:
    """Install the build into its prefix and check the result; for ctest."""
    if os.geteuid() != 0:
        print("stage: must run as root", file=sys.stderr)
        return 1
    for d in (paths.prefix, paths.localstatedir):
        d.mkdir(parents=True, exist_ok=True)
    lock = hold_stage(paths)
    try:
        return _install(paths)
    finally:
        lock.close()


def _install(paths: StagePaths) -> int:
    rc = subprocess.run(["cmake", "--install", str(paths.build_dir)],
                        stdin=subprocess.DEVNULL).returncode
    if rc != 0:
        print(f"stage: cmake --install {paths.build_dir} failed ({rc})", file=sys.stderr)
        return 1
    st = os.lstat(paths.kelo) if paths.kelo.exists() else None
    if st is None or not stat.S_ISREG(st.st_mode):
        print(f"stage: {paths.kelo} was not installed", file=sys.stderr)
        return 1
    if st.st_uid != 0 or not st.st_mode & stat.S_ISUID or not st.st_mode & stat.S_IXOTH:
        print(f"stage: {paths.kelo} must be owned by root, set-user-id and executable "
              f"(uid {st.st_uid}, mode {stat.S_IMODE(st.st_mode):o})", file=sys.stderr)
        return 1
    # The configuration directory belongs to the installed tree even while it holds nothing.
    paths.sysconfdir.mkdir(parents=True, exist_ok=True)
    # Control files and logs left by an interrupted run must not steer this one.
    shutil.rmtree(paths.testdir, ignore_errors=True)
    paths.testdir.mkdir(parents=True)
    os.chown(paths.testdir, 0, 0)
    os.chmod(paths.testdir, 0o755)
    for root, dirs, _files in os.walk(paths.prefix):
        for d in dirs:
            p = Path(root) / d
            if not p.is_symlink():
                make_traversable(p)
    make_traversable(paths.prefix)
    make_traversable(paths.localstatedir)
    ensure_login_records()
    print(f"stage: installed {paths.build_dir} into {paths.prefix}")
    return 0


def uninstall_pam(paths: StagePaths) -> int:
    """Remove the PAM service file the stage installed outside its prefix; for ctest.

    Only a test build's own file goes: never the name an installation uses.
    """
    if paths.pam_service == "kelo":
        print(f"stage: {paths.pam_file} is the installed service's: kept", file=sys.stderr)
        return 0
    lock = hold_stage(paths)
    try:
        paths.pam_file.unlink(missing_ok=True)
    finally:
        lock.close()
    return 0


def main(argv: list[str]) -> int:
    actions = {"install": install, "uninstall-pam": uninstall_pam}
    if len(argv) != 2 or argv[1] not in actions:
        print("usage: python3 -m kelotest.stage install|uninstall-pam", file=sys.stderr)
        return 2
    return actions[argv[1]](StagePaths.from_environment())


if __name__ == "__main__":
    sys.exit(main(sys.argv))
