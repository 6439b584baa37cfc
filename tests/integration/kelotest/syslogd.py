"""A syslog daemon that really receives what kelo logs.

When something already listens on /dev/log its files are searched (ours,
then Debian's usual ones); otherwise rsyslogd from Debian is started with a
configuration of our own that writes every message to one file. Other test
runs may use and log to the same daemon at the same time, so a test finds
its own lines by a unique marker, and the daemon we started is stopped only
by the last run that holds it (a shared lock counts them).
"""

from __future__ import annotations

import fcntl
import os
import signal
import socket
import subprocess
import time
from pathlib import Path

SOCKET = "/dev/log"
LOCK = Path("/run/lock/kelo-test-syslog.lock")
OWN_LOG = Path("/var/log/kelo-test-syslog.log")
OWN_CONF = Path("/run/kelo-test-rsyslog.conf")
OWN_PID = Path("/run/kelo-test-rsyslog.pid")
SEARCHED = (OWN_LOG, Path("/var/log/auth.log"), Path("/var/log/syslog"),
            Path("/var/log/messages"))
CONFIG = f"""\
module(load="imuxsock" SysSock.Name="{SOCKET}")
template(name="kelotest" type="string"
         string="%syslogfacility-text%.%syslogseverity-text% %timereported% %hostname% %syslogtag%%msg%\\n")
*.* action(type="omfile" file="{OWN_LOG}" fileCreateMode="0600" template="kelotest")
"""


def listening() -> bool:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    try:
        s.connect(SOCKET)
        return True
    except OSError:
        return False
    finally:
        s.close()


def own_daemon_running() -> bool:
    try:
        pid = int(OWN_PID.read_text().strip())
    except (FileNotFoundError, ValueError):
        return False
    return Path(f"/proc/{pid}").exists()


class Syslogd:
    """The fixture object `syslogd`: wait_for(marker) -> the lines holding it.

    `own` is true when the daemon listening is the one these tests start,
    whose lines begin with "facility.priority ".
    """

    def __init__(self) -> None:
        LOCK.parent.mkdir(parents=True, exist_ok=True)
        self._lock = open(LOCK, "a")
        fcntl.flock(self._lock, fcntl.LOCK_EX)
        try:
            if not listening():
                self._start()
        finally:
            fcntl.flock(self._lock, fcntl.LOCK_SH)
        self.own = own_daemon_running()

    def _start(self) -> None:
        OWN_CONF.write_text(CONFIG)
        Path(SOCKET).unlink(missing_ok=True)
        subprocess.run(["/usr/sbin/rsyslogd", "-f", str(OWN_CONF), "-i", str(OWN_PID)],
                       check=True, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not listening():
            if time.monotonic() > deadline:
                raise RuntimeError("rsyslogd did not start listening on /dev/log")
            time.sleep(0.05)

    def lines(self, marker: str) -> list[str]:
        found = []
        for path in SEARCHED:
            try:
                text = path.read_text(errors="replace")
            except (FileNotFoundError, PermissionError):
                continue
            found += [line for line in text.splitlines() if marker in line]
        return found

    def wait_for(self, marker: str, count: int = 1, timeout: float = 10) -> list[str]:
        deadline = time.monotonic() + timeout
        while True:
            found = self.lines(marker)
            if len(found) >= count or time.monotonic() > deadline:
                return found
            time.sleep(0.05)

    def close(self) -> None:
        try:
            fcntl.flock(self._lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            self._lock.close()
            return
        try:
            pid = int(OWN_PID.read_text().strip()) if OWN_PID.exists() else 0
            if pid > 0 and Path(f"/proc/{pid}").exists():
                os.kill(pid, signal.SIGTERM)
                for _ in range(100):
                    if not Path(f"/proc/{pid}").exists():
                        break
                    time.sleep(0.05)
                OWN_PID.unlink(missing_ok=True)
        finally:
            self._lock.close()
