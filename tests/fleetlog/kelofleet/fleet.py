"""A fleet: a central host (rsyslog taking RELP over TLS, writing into the
PostgreSQL store) and client hosts (rsyslog forwarding kelo's events,
the staged kelo), configured from the files the project ships
(fleet/rsyslog-client.conf, fleet/rsyslog-central.conf, fleet/schema.sql)
with only their placeholders filled in.

Every host sees the same staged kelo and policy, and its own session
directory, event socket and queue at the same paths below MNT (bind
mounts in its mount namespace), so the one policy names them for all.
"""

from __future__ import annotations

import os
import re
import shlex
import shutil
import signal
import subprocess
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from . import netns
from .netns import Host, wait_for
from .pki import CA, DOMAIN
from .store import Store

RSYSLOGD = "/usr/sbin/rsyslogd"
SHIPPED_SOCKET = "/run/kelo/events.sock"


class Fleet:
    def __init__(self, source_dir: Path, state_dir: Path, clients: int,
                 rogue: bool = False) -> None:
        self.source = source_dir / "fleet"
        self.base = Path(state_dir) / "fleet"
        self.clients_wanted = clients
        self.rogue_wanted = rogue
        self.mnt = self.base / "mnt"
        self.central: Host | None = None
        self.clients: list[Host] = []
        self.rogue: Host | None = None
        self.store: Store | None = None
        self.kelo = ""

    # paths every host sees as its own
    @property
    def socket(self) -> Path:
        return self.mnt / "run" / "events.sock"

    @property
    def iolog(self) -> Path:
        return self.mnt / "iolog"

    def host_root(self, name: str) -> Path:
        return self.base / "hosts" / name

    def start(self, kelo: str) -> None:
        self.kelo = kelo
        shutil.rmtree(self.base, ignore_errors=True)
        for d in ("run", "iolog", "spool"):
            (self.mnt / d).mkdir(parents=True)
        os.chmod(self.base, 0o755)
        netns.make_bridge()
        pki_dir = self.base / "pki"
        self.ca = CA(pki_dir, "kfleet-ca")
        self.store = Store(self.source / "schema.sql")
        self.store.init()

        self.central = self._host("central", 0, f"{netns.NET}.0.1")
        self.central.start()
        cert, key = self.ca.issue(f"central.{DOMAIN}")
        conf = self._central_conf(cert, key)
        self.start_rsyslog(self.central, conf)

        names = [f"fh{i:02d}" for i in range(1, self.clients_wanted + 1)]
        self.clients = [self._host(n, i, f"{netns.NET}.1.{i}") for i, n in enumerate(names, 1)]
        if self.rogue_wanted:
            self.other_ca = CA(pki_dir, "other-ca")
            self.rogue = self._host("rogue", 250, f"{netns.NET}.2.1")
        hosts = self.clients + ([self.rogue] if self.rogue else [])

        def bring_up(h: Host) -> None:
            h.start()
            ca = self.other_ca if h is self.rogue else self.ca
            # The rogue's name is one the central host permits: only its CA is wrong.
            c, k = ca.issue(f"{h.name}.{DOMAIN}")
            self.start_rsyslog(h, self._client_conf(h, c, k))

        with ThreadPoolExecutor(max_workers=8) as pool:
            list(pool.map(bring_up, hosts))

    def _host(self, name: str, index: int, addr: str) -> Host:
        root = self.host_root(name)
        for d in ("run", "iolog", "spool"):
            (root / d).mkdir(parents=True)
        binds = [(root / d, self.mnt / d) for d in ("run", "iolog", "spool")]
        return Host(name, index, addr, root, binds)

    def _fill(self, name: str, values: dict[str, str]) -> str:
        text = (self.source / name).read_text()
        for k, v in values.items():
            text = text.replace(k, v)
        left = re.findall(r"<[A-Z-]+>", "\n".join(line.split("#")[0]
                                                for line in text.splitlines()))
        assert not left, f"{name}: placeholders left: {left}"
        return text

    def _client_conf(self, h: Host, cert: Path, key: Path) -> str:
        text = self._fill("rsyslog-client.conf", {
            "<CENTRAL-HOST>": self.central.addr, "<CENTRAL-NAME>": f"central.{DOMAIN}",
            "<CA-CERT>": str(self.ca.cert), "<HOST-CERT>": str(cert), "<HOST-KEY>": str(key),
            "<SPOOL-DIR>": str(self.mnt / "spool"), SHIPPED_SOCKET: str(self.socket)})
        return text

    def _central_conf(self, cert: Path, key: Path) -> str:
        text = self._fill("rsyslog-central.conf", {
            "<CA-CERT>": str(self.ca.cert), "<CENTRAL-CERT>": str(cert),
            "<CENTRAL-KEY>": str(key), "<CLIENT-NAMES>": f'"*.{DOMAIN}"',
            "<CONNINFO>": self.store.writer_uri(),
            "<SPOOL-DIR>": str(self.central.root / "spool")})
        return text

    def start_rsyslog(self, h: Host, conf: str | None = None) -> None:
        conf_path = h.root / "rsyslog.conf"
        if conf is not None:
            conf_path.write_text(conf)
            os.chmod(conf_path, 0o600)
        pidfile = h.root / "rsyslogd.pid"
        pidfile.unlink(missing_ok=True)
        # In the foreground rsyslog writes its own messages to standard error: rsyslogd.out.
        h.spawn("rsyslogd", [RSYSLOGD, "-n", "-f", str(conf_path), "-i", str(pidfile)],
                h.root / "rsyslogd.out")
        if h is self.central:
            wait_for(lambda: h.run(["ss", "-Hltn", "sport = :2514"]).stdout.strip(), 20,
                     "the central rsyslog to listen")
        else:
            wait_for(lambda: (h.root / "run" / "events.sock").exists(), 20,
                     f"{h.name}'s event socket")

    def stop_rsyslog(self, h: Host, sig: int = signal.SIGTERM) -> None:
        h.kill("rsyslogd", sig)

    def as_user(self, user, script: str) -> list[str]:
        return ["setpriv", f"--reuid={user.uid}", f"--regid={user.gid}", "--init-groups",
                "--reset-env", "--", "sh", "-c", script]

    def run_kelo(self, h: Host, user, args: list[str], input: str | None = None,
                 timeout: float = 60, cwd: str | bytes = "/") -> subprocess.CompletedProcess:
        # No shell on the way: each argument stays one argument, however long.
        argv = ["setpriv", f"--reuid={user.uid}", f"--regid={user.gid}", "--init-groups",
                "--reset-env", "--", self.kelo, "-n", *args]
        return subprocess.run(h.enter(argv, wd=cwd), input=input, capture_output=True,
                              text=True, errors="surrogateescape", timeout=timeout, cwd="/")

    def run_script(self, h: Host, user, script: str, timeout: float = 600):
        """A shell script as USER in H ($KELO is the staged kelo)."""
        return subprocess.run(h.enter(self.as_user(user, f"KELO={shlex.quote(self.kelo)}\n" +
                                                   script)),
                              capture_output=True, text=True, timeout=timeout, cwd="/",
                              stdin=subprocess.DEVNULL)

    def stop(self) -> None:
        for h in self.clients + [x for x in (self.rogue, self.central) if x is not None]:
            h.stop()
        if self.store is not None:
            self.store.cleanup()
        netns.remove_bridge()
        shutil.rmtree(self.base, ignore_errors=True)
