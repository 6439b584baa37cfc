"""One client host and the central host, through the shipped files: kelo's
decisions and sessions arrive in PostgreSQL exactly once and byte for
byte; the roles can do what they are for and nothing more; a host whose
certificate is of another CA is refused."""

from __future__ import annotations

import json
import os
import subprocess
import uuid

import pytest

from conftest import fleet_policy, make_fleet
from kelofleet.netns import wait_for


@pytest.fixture(scope="module")
def fleet(request):
    f = make_fleet(request, clients=1, rogue=True)
    yield f
    f.stop()


@pytest.fixture
def host(fleet):
    return fleet.clients[0]


@pytest.fixture(autouse=True)
def policy(fleet, keloers, fleet_user):
    keloers.write(fleet_policy(fleet, fleet_user))
    keloers.alone()


def count(fleet, sql: str) -> int:
    return int(fleet.store.query(sql)[0][0])


def wait_count(fleet, sql: str, want: int, timeout: float = 60) -> int:
    wait_for(lambda: count(fleet, sql) >= want, timeout, f"{want} rows of {sql}")
    return count(fleet, sql)


def hexbytes(b: bytes) -> str:
    """B as a bytea literal."""
    return f"'\\x{b.hex()}'::bytea"


def test_decisions_arrive_once_with_their_bytes(fleet, host, fleet_user):
    tag = uuid.uuid4().hex[:12]
    hostile = ["line\nbreak", "quo'te\"s", "\x1b[2J\x1b]0;x\x07", "caf\udce9",
               "'); DELETE FROM kelo.decisions; --", "A" * 131071, "B" * 131071,
               *[chr(0x43 + i) * 131071 for i in range(6)]]
    for i in range(5):
        r = fleet.run_kelo(host, fleet_user, ["/bin/true", tag, str(i)])
        assert r.returncode == 0, r.stderr
    r = fleet.run_kelo(host, fleet_user, ["/bin/true", tag, *hostile])
    assert r.returncode == 0, r.stderr
    r = fleet.run_kelo(host, fleet_user, ["/bin/sh", "-c", tag])
    assert r.returncode == 1

    where = f"host = 'fh01'::bytea AND {hexbytes(tag.encode())} = ANY (args)"
    # Five plain ones, the hostile one and the refusal.
    assert wait_count(fleet, f"SELECT count(*) FROM kelo.decisions WHERE {where}", 7) == 7
    [[allowed]] = fleet.store.query(
        f"SELECT count(*) FROM kelo.decisions WHERE {where} AND allowed")
    assert allowed == "6"
    # Byte for byte, the megabyte of arguments too, in one row.
    rows = fleet.store.query(
        f"SELECT n, encode(a, 'hex') FROM kelo.decisions, unnest(args) WITH ORDINALITY AS u(a, n) "
        f"WHERE {where} AND cardinality(args) > 2 ORDER BY n")
    got = [bytes.fromhex(r[1]) for r in rows]
    assert got == [os.fsencode(a) for a in [tag, *hostile]]
    assert count(fleet, "SELECT count(*) FROM kelo.rejects") == 0
    # The refusal is there, with why.
    [[why, reason]] = fleet.store.query(
        f"SELECT convert_from(why, 'UTF8'), convert_from(reason, 'UTF8') FROM kelo.decisions "
        f"WHERE {where} AND NOT allowed")
    assert (why, reason) == ("no rule matched", "command not allowed")


def test_a_session_arrives_with_every_chunk(fleet, host, fleet_user):
    tag = uuid.uuid4().hex[:12]
    payload = "".join(f"{tag} {i} \x1b[31mred\x1b[0m \xe9\n" for i in range(20000))
    r = fleet.run_kelo(host, fleet_user, ["/bin/cat"], input=payload)
    assert r.returncode == 0, r.stderr
    where = f"host = 'fh01'::bytea AND command_text = '/bin/cat'"
    wait_for(lambda: fleet.store.query(f"SELECT count(*) FROM kelo.sessions WHERE {where} AND "
                                       f"ended AND started")[0][0] != "0", 60, "the session")
    [[sid, chunks, exit_status, seal]] = fleet.store.query(
        f"SELECT session, chunks, exit_status, seal FROM kelo.sessions WHERE {where} "
        f"ORDER BY tstamp DESC LIMIT 1")
    rows = fleet.store.query(f"SELECT seq, encode(data, 'hex') FROM kelo.chunks "
                             f"WHERE session = '{sid}' ORDER BY seq")
    assert [int(r[0]) for r in rows] == list(range(1, int(chunks) + 1))
    assert exit_status == "0"
    data = b"".join(bytes.fromhex(r[1]) for r in rows)
    assert data == payload.encode("utf-8", "surrogateescape")
    # The seal is the one the host's session log holds.
    logs = sorted(host.root.glob("iolog/**/log"))
    assert logs[-1].read_text(errors="replace").splitlines()[-1].endswith(f"sha256={seal}")


