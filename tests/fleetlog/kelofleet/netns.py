"""Hosts as namespaces: each host is a sleeping process in a network, mount
and UTS namespace of its own (unshare), with its own host name, an address
on the fleet's bridge and its own directories bound over shared paths, so
that several hosts run the one staged kelo with separate session logs,
event sockets and queues. Commands run in a host through nsenter.
"""

from __future__ import annotations

import os
import signal
import subprocess
import time
from pathlib import Path

BRIDGE = "kfleetbr0"
NET = "10.78"


def sh(*argv: str, check: bool = True, **kw) -> subprocess.CompletedProcess:
    return subprocess.run(list(argv), check=check, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


def our_links() -> list[str]:
    """The host ends of our veth pairs still in this namespace (kfb<N>)."""
    out = sh("ip", "-o", "link", "show", check=False).stdout
    names = [line.split(":")[1].strip().split("@")[0] for line in out.splitlines()
             if ":" in line]
    return [n for n in names if n.startswith("kfb") and n[3:].isdigit()]


def make_bridge() -> None:
    # A namespace that just went away takes its links with it a moment later.
    wait_for(lambda: not our_links(), 30, "the links of an earlier fleet to go", 0.1)
    if sh("ip", "link", "show", BRIDGE, check=False).returncode == 0:
        sh("ip", "link", "del", BRIDGE)
    sh("ip", "link", "add", BRIDGE, "type", "bridge")
    sh("ip", "link", "set", BRIDGE, "up")


def remove_bridge() -> None:
    for name in our_links():
        sh("ip", "link", "del", name, check=False)
    sh("ip", "link", "del", BRIDGE, check=False)
    try:
        wait_for(lambda: not our_links(), 30, "the fleet's links to go", 0.1)
    except TimeoutError:
        pass


class Host:
    """One host: name, address, its private directory and the holder's pid."""

    def __init__(self, name: str, index: int, addr: str, root: Path,
                 binds: list[tuple[Path, Path]]) -> None:
        self.name = name
        self.index = index
        self.addr = addr
        self.root = root
        self.binds = binds
        self.holder: subprocess.Popen | None = None
        self.pid = 0
        self.procs: dict[str, subprocess.Popen] = {}

    def start(self) -> None:
        script = [f"hostname {self.name}"]
        for src, dst in self.binds:
            script.append(f"mount --bind '{src}' '{dst}'")
        script += ["echo $$", "exec sleep infinity"]
        self.holder = subprocess.Popen(
            ["unshare", "--net", "--mount", "--uts", "--propagation", "private", "--fork",
             "--kill-child", "--", "sh", "-ec", "\n".join(script)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.holder.stdout.readline()
        if not line.strip().isdigit():
            raise RuntimeError(f"{self.name}: namespaces not made: {self.holder.stderr.read()}")
        self.pid = int(line)
        veth, port = f"kfh{self.index}", f"kfb{self.index}"
        sh("ip", "link", "add", veth, "type", "veth", "peer", "name", port)
        sh("ip", "link", "set", port, "master", BRIDGE, "up")
        sh("ip", "link", "set", veth, "netns", str(self.pid))
        self.run(["ip", "link", "set", "lo", "up"])
        self.run(["ip", "link", "set", veth, "name", "eth0"])
        self.run(["ip", "addr", "add", f"{self.addr}/16", "dev", "eth0"])
        self.run(["ip", "link", "set", "eth0", "up"])

    def enter(self, argv: list, wd: str | bytes | None = None) -> list:
        """ARGV in the host; nsenter starts it in "/" of the host unless WD is given."""
        where = [] if wd is None else [os.fsencode("--wd=") + os.fsencode(wd)]
        return ["nsenter", "-t", str(self.pid), "-n", "-m", "-u", *where, "--", *argv]

    def run(self, argv: list[str], check: bool = True, **kw) -> subprocess.CompletedProcess:
        return sh(*self.enter(argv), check=check, **kw)

    def spawn(self, key: str, argv: list[str], log: Path) -> subprocess.Popen:
        out = open(log, "ab")
        p = subprocess.Popen(self.enter(argv), stdin=subprocess.DEVNULL, stdout=out,
                             stderr=subprocess.STDOUT, start_new_session=True)
        out.close()
        self.procs[key] = p
        return p

    def kill(self, key: str, sig: int = signal.SIGTERM, timeout: float = 20) -> None:
        p = self.procs.pop(key, None)
        if p is None or p.poll() is not None:
            return
        # nsenter execs the program, so the pid is the program's own.
        p.send_signal(sig)
        try:
            p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()

    def partition(self, on: bool) -> None:
        """Drops every packet to and from the host (an nftables rule in its namespace)."""
        if on:
            self.run(["nft", "add table inet kfleet; add chain inet kfleet in "
                      "{ type filter hook input priority 0; policy drop; }; add chain inet kfleet out "
                      "{ type filter hook output priority 0; policy drop; }; "
                      "add rule inet kfleet in iif lo accept; add rule inet kfleet out oif lo accept"])
        else:
            self.run(["nft", "delete table inet kfleet"])

    def stop(self) -> None:
        for key in list(self.procs):
            self.kill(key, signal.SIGKILL, timeout=5)
        if self.holder is not None and self.holder.poll() is None:
            self.holder.send_signal(signal.SIGKILL)
            self.holder.wait()
        self.holder = None


def wait_for(pred, timeout: float, what: str, interval: float = 0.05):
    deadline = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out waiting for {what}")
        time.sleep(interval)
