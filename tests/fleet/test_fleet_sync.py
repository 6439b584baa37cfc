"""The directory's rules reach every host of a fleet and decide there:
added, changed and deleted rules; a server killed (the hosts fail over and
changes made on the other server still arrive); both servers down (the
hosts keep deciding from their replicas); a server coming back with
changes made meanwhile (the hosts catch up); a grant that ends at its end
time without a change in the directory; and what kelo says about the
replica.
"""

import datetime
import re
import time

from fleet import BASE, poll, rule_ldif


def gentime(seconds_from_now: float) -> str:
    t = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=seconds_from_now)
    return t.strftime("%Y%m%d%H%M%SZ")


def replace(cn: str, attr: str, value: str) -> str:
    return f"dn: cn={cn},{BASE}\nchangetype: modify\nreplace: {attr}\n{attr}: {value}\n"


def test_rules_reach_every_host_and_decide_there(fleet, include_dir, stage, users):
    s1, s2 = fleet.servers
    u = users.create()
    s1.add(rule_ldif("grant", 10, [u.name], ["ALL"], ["/bin/true"], tags=["NOPASSWD"]))
    fleet.wait_all("the new rule on every host", lambda h: f"cn=grant,{BASE}" in h.replica_text())
    h = fleet.hosts[2]
    assert h.kelo(include_dir, stage.kelo, u, "-n", "/bin/true").returncode == 0

    # Each rule's line follows a comment naming its entry: file:line leads back to it.
    out = h.kelo(include_dir, stage.kelo, u, "-n", "-l", "-l").stdout
    m = re.search(r"Keloers entry: (\S+):(\d+)", out)
    assert m, out
    lines = h.replica_text().splitlines()
    assert lines[int(m.group(2)) - 2] == f"# dn: cn=grant,{BASE}"

    s2.modify(replace("grant", "keloCommand", "/bin/false"))
    fleet.wait_all("the changed rule on every host", lambda h: "/bin/false" in h.replica_text())
    assert h.kelo(include_dir, stage.kelo, u, "-n", "/bin/true").returncode == 1

    # The last rule deleted would leave no rule at all: the last good replica stays.
    logs = [len(h.log_text()) for h in fleet.hosts]
    s1.delete(f"cn=grant,{BASE}")
    fleet.wait_all("the hosts to keep their last rule",
                   lambda h: "holds no rule" in h.log_text()[logs[h.index - 1]:])
    assert all("cn=grant" in h.replica_text() for h in fleet.hosts)

    s1.add(rule_ldif("other", 11, [u.name], ["ALL"], ["/bin/pwd"], tags=["NOPASSWD"]))
    fleet.wait_all("a rule deleted while others stay",
                   lambda h: "cn=grant" not in h.replica_text() and "cn=other" in h.replica_text())


def test_failover_partition_and_catching_up(fleet, include_dir, stage, users):
    s1, s2 = fleet.servers
    u = users.create()
    s1.add(rule_ldif("base", 20, [u.name], ["ALL"], ["/bin/true"], tags=["NOPASSWD"]))
    fleet.wait_all("the rule", lambda h: "cn=base" in h.replica_text())

    # One server killed: the hosts follow the other, and changes made there arrive.
    s1.kill()
    s2.add(rule_ldif("after-failover", 30, [u.name], ["ALL"], ["/bin/echo"], tags=["NOPASSWD"]))
    fleet.wait_all("the change made on the second server",
                   lambda h: "cn=after-failover" in h.replica_text(), timeout=30)
    assert all(f"following ldap://{s2.ip}" in h.log_text() for h in fleet.hosts)

    # Both unreachable: every host keeps its replica and decides from it.
    s2.kill()
    before = [h.replica_text() for h in fleet.hosts]
    for h in fleet.hosts[:3]:
        assert h.kelo(include_dir, stage.kelo, u, "-n", "/bin/echo", "hi").returncode == 0
    assert [h.replica_text() for h in fleet.hosts] == before

    # The first server comes back without what was changed on the second meanwhile;
    # once the second is back too, the servers catch up, and so do the hosts.
    s1.start()
    fleet.wait_all("the hosts back on the first server",
                   lambda h: h.log_text().count(f"following ldaps://{s1.ip}") >= 2, timeout=30)
    s2.start()
    s2.modify(replace("after-failover", "keloCommand", "/bin/echo caught-up"))
    fleet.wait_all("the hosts to catch up", lambda h: "caught-up" in h.replica_text(), timeout=30)


def test_a_grant_ends_at_its_end_time_without_a_change(fleet, include_dir, stage, users):
    s1, _ = fleet.servers
    u = users.create()
    end = gentime(6)
    s1.add(rule_ldif("temporary", 40, [u.name], ["ALL"], ["/bin/date"], tags=["NOPASSWD"],
                     end=end))
    fleet.wait_all("the temporary grant", lambda h: "cn=temporary" in h.replica_text())
    frozen, live = fleet.hosts[0], fleet.hosts[1]
    assert frozen.kelo(include_dir, stage.kelo, u, "-n", "/bin/date").returncode == 0
    # kelo itself honours the window: on a host whose replica is no longer kept, too.
    frozen.stop()
    assert f"END={end}:" in frozen.replica_text()
    listing = frozen.kelo(include_dir, stage.kelo, u, "-n", "-l").stdout
    assert f"END={end}:" in listing, listing
    poll("kelo to refuse at the end time",
         lambda: frozen.kelo(include_dir, stage.kelo, u, "-n", "/bin/date").returncode == 1,
         timeout=15, interval=0.2)
    assert gentime(0) >= end
    # keloers-sync drops the expired rule by itself.
    poll("the expired rule dropped", lambda: "cn=temporary" not in live.replica_text(), timeout=10)
    assert "cn=temporary" in s1.search(BASE, "sub", "(cn=temporary)").stdout
    frozen.start()


def test_kelo_shows_the_replica_and_bounds_its_age(fleet, include_dir, stage, users):
    s1, _ = fleet.servers
    u = users.create()
    s1.add(rule_ldif("aged", 50, [u.name], ["ALL"], ["/bin/ls"], tags=["NOPASSWD"]))
    fleet.wait_all("the rule", lambda h: "cn=aged" in h.replica_text())
    h = fleet.hosts[4]
    root = type("root", (), {"uid": 0, "gid": 0, "home": "/root", "name": "root"})
    out = h.kelo(include_dir, stage.kelo, root, "-V").stdout
    assert f"Directory replica: {include_dir}/directory, from ldap" in out, out
    assert "confirmed current" in out

    # The replica confirmed current a moment ago still allows; one left alone does not.
    stage.write_file(stage.keloers_path,
                     f"Defaults replica_max_age=0.1\n#includedir {include_dir}\n", 0o440)
    assert h.kelo(include_dir, stage.kelo, u, "-n", "/bin/ls").returncode == 0
    h.stop()
    started = time.monotonic()
    r = poll("kelo to refuse what only the old replica allows",
             lambda: (lambda r: r if r.returncode == 1 else None)(
                 h.kelo(include_dir, stage.kelo, u, "-n", "/bin/ls")), timeout=20, interval=0.5)
    assert time.monotonic() - started > 3
    assert "older than replica_max_age" in r.stderr, r.stderr
    h.start()
    poll("the replica confirmed again",
         lambda: h.kelo(include_dir, stage.kelo, u, "-n", "/bin/ls").returncode == 0, timeout=15)
