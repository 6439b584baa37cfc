"""A fleet that only the test sees: two slapd servers that replicate each
other (multi-provider syncrepl) and N hosts, each in a network namespace of
its own on one bridge, each running keloers-sync into a replica directory
of its own.  A test CA made here vouches for the servers.

Every process of a host (keloers-sync, and kelo run there) sees the host's
own files where the compiled-in paths are, in a mount namespace of its own:
its replica directory over the include directory of the policy, and, when
the host has a main policy of its own, that file over the policy.  So
keloers-sync writes and checks the very files kelo reads on that host, at
the paths kelo reads them by, which pass the trust check wherever the
fleet's own files are.

Only addresses inside these namespaces are used (a private /24 that lives
on the bridge alone), and loopback.  Everything made here (namespaces, the
bridge, processes, files) is removed by close(), which the fixtures call
also when a test fails.
"""

from __future__ import annotations

import base64
import os
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.parse
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

SUFFIX = "dc=kelo,dc=test"
BASE = f"ou=kelo,{SUFFIX}"
ADMIN = f"cn=admin,{SUFFIX}"
ADMIN_PW = "fleet-admin-secret"
SYNC_DN = f"cn=sync,ou=services,{SUFFIX}"
SYNC_PW = "fleet-sync-secret"


def sh(*argv, check=True, **kw) -> subprocess.CompletedProcess:
    return subprocess.run([str(a) for a in argv], check=check, capture_output=True, text=True,
                          **kw)


def poll(what: str, cond, timeout: float = 20.0, interval: float = 0.05):
    """Wait until cond() is true (returns its value); fail with WHAT after TIMEOUT."""
    deadline = time.monotonic() + timeout
    while True:
        value = cond()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