def test_a_delivery_twice_is_stored_once(fleet):
    ev = {"kelo": 1, "type": "decision", "id": str(uuid.uuid4()), "host": "fh01",
          "time": 1, "user": "dup", "allowed": True}
    msg = "@cee:" + json.dumps(ev)
    sql = f"INSERT INTO kelo.inbox (peer, msg) VALUES ('test', '{msg}')"
    env = dict(os.environ, PGPASSWORD=fleet.store.writer_password)
    for _ in range(3):
        subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", str(fleet.store.sock),
                        "-d", "kelo", "-U", "kelo_writer", "-c", sql], check=True, env=env,
                       capture_output=True)
    assert count(fleet, f"SELECT count(*) FROM kelo.decisions WHERE id = '{ev['id']}'") == 1


@pytest.mark.parametrize("role,sql,allowed", [
    ("writer", "SELECT count(*) FROM kelo.decisions", False),
    ("writer", "SELECT count(*) FROM kelo.inbox", False),
    ("writer", "DELETE FROM kelo.decisions", False),
    ("writer", "UPDATE kelo.sessions SET seal = 'x'", False),
    ("writer", "INSERT INTO kelo.decisions (host, id, tstamp, user_name, allowed) "
               "VALUES ('x', gen_random_uuid(), 1, 'x', true)", False),
    ("writer", "INSERT INTO kelo.inbox (peer, msg) VALUES ('t', 'junk')", True),
    ("reader", "SELECT count(*) FROM kelo.sessions, kelo.chunks, kelo.decisions LIMIT 1", True),
    ("reader", "INSERT INTO kelo.inbox (peer, msg) VALUES ('t', 'junk')", False),
    ("reader", "DELETE FROM kelo.chunks", False),
    ("reader", "SELECT count(*) FROM kelo.rejects", False),
])
def test_the_roles_do_what_they_are_for_and_no_more(fleet, role, sql, allowed):
    pw = fleet.store.writer_password if role == "writer" else fleet.store.reader_password
    r = subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", str(fleet.store.sock),
                        "-d", "kelo", "-U", f"kelo_{role}", "-c", sql],
                       env=dict(os.environ, PGPASSWORD=pw), capture_output=True, text=True)
    assert (r.returncode == 0) == allowed, r.stderr
    if not allowed:
        assert "permission denied" in r.stderr


def test_junk_is_kept_aside_and_does_not_stop_the_queue(fleet, host, fleet_user):
    before = count(fleet, "SELECT count(*) FROM kelo.rejects WHERE peer = 't'")
    assert before >= 1  # the writer's junk above went to rejects, not into the tables
    tag = uuid.uuid4().hex[:12]
    assert fleet.run_kelo(host, fleet_user, ["/bin/echo", tag]).returncode == 0
    wait_count(fleet, f"SELECT count(*) FROM kelo.decisions WHERE "
                      f"{hexbytes(tag.encode())} = ANY (args)", 1)


def test_a_host_with_a_certificate_of_another_ca_is_refused(fleet, fleet_user):
    tag = uuid.uuid4().hex[:12]
    r = fleet.run_kelo(fleet.rogue, fleet_user, ["/bin/echo", tag])
    # Its own daemon took the event: kelo cannot know what happens to it later.
    assert r.returncode == 0, r.stderr
    log = fleet.central.root / "rsyslogd.out"
    wait_for(lambda: f"conn to clt {fleet.rogue.addr}" in log.read_text() and
             "TLS handshake failed" in log.read_text(), 60,
             "the central rsyslog to refuse the rogue host")
    assert count(fleet, f"SELECT count(*) FROM kelo.decisions WHERE host = 'rogue'::bytea") == 0
    assert count(fleet, f"SELECT count(*) FROM kelo.decisions WHERE "
                        f"{hexbytes(tag.encode())} = ANY (args)") == 0
