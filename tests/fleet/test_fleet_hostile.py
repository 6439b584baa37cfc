"""What a directory (or whoever writes to it) may not do to the hosts:
content that does not parse or is hostile (huge values, a flood of
entries, a DN with a newline, values with control characters) never
reaches kelo, whose replica stays the last good one; and a server that
cannot prove itself with the configured CA, or a wrong service password,
is refused with a clear message, whatever libldap's own configuration
files and variables say.
"""

import base64
import os
import re
import shutil
import subprocess

from fleet import BASE, SUFFIX, alias_ldif, poll, root_file, rule_ldif


def b64(s: str) -> str:
    return base64.b64encode(s.encode()).decode()


def test_hostile_content_never_reaches_kelo(fleet, include_dir, stage, users):
    s1, s2 = fleet.servers
    u = users.create()
    s1.add(rule_ldif("good", 10, [u.name], ["ALL"], ["/bin/true"], tags=["NOPASSWD"]))
    fleet.wait_all("the good rule", lambda h: "cn=good" in h.replica_text())
    good = [h.replica_text() for h in fleet.hosts]

    hostile = {
        "control characters":
            f"dn: cn=ctl,{BASE}\nobjectClass: keloRule\ncn: ctl\nkeloOrder: 20\n"
            f"keloUser: {u.name}\nkeloHost: ALL\nkeloCommand:: {b64('/bin/sh' + chr(27) + '[2J')}\n",
        "a DN with a newline":
            f"dn:: {b64('cn=evil' + chr(10) + 'ALL ALL = (ALL) NOPASSWD: ALL,' + BASE)}\n"
            f"objectClass: keloRule\ncn:: {b64('evil' + chr(10) + 'ALL ALL = (ALL) NOPASSWD: ALL')}\n"
            f"keloOrder: 21\nkeloUser: ALL\nkeloHost: ALL\nkeloCommand: /bin/true\n",
        "a huge value":
            f"dn: cn=huge,{BASE}\nobjectClass: keloRule\ncn: huge\nkeloOrder: 22\n"
            f"keloUser: {u.name}\nkeloHost: ALL\nkeloCommand: /bin/{'x' * 200000}\n",
        "values that try to be more than one element":
            f"dn: cn=inject,{BASE}\nobjectClass: keloRule\ncn: inject\nkeloOrder: 23\n"
            f"keloUser: {u.name}\nkeloHost: ALL\nkeloCommand: /bin/true, (root) NOPASSWD: ALL\n",
        "content that does not parse":
            f"dn: cn=broken,{BASE}\nobjectClass: keloRule\ncn: broken\nkeloOrder: 24\n"
            f"keloUser: {u.name}\nkeloHost: web(1\nkeloCommand: /bin/true\n",
    }
    for what, ldif in hostile.items():
        dn = ldif.split("\n", 1)[0]
        dn = base64.b64decode(dn[4:]).decode() if dn.startswith("dn::") else dn[4:]
        logs = [len(h.log_text()) for h in fleet.hosts]
        s2.add(ldif + "\n")
        fleet.wait_all(f"{what}: the hosts to refuse it",
                       lambda h: "keeping the last good replica" in h.log_text()[logs[h.index - 1]:])
        assert [h.replica_text() for h in fleet.hosts] == good, what
        assert fleet.hosts[0].kelo(include_dir, stage.kelo, u, "-n", "/bin/sh").returncode == 1
        if what == "control characters":
            # The server still answers, but the replica is no longer what it holds: it ages.
            root = type("root", (), {"uid": 0, "gid": 0, "home": "/root", "name": "root"})

            def age():
                out = fleet.hosts[0].kelo(include_dir, stage.kelo, root, "-V").stdout
                m = re.search(r"confirmed current (\d+) seconds ago", out)
                return int(m.group(1)) if m else -1
            poll("the refused content's replica to age past the probes",
                 lambda: age() >= 3 * 2 + 1, timeout=15, interval=0.5)
        # No control character of the entry reaches the log either.
        tail = fleet.hosts[0].log_text()[logs[0]:]
        assert "\x1b" not in tail and "evil\nALL" not in tail, tail
        s2.delete(dn)
        # A harmless change after it shows when every host has the good content again.
        mark = f"/bin/true {len(what)}"
        s1.modify(f"dn: cn=good,{BASE}\nchangetype: modify\nreplace: keloCommand\n"
                  f"keloCommand: {mark}\n")
        fleet.wait_all(f"{what}: the good content again", lambda h: mark in h.replica_text())
        good = [h.replica_text() for h in fleet.hosts]
    assert all("cn=good" in t for t in good)