def make_ca(d: Path, name: str) -> tuple[Path, Path]:
    key, cert = d / f"{name}.key", d / f"{name}.pem"
    sh("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
       "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", f"/CN={name}",
       "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    return key, cert


def make_cert(d: Path, ca: tuple[Path, Path], name: str, ip: str) -> tuple[Path, Path]:
    key, csr, cert, ext = d / f"{name}.key", d / f"{name}.csr", d / f"{name}.pem", d / f"{name}.ext"
    ext.write_text(f"subjectAltName=IP:{ip}\nbasicConstraints=CA:FALSE\n"
                   "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n")
    sh("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
       "-keyout", key, "-out", csr, "-subj", f"/CN={ip}")
    sh("openssl", "x509", "-req", "-in", csr, "-CA", ca[1], "-CAkey", ca[0], "-CAcreateserial",
       "-out", cert, "-days", "2", "-extfile", ext)
    return key, cert


def root_file(path: Path, text: str, mode: int) -> Path:
    path.write_text(text)
    os.chown(path, 0, 0)
    os.chmod(path, mode)
    return path


def ldif_value(attr: str, value: str) -> str:
    safe = value and value[0] not in " :<" and value[-1] != " " and all(
        0x20 <= ord(c) < 0x7f for c in value)
    if safe:
        return f"{attr}: {value}\n"
    return f"{attr}:: {base64.b64encode(value.encode()).decode()}\n"


def rule_ldif(cn: str, order: int, users, hosts, commands, runas=(), tags=(), start=None,
              end=None, dn: str | None = None) -> str:
    """An LDIF record of a keloRule below BASE."""
    def ordered(attr, values):
        values = list(values)
        return "".join(ldif_value(attr, (f"{{{i}}}" if len(values) > 1 else "") + v)
                       for i, v in enumerate(values))
    text = ldif_value("dn", dn or f"cn={cn},{BASE}") + "objectClass: keloRule\n"
    text += ldif_value("cn", cn) + f"keloOrder: {order}\n"
    text += ordered("keloUser", users) + ordered("keloHost", hosts)
    text += ordered("keloRunAsUser", runas) + ordered("keloCommand", commands)
    text += "".join(f"keloTag: {t}\n" for t in tags)
    if start:
        text += f"keloStartTime: {start}\n"
    if end:
        text += f"keloEndTime: {end}\n"
    return text + "\n"


def alias_ldif(cn: str, kind: str, name: str, members) -> str:
    """An LDIF record of a keloAlias below BASE."""
    members = list(members)
    text = f"dn: cn={cn},{BASE}\nobjectClass: keloAlias\n" + ldif_value("cn", cn)
    text += f"keloAliasKind: {kind}\nkeloAliasName: {name}\n"
    text += "".join(ldif_value("keloMember", (f"{{{i}}}" if len(members) > 1 else "") + m)
                    for i, m in enumerate(members))
    return text + "\n"


class Server:
    def __init__(self, fleet: "Fleet", index: int):
        self.fleet, self.index = fleet, index
        self.ns = f"{fleet.tag}s{index}"
        self.ip = fleet.ip(index)
        self.dir = fleet.dir / f"s{index}"
        self.ldapi = "ldapi://" + urllib.parse.quote(str(self.dir / "ldapi"), safe="")
        self.proc: subprocess.Popen | None = None

    def configure(self, other: "Server", schema: Path) -> None:
        d = self.dir
        (d / "slapd.d").mkdir(parents=True)
        (d / "db").mkdir()
        f = self.fleet
        key, cert = make_cert(f.dir, f.ca, f"s{self.index}", self.ip)
        (d / "config.ldif").write_text(f"""dn: cn=config
objectClass: olcGlobal
cn: config
olcPidFile: {d}/slapd.pid
olcServerID: {self.index}
olcTLSCACertificateFile: {f.ca[1]}
olcTLSCertificateFile: {cert}
olcTLSCertificateKeyFile: {key}

dn: cn=module{{0}},cn=config
objectClass: olcModuleList
cn: module{{0}}
olcModulePath: /usr/lib/ldap
olcModuleLoad: back_mdb
olcModuleLoad: syncprov

dn: cn=schema,cn=config
objectClass: olcSchemaConfig
cn: schema

include: file:///etc/ldap/schema/core.ldif
include: file:///etc/ldap/schema/cosine.ldif
include: file:///etc/ldap/schema/nis.ldif
include: file://{schema}

dn: olcDatabase={{0}}config,cn=config
objectClass: olcDatabaseConfig
olcDatabase: {{0}}config
olcAccess: {{0}}to * by dn.exact=gidNumber=0+uidNumber=0,cn=peercred,cn=external,cn=auth manage by * break

dn: olcDatabase={{1}}mdb,cn=config
objectClass: olcDatabaseConfig
objectClass: olcMdbConfig
olcDatabase: {{1}}mdb
olcSuffix: {SUFFIX}
olcDbDirectory: {d}/db
olcDbMaxSize: 2147483648
olcDbNoSync: TRUE
olcRootDN: {ADMIN}
olcRootPW: {ADMIN_PW}
olcLimits: dn.exact="{SYNC_DN}" size=unlimited time=unlimited
olcAccess: {{0}}to attrs=userPassword by anonymous auth by * none
olcAccess: {{1}}to dn.subtree="{BASE}" by dn.exact="{SYNC_DN}" read by * none
olcAccess: {{2}}to * by * none
olcDbIndex: objectClass eq
olcDbIndex: entryUUID,entryCSN eq
olcSyncrepl: rid=00{self.index} provider=ldaps://{other.ip}:636/ bindmethod=simple
  binddn="{ADMIN}" credentials={ADMIN_PW} searchbase="{SUFFIX}"
  type=refreshAndPersist retry="1 +" timeout=3 network-timeout=3
  tls_cacert={f.ca[1]} tls_reqcert=demand
olcMultiProvider: TRUE

dn: olcOverlay={{0}}syncprov,olcDatabase={{1}}mdb,cn=config
objectClass: olcOverlayConfig
objectClass: olcSyncProvConfig
olcOverlay: {{0}}syncprov
olcSpCheckpoint: 100 1
""")
        sh("slapadd", "-n", "0", "-F", d / "slapd.d", "-l", d / "config.ldif")

    def start(self) -> None:
        log = open(self.dir / "slapd.log", "a")
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", self.ns, "slapd", "-d", "0", "-F", str(self.dir / "slapd.d"),
             "-h", f"{self.ldapi} ldaps://{self.ip}:636/ ldap://{self.ip}:389/"],
            stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        log.close()
        poll(f"slapd {self.index} to answer", lambda: self.search(SUFFIX, "base", check=False)
             .returncode in (0, 32), timeout=20)

    def kill(self) -> None:
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(timeout=10)
        self.proc = None
        # slapd removes its socket on a clean stop only.
        (self.dir / "ldapi").unlink(missing_ok=True)

    def ldap(self, tool: str, *args, input: str | None = None, check=True):
        return sh(tool, "-x", "-H", self.ldapi, "-D", ADMIN, "-w", ADMIN_PW, *args, input=input,
                  check=check)

    def add(self, ldif: str, check=True):
        return self.ldap("ldapadd", input=ldif, check=check)

    def modify(self, ldif: str, check=True):
        return self.ldap("ldapmodify", input=ldif, check=check)

    def delete(self, *dns: str, check=True):
        return self.ldap("ldapdelete", *dns, check=check)

    def search(self, base: str, scope: str = "sub", *args, check=True):
        return self.ldap("ldapsearch", "-LLL", "-b", base, "-s", scope, *args, check=check)


