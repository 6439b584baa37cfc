"""A private rsyslogd that takes kelo's events on a stream socket of its
own (imptcp on a path, octet-counted framing) and writes each event's
JSON object, one per line, to a file; and the decoding of those objects.

It listens nowhere else (no imuxsock: the machine's /dev/log is left
alone), and is stopped at the end of the test.
"""

from __future__ import annotations

import base64
import json
import os
import signal
import subprocess
import tempfile
import time
from pathlib import Path

RSYSLOGD = "/usr/sbin/rsyslogd"

CONFIG = """\
global(workDirectory="{dir}" maxMessageSize="16m")
module(load="imptcp")
input(type="imptcp" path="{sock}" unlink="on" fileCreateMode="0600" ruleset="events"
      maxFrameSize="16777216")
template(name="json" type="string" string="%msg:6:$%\\n")
ruleset(name="events") {{
    action(type="omfile" file="{log}" template="json" fileCreateMode="0600")
}}
"""


def field(event: dict, key: str) -> bytes | None:
    """A byte field as the event carries it: "key" (UTF-8) or "key64" (base64)."""
    if key in event:
        return event[key].encode("utf-8")
    if key + "64" in event:
        return base64.b64decode(event[key + "64"], validate=True)
    return None


def byte_list(event: dict, key: str) -> list[bytes] | None:
    if key in event:
        return [a.encode("utf-8") for a in event[key]]
    if key + "64" in event:
        return [base64.b64decode(a, validate=True) for a in event[key + "64"]]
    return None


class EventDaemon:
    """events() -> every event received so far; wait(pred, count) polls."""

    def __init__(self) -> None:
        self.dir = Path(tempfile.mkdtemp(prefix="kelo-eventd-"))
        os.chmod(self.dir, 0o755)
        self.socket = self.dir / "events.sock"
        self.log = self.dir / "events.log"
        self.conf = self.dir / "rsyslog.conf"
        self.pidfile = self.dir / "rsyslogd.pid"
        self.proc: subprocess.Popen | None = None

    def start(self) -> None:
        self.conf.write_text(CONFIG.format(dir=self.dir, sock=self.socket, log=self.log))
        self.proc = subprocess.Popen([RSYSLOGD, "-n", "-f", str(self.conf), "-i",
                                      str(self.pidfile)], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 15
        while not self.socket.exists():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"rsyslogd did not create {self.socket}")
            time.sleep(0.02)

    def stop(self) -> None:
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def events(self) -> list[dict]:
        try:
            text = self.log.read_text()
        except FileNotFoundError:
            return []
        return [json.loads(line) for line in text.splitlines() if line]

    def wait(self, pred, count: int = 1, timeout: float = 15) -> list[dict]:
        deadline = time.monotonic() + timeout
        while True:
            found = [e for e in self.events() if pred(e)]
            if len(found) >= count or time.monotonic() > deadline:
                return found
            time.sleep(0.05)

    def cleanup(self) -> None:
        self.stop()
        for p in sorted(self.dir.rglob("*"), reverse=True):
            p.unlink() if not p.is_dir() else p.rmdir()
        self.dir.rmdir()