def test_content_that_would_break_a_hosts_policy_never_reaches_it(fleet, include_dir, stage,
                                                                  users):
    """A host whose main policy defines an alias that the directory then
    defines too: the whole policy would not parse there, and kelo would
    refuse every request.  That host keeps its last good replica and goes
    on deciding, keloers-sync says why, and the other hosts take the
    content."""
    s1, s2 = fleet.servers
    u = users.create()
    s1.add(rule_ldif("context", 60, [u.name], ["ALL"], ["/bin/true"], tags=["NOPASSWD"]))
    fleet.wait_all("the rule", lambda h: "cn=context" in h.replica_text())
    h = fleet.hosts[3]
    others = [x for x in fleet.hosts if x is not h]
    followed = h.log_text().count("following ")
    h.own_policy(f"Cmnd_Alias FLEETCMDS = /bin/false\n#includedir {include_dir}\n")
    try:
        poll("keloers-sync on the host again", lambda: h.log_text().count("following ") > followed)
        assert h.kelo(include_dir, stage.kelo, u, "-n", "/bin/true").returncode == 0
        good = h.replica_text()
        log = len(h.log_text())
        s2.add(alias_ldif("fleetcmds", "Cmnd", "FLEETCMDS", ["/bin/echo"]) +
               rule_ldif("echo", 61, [u.name], ["ALL"], ["FLEETCMDS"], tags=["NOPASSWD"]))
        poll("the other hosts to take the alias",
             lambda: all("cn=fleetcmds" in x.replica_text() for x in others))
        assert others[0].kelo(include_dir, stage.kelo, u, "-n", "/bin/echo", "x").returncode == 0
        poll("the host to decide about it", lambda: "cn=fleetcmds" in h.replica_text() or
             "keeping the last good replica" in h.log_text()[log:])
        r = h.kelo(include_dir, stage.kelo, u, "-n", "/bin/true")
        assert r.returncode == 0, r.stderr
        assert h.replica_text() == good
        said = h.log_text()[log:]
        assert "FLEETCMDS" in said and f"cn=fleetcmds,{BASE}" in said, said
        # Once the host's own alias is gone, the content is taken without a change in the
        # directory: content refused for the host's policy is tried again at each probe.
        h.policy.write_text(f"#includedir {include_dir}\n")
        poll("the host to take the content", lambda: "cn=fleetcmds" in h.replica_text())
        assert h.kelo(include_dir, stage.kelo, u, "-n", "/bin/echo", "x").returncode == 0
    finally:
        # The rule that was there before stays: deleting the last one would be refused.
        s2.delete(f"cn=fleetcmds,{BASE}", f"cn=echo,{BASE}", check=False)
        h.own_policy(None)
    fleet.wait_all("the alias gone", lambda h: "cn=fleetcmds" not in h.replica_text())