# Runs "$@" after binding each pair of paths before "--" over the other (the
# source first), in the mount namespace unshare made for it.
VIEW_SCRIPT = ('while [ "$1" != -- ]; do mount --bind "$1" "$2" || exit 125; shift 2; done; '
               'shift; exec "$@"')


class Host:
    def __init__(self, fleet: "Fleet", index: int):
        self.fleet, self.index = fleet, index
        self.name = f"h{index}"
        self.ns = f"{fleet.tag}h{index}"
        self.ip = fleet.ip(10 + index)
        self.dir = fleet.dir / self.name
        self.replica_dir = self.dir / "keloers.d"
        # The replica as the test reads it; on the host it is include_dir/directory.
        self.replica = self.replica_dir / "directory"
        self.conf = self.dir / "sync.conf"
        self.policy: Path | None = None
        self.proc: subprocess.Popen | None = None

    def configure(self, uris: list[str], ca: Path, password: str = SYNC_PW, extra: str = "",
                  replica: Path | None = None):
        self.dir.mkdir(exist_ok=True)
        os.chmod(self.dir, 0o755)
        self.replica_dir.mkdir(exist_ok=True)
        os.chown(self.replica_dir, 0, 0)
        os.chmod(self.replica_dir, 0o755)
        pw = root_file(self.dir / "bindpw", password + "\n", 0o600)
        text = "".join(f"uri {u}\n" for u in uris)
        text += (f"base {BASE}\nbinddn {SYNC_DN}\nbindpw_file {pw}\nca_file {ca}\n"
                 f"replica {replica or self.fleet.include_dir / 'directory'}\n"
                 "timeout 3\nprobe_interval 2\nbackoff_max 2\n" + extra)
        root_file(self.conf, text, 0o644)

    def view(self, *argv) -> list[str]:
        """ARGV in this host's mount namespace: its replica directory, its own policy."""
        binds = [str(self.replica_dir), str(self.fleet.include_dir)]
        if self.policy is not None:
            binds += [str(self.policy), str(self.fleet.policy)]
        return ["unshare", "-m", "--propagation", "private", "sh", "-c", VIEW_SCRIPT, "sh",
                *binds, "--", *[str(a) for a in argv]]

    def argv(self, *args) -> list[str]:
        return ["ip", "netns", "exec", self.ns,
                *self.view(self.fleet.sync_bin, "-c", self.conf, *args)]

    def own_policy(self, text: str | None) -> None:
        """Give the host a main policy of its own (None: the stage's again); restarts keloers-sync."""
        running = self.proc is not None
        self.stop()
        if text is None:
            self.policy = None
        else:
            # Written in place: a namespace that binds it sees every change.
            self.policy = self.dir / "keloers"
            if not self.policy.exists():
                root_file(self.policy, "", 0o440)
            with open(self.policy, "w") as f:
                f.write(text)
        if running:
            self.start()

    def start(self, env: dict | None = None) -> None:
        self.log = self.dir / "sync.log"
        with open(self.log, "a") as log:
            self.proc = subprocess.Popen(self.argv(), stdin=subprocess.DEVNULL, stdout=log,
                                         stderr=log, env=env)

    def stop(self) -> None:
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def once(self, *args, env=None) -> subprocess.CompletedProcess:
        return subprocess.run(self.argv(*args), capture_output=True, text=True, timeout=60,
                              env=env)

    def replica_text(self) -> str:
        try:
            return self.replica.read_text()
        except FileNotFoundError:
            return ""

    def log_text(self) -> str:
        try:
            return self.log.read_text()
        except (FileNotFoundError, AttributeError):
            return ""

    def kelo(self, include_dir: Path, kelo: Path, user, *argv, timeout=30):
        """kelo as USER on this host: its own name and files (see view())."""
        assert include_dir == self.fleet.include_dir
        env = {"PATH": "/usr/bin:/bin", "HOME": str(user.home), "USER": user.name,
               "LOGNAME": user.name, "LANG": "C"}
        run = ["unshare", "-u", "sh", "-c", f'hostname {self.name} && exec "$@"', "sh",
               "setpriv", f"--reuid={user.uid}", f"--regid={user.gid}", "--init-groups", "--",
               str(kelo), *argv]
        return subprocess.run(["ip", "netns", "exec", self.ns, *self.view(*run)],
                              capture_output=True, text=True, timeout=timeout, env=env,
                              stdin=subprocess.DEVNULL, cwd="/")


