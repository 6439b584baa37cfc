"""A system locale the tests need, compiled when the machine lacks it.

kelo is set-user-id, and glibc's secure mode ignores LOCPATH: such a
program finds a locale only where every program does, in the locale
archive or in a directory under /usr/lib/locale. So a missing locale is
compiled there with localedef (never into the shared archive), with a
marker file saying the tests made it. Test runs on this machine that use
it hold a shared lock on one file; the run that ends last (the one that can
take the lock exclusively) removes the directory again, and only one that
carries the marker. A locale the system has of its own is used as it is.
"""

from __future__ import annotations

import fcntl
import os
import shutil
import subprocess
from pathlib import Path

SYSTEM_LOCALES = Path("/usr/lib/locale")
MARKER = "made-by-kelo-tests"
LOCK = (Path("/run/lock") if Path("/run/lock").is_dir() else Path("/tmp")) / "kelo-test-locales.lock"


def normalized(name: str) -> str:
    """The name `locale -a` lists: de_DE.UTF-8 -> de_DE.utf8."""
    lang, _, codeset = name.partition(".")
    return f"{lang}.{codeset.lower().replace('-', '')}" if codeset else lang


def installed(name: str) -> bool:
    out = subprocess.run(["locale", "-a"], capture_output=True, text=True, check=True).stdout
    return normalized(name) in out.split()


class SystemLocale:
    """NAME (e.g. "de_DE.UTF-8") available to every program while this lives."""

    def __init__(self, name: str):
        self.name = name
        self.path = SYSTEM_LOCALES / normalized(name)
        self.made = False
        self._lock = open(LOCK, "a")
        try:
            fcntl.flock(self._lock, fcntl.LOCK_EX)
            if not installed(name):
                self._compile()
            # Shared from now on: other runs may use it too, none may remove it.
            fcntl.flock(self._lock, fcntl.LOCK_SH)
        except BaseException:
            self._lock.close()
            raise

    def _compile(self) -> None:
        source, _, charmap = self.name.partition(".")
        tmp = self.path.with_name(self.path.name + ".kelo-test-tmp")
        shutil.rmtree(tmp, ignore_errors=True)
        tmp.mkdir(mode=0o755)
        r = subprocess.run(["localedef", "--quiet", "-i", source, "-f", charmap or "UTF-8",
                            str(tmp)], capture_output=True, text=True)
        if not (tmp / "LC_MESSAGES").exists():
            shutil.rmtree(tmp, ignore_errors=True)
            raise RuntimeError(f"localedef {self.name} failed ({r.returncode}): {r.stderr}")
        (tmp / MARKER).write_text("compiled by the kelo integration tests; removed by them\n")
        os.rename(tmp, self.path)
        self.made = True

    def close(self) -> None:
        try:
            fcntl.flock(self._lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            self._lock.close()  # another run still uses it; the last one removes it
            return
        try:
            if (self.path / MARKER).exists():
                shutil.rmtree(self.path)
        finally:
            self._lock.close()