def test_wrong_ca_and_wrong_password_are_refused_clearly(fleet, include_dir):
    h = fleet.hosts[-1]
    spare = h.dir / "spare"
    spare.mkdir(exist_ok=True)
    # A replica beside the host's, where kelo would trust it, that the policy does not read.
    spare_replica = fleet.include_dir.parent / f"keloers-spare.{fleet.tag}"
    spare_replica.mkdir(mode=0o755, exist_ok=True)
    uris = fleet.uris()

    def once(conf_text: str, env=None):
        root_file(h.conf, conf_text, 0o644)
        return h.once("--once", env=env)

    pw = root_file(spare / "pw", "fleet-sync-secret\n", 0o600)
    bad_pw = root_file(spare / "bad", "not-the-password\n", 0o600)
    common = (f"base {BASE}\nbinddn cn=sync,ou=services,{SUFFIX}\n"
              f"replica {spare_replica}/directory\ntimeout 3\n")
    h.stop()
    try:
        r = once("".join(f"uri {u}\n" for u in uris) + common +
                 f"bindpw_file {pw}\nca_file {fleet.ca[1]}\n")
        assert r.returncode == 0, r.stderr

        # A CA that did not sign the servers' certificates: neither TLS from the start nor StartTLS.
        r = once("".join(f"uri {u}\n" for u in uris) + common +
                 f"bindpw_file {pw}\nca_file {fleet.wrong_ca[1]}\n")
        assert r.returncode == 1
        assert "no directory server could be used" in r.stderr, r.stderr
        assert r.stderr.count("the TLS handshake failed: the server's certificate") == 2, r.stderr

        # libldap's own configuration cannot turn the check off or change the CA.
        rc = spare / "ldap.conf"
        rc.write_text(f"TLS_REQCERT never\nTLS_CACERT {fleet.ca[1]}\n")
        env = dict(os.environ, LDAPCONF=str(rc), LDAPRC=str(rc), LDAPTLS_REQCERT="never",
                   HOME=str(spare))
        (spare / ".ldaprc").write_text("TLS_REQCERT never\n")
        (spare / "ldaprc").write_text("TLS_REQCERT never\n")
        r = once("".join(f"uri {u}\n" for u in uris) + common +
                 f"bindpw_file {pw}\nca_file {fleet.wrong_ca[1]}\n", env=env)
        assert r.returncode == 1, r.stderr

        r = once("".join(f"uri {u}\n" for u in uris) + common +
                 f"bindpw_file {bad_pw}\nca_file {fleet.ca[1]}\n")
        assert r.returncode == 1
        assert "cannot bind as cn=sync" in r.stderr and "Invalid credentials" in r.stderr, r.stderr

        # A password file others may read is not used at all.
        os.chmod(pw, 0o644)
        r = once("".join(f"uri {u}\n" for u in uris) + common +
                 f"bindpw_file {pw}\nca_file {fleet.ca[1]}\n")
        assert r.returncode == 1 and "readable" in r.stderr, r.stderr
    finally:
        shutil.rmtree(spare_replica, ignore_errors=True)
        h.configure(uris, fleet.ca[1])
        h.start()


def test_a_flood_of_entries_never_reaches_kelo(fleet):
    """100,000 hostile entries: more than max_entries, each with a control character."""
    s1, _ = fleet.servers
    good = [h.replica_text() for h in fleet.hosts]
    logs = [len(h.log_text()) for h in fleet.hosts]
    flood = "".join(rule_ldif(f"flood{i}", 1000 + i, ["nobody"], ["ALL"], ["/bin/true\x07"])
                    for i in range(100000))
    r = subprocess.run(["ldapadd", "-x", "-H", s1.ldapi, "-D", f"cn=admin,{SUFFIX}", "-w",
                        "fleet-admin-secret"], input=flood, capture_output=True, text=True,
                       timeout=600)
    assert r.returncode == 0, r.stderr[-2000:]
    fleet.wait_all("the hosts to refuse the whole flood",
                   lambda h: "more than max_entries" in h.log_text()[logs[h.index - 1]:],
                   timeout=240)
    assert [h.replica_text() for h in fleet.hosts] == good
    assert all(h.proc.poll() is None for h in fleet.hosts)