class Fleet:
    """Two replicating servers and N hosts; close() removes all of it.

    POLICY is the compiled-in policy of the programs under test and
    INCLUDE_DIR the directory it includes, over which each host's replica
    directory is mounted on that host (it is made when missing)."""

    def __init__(self, nhosts: int, sync_bin: Path, schema: Path, policy: Path,
                 include_dir: Path):
        self.sync_bin = sync_bin
        self.policy, self.include_dir = policy, include_dir
        self.made_include_dir = not include_dir.exists()
        if self.made_include_dir:
            include_dir.mkdir(mode=0o755)
            os.chown(include_dir, 0, 0)
        self.tag = f"kf{os.getpid() % 100000}"
        self.net = f"10.{200 + os.getpid() % 50}.{os.getpid() % 250}"
        self.bridge = f"br{self.tag}"
        self.dir = Path(tempfile.mkdtemp(prefix="kelo-fleet."))
        os.chmod(self.dir, 0o755)
        self.namespaces: list[str] = []
        self.links: list[str] = []
        self.servers: list[Server] = []
        self.hosts: list[Host] = []
        self.closed = False
        try:
            self._setup(nhosts, schema)
        except BaseException:
            self.close()
            raise

    def ip(self, n: int) -> str:
        return f"{self.net}.{n}"

    def _node(self, ns: str, ip: str, link: str) -> None:
        sh("ip", "netns", "add", ns)
        self.namespaces.append(ns)
        sh("ip", "link", "add", link, "type", "veth", "peer", "name", "eth0", "netns", ns)
        self.links.append(link)
        sh("ip", "link", "set", link, "master", self.bridge, "up")
        sh("ip", "-n", ns, "addr", "add", f"{ip}/24", "dev", "eth0")
        sh("ip", "-n", ns, "link", "set", "eth0", "up")
        sh("ip", "-n", ns, "link", "set", "lo", "up")

    def _setup(self, nhosts: int, schema: Path) -> None:
        sh("ip", "link", "add", self.bridge, "type", "bridge")
        self.links.append(self.bridge)
        sh("ip", "link", "set", self.bridge, "up")
        self.ca = make_ca(self.dir, "fleet-ca")
        self.wrong_ca = make_ca(self.dir, "wrong-ca")
        self.servers = [Server(self, 1), Server(self, 2)]
        self.hosts = [Host(self, i) for i in range(1, nhosts + 1)]
        nodes = [(s.ns, s.ip, f"v{self.tag}s{s.index}") for s in self.servers]
        nodes += [(h.ns, h.ip, f"v{self.tag}h{h.index}") for h in self.hosts]
        with ThreadPoolExecutor(max_workers=16) as pool:
            list(pool.map(lambda n: self._node(*n), nodes))
        s1, s2 = self.servers
        s1.configure(s2, schema)
        s2.configure(s1, schema)
        s1.proc = None
        # The content: the tree, the service account, the rules' container.
        init = (f"dn: {SUFFIX}\nobjectClass: dcObject\nobjectClass: organization\no: kelo\n"
                f"dc: kelo\n\ndn: ou=services,{SUFFIX}\nobjectClass: organizationalUnit\n"
                f"ou: services\n\ndn: {SYNC_DN}\nobjectClass: organizationalRole\n"
                f"objectClass: simpleSecurityObject\ncn: sync\nuserPassword: {SYNC_PW}\n\n"
                f"dn: {BASE}\nobjectClass: organizationalUnit\nou: kelo\n")
        (s1.dir / "init.ldif").write_text(init)
        sh("slapadd", "-F", s1.dir / "slapd.d", "-b", SUFFIX, "-l", s1.dir / "init.ldif")
        s1.start()
        s2.start()
        poll("the second server to replicate the tree",
             lambda: s2.search(BASE, "base", check=False).returncode == 0, timeout=30)

    def uris(self) -> list[str]:
        s1, s2 = self.servers
        # One over TLS from the start, one with StartTLS.
        return [f"ldaps://{s1.ip}:636/", f"ldap://{s2.ip}:389/"]

    def start_hosts(self, extra: str = "") -> None:
        for h in self.hosts:
            h.configure(self.uris(), self.ca[1], extra=extra)
            h.start()

    def wait_all(self, what: str, cond, timeout: float = 20.0) -> None:
        poll(what, lambda: all(cond(h) for h in self.hosts), timeout=timeout)

    def close(self) -> None:
        if self.closed:
            return
        self.closed = True
        for h in self.hosts:
            try:
                h.stop()
            except Exception:
                pass
        for s in self.servers:
            try:
                s.kill()
            except Exception:
                pass
        for ns in self.namespaces:
            # Whatever still runs in a namespace of ours goes with it.
            pids = sh("ip", "netns", "pids", ns, check=False).stdout.split()
            for pid in pids:
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
            sh("ip", "netns", "delete", ns, check=False)
        for link in reversed(self.links):
            sh("ip", "link", "delete", link, check=False)
        shutil.rmtree(self.dir, ignore_errors=True)
        if self.made_include_dir:
            shutil.rmtree(self.include_dir, ignore_errors=True)
