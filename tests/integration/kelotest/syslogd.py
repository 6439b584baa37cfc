"""A syslog daemon of the test run's own that really receives what kelo logs.

kelo logs through syslog(3), which always writes to /dev/log. The run's
/dev is its own (isolate.py): rsyslogd from Debian listens on /dev/log
there, with a configuration of ours that writes every message to a file of
the run's, and only the processes of this run can reach it. Whether the
machine has a syslog daemon does not matter, and its /dev/log is never
used, replaced or removed. A test still finds its lines by a marker of its
own, since the module's tests share the daemon.
"""

from __future__ import annotations

import socket
import subprocess
import time
from pathlib import Path

SOCKET = "/dev/log"
RSYSLOGD = "/usr/sbin/rsyslogd"


def config(log: Path, workdir: Path) -> str:
    return f"""\
global(workDirectory="{workdir}")
module(load="imuxsock" SysSock.Name="{SOCKET}" SysSock.RateLimit.Interval="0")
template(name="kelotest" type="string"
         string="%syslogfacility-text%.%syslogseverity-text% %timereported% %hostname% %syslogtag%%msg%\\n")
*.* action(type="omfile" file="{log}" fileCreateMode="0600" template="kelotest")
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


class Syslogd:
    """The fixture object `syslogd`: wait_for(marker) -> the lines holding it.

    Lines begin with "facility.priority "; `own` says so (it is always true
    now that the daemon is the run's own, and stays for the tests that ask).
    """

    own = True

    def __init__(self, private=None) -> None:
        """PRIVATE: the run's own stage (isolate.enter); by default the one this process holds."""
        if private is None:
            from . import isolate
            private = isolate.active
        self._private = private
        if private is None or not private.dev_is_private():
            raise RuntimeError("no private /dev for a syslog daemon: the machine's /dev/log "
                               "is not the tests' to use")
        d = private.scratch / "syslog"
        d.mkdir(mode=0o700)
        self.log = d / "messages"
        work = d / "work"
        work.mkdir(mode=0o700)
        conf = d / "rsyslog.conf"
        conf.write_text(config(self.log, work))
        if listening():
            raise RuntimeError(f"something already listens on {SOCKET} of this run")
        self._proc = subprocess.Popen([RSYSLOGD, "-n", "-f", str(conf), "-i", str(d / "pid")],
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while not listening():
            if self._proc.poll() is not None:
                raise RuntimeError(f"rsyslogd ended ({self._proc.returncode}): "
                                   f"{self._proc.stderr.read().decode(errors='replace')}")
            if time.monotonic() > deadline:
                self._proc.kill()
                raise RuntimeError(f"rsyslogd did not start listening on {SOCKET}")
            time.sleep(0.05)

    def lines(self, marker: str) -> list[str]:
        try:
            text = self.log.read_text(errors="replace")
        except FileNotFoundError:
            return []
        return [line for line in text.splitlines() if marker in line]

    def wait_for(self, marker: str, count: int = 1, timeout: float = 10) -> list[str]:
        deadline = time.monotonic() + timeout
        while True:
            found = self.lines(marker)
            if len(found) >= count or time.monotonic() > deadline:
                return found
            time.sleep(0.05)

    def close(self) -> None:
        self._proc.terminate()
        try:
            self._proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self._proc.kill()
            self._proc.wait()
        if self._private.dev_is_private():
            Path(SOCKET).unlink(missing_ok=True)
