"""Twenty client hosts and the central host: a thousand sessions and ten
thousand decisions from all of them arrive exactly once; after the central
rsyslog is killed, PostgreSQL restarted and a client's link cut for 60
seconds in the middle of the stream, every event is there once, counted
per host and session, with every session's chunks complete."""

from __future__ import annotations

import signal
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from kelofleet.netns import wait_for

CLIENTS = 20


@pytest.fixture(scope="module")
def fleet(request, fleet_user, stage_paths):
    from conftest import make_fleet
    from kelotest.stage import Stage
    f = make_fleet(request, clients=CLIENTS)
    st = Stage(stage_paths)
    # Decisions with /bin/true, sessions with head (binary output, a chunk or more).
    st.write_file(stage_paths.keloers_path,
                  f"Defaults log_format=json, log_socket={f.socket}, iolog_dir={f.iolog}, "
                  f"log_stream\n"
                  f"{fleet_user.name} ALL = (root) NOPASSWD: /bin/true, LOG_OUTPUT: /usr/bin/head\n",
                  0o440)
    st.remove_conf()
    yield f
    st.restore()
    f.stop()


def load(fleet, user, tag: str, decisions: int, sessions: int, size: int):
    """On every host at once: DECISIONS runs of /bin/true TAG i, SESSIONS of head -c SIZE."""
    script = f"""
i=0
while [ $i -lt {decisions} ]; do
    "$KELO" -n /bin/true {tag} $i >/dev/null 2>&1 || echo "refused d $i"
    i=$((i+1))
done
j=0
while [ $j -lt {sessions} ]; do
    "$KELO" -n /usr/bin/head -c {size} /dev/urandom >/dev/null 2>&1 || echo "refused s $j"
    j=$((j+1))
done
"""
    with ThreadPoolExecutor(max_workers=CLIENTS) as pool:
        results = list(pool.map(lambda h: fleet.run_script(h, user, script), fleet.clients))
    for h, r in zip(fleet.clients, results):
        assert r.returncode == 0 and r.stdout == "", f"{h.name}: {r.stdout} {r.stderr}"


def per_host(fleet, sql: str) -> dict[str, int]:
    return {row[0]: int(row[1]) for row in fleet.store.query(sql)}


def decisions_of(fleet, tag: str) -> dict[str, int]:
    return per_host(fleet, "SELECT convert_from(host, 'UTF8'), count(*) FROM kelo.decisions "
                           f"WHERE '\\x{tag.encode().hex()}'::bytea = ANY (args) GROUP BY 1")


def sessions_of(fleet) -> dict[str, int]:
    return per_host(fleet, "SELECT convert_from(host, 'UTF8'), count(*) FROM kelo.sessions "
                           "WHERE started AND ended GROUP BY 1")


def incomplete(fleet) -> list[list[str]]:
    """Sessions whose start, end, chunks or bytes do not add up."""
    return fleet.store.query(
        "SELECT convert_from(s.host, 'UTF8'), s.session, s.chunks, count(c.seq), max(c.seq), "
        "s.bytes[2], sum(length(c.data)) FROM kelo.sessions s "
        "LEFT JOIN kelo.chunks c ON c.host = s.host AND c.session = s.session "
        "GROUP BY s.host, s.session HAVING NOT bool_and(s.started AND s.ended) "
        "OR count(c.seq) <> max(s.chunks) OR coalesce(max(c.seq), 0) <> max(s.chunks) "
        "OR coalesce(sum(length(c.data)), 0) <> "
        "max((SELECT sum(b) FROM unnest(s.bytes) AS b))")


def wait_all(fleet, tag: str, decisions: int, sessions: int, timeout: float):
    want_d = {h.name: decisions for h in fleet.clients}
    want_s = {h.name: sessions for h in fleet.clients}

    def done():
        return decisions_of(fleet, tag) == want_d and sessions_of(fleet) == want_s
    try:
        wait_for(done, timeout, "every event", interval=1)
    except TimeoutError:
        pass
    assert decisions_of(fleet, tag) == want_d
    assert sessions_of(fleet) == want_s, incomplete(fleet)


def test_a_thousand_sessions_and_ten_thousand_decisions_arrive_exactly_once(fleet, fleet_user):
    # Per host 450 decisions and 50 sessions, which are decisions too.
    load(fleet, fleet_user, "first", decisions=450, sessions=50, size=100)
    wait_all(fleet, "first", 450, 50, timeout=120)
    total = int(fleet.store.query("SELECT count(*) FROM kelo.decisions")[0][0])
    assert total == CLIENTS * 500
    assert incomplete(fleet) == []
    assert fleet.store.query("SELECT count(*) FROM kelo.rejects") == [["0"]]


def test_every_event_arrives_once_after_kills_a_restart_and_a_partition(fleet, fleet_user):
    central = fleet.central
    cut = fleet.clients[4]
    events = []

    def disrupt():
        cut.partition(True)
        events.append(("cut", time.monotonic()))
        time.sleep(3)
        fleet.stop_rsyslog(central, signal.SIGKILL)
        events.append(("central killed", time.monotonic()))
        time.sleep(3)
        fleet.start_rsyslog(central)
        time.sleep(3)
        fleet.store.stop("immediate")
        events.append(("postgres down", time.monotonic()))
        time.sleep(3)
        fleet.store.start()
        events.append(("postgres up", time.monotonic()))

    started = time.monotonic()
    t = threading.Thread(target=disrupt)
    t.start()
    # Every host records all the while the servers go away and come back.
    rounds = 0
    while t.is_alive() or rounds == 0:
        load(fleet, fleet_user, "second", decisions=30, sessions=4, size=70000)
        rounds += 1
    t.join()
    # Every other host's events get through meanwhile; none of the cut one's do.
    others = {h.name: 30 * rounds for h in fleet.clients if h is not cut}
    wait_for(lambda: {k: v for k, v in decisions_of(fleet, "second").items()
                      if k != cut.name} == others, 120, "the other hosts' events", interval=1)
    assert cut.name not in decisions_of(fleet, "second")
    # The link stays cut for 60 seconds in all, while the host goes on recording.
    remaining = 60 - (time.monotonic() - started)
    if remaining > 0:
        time.sleep(remaining)
    assert cut.name not in decisions_of(fleet, "second")
    cut.partition(False)
    wait_all(fleet, "second", 30 * rounds, 50 + 4 * rounds, timeout=180)
    assert incomplete(fleet) == []
    assert fleet.store.query("SELECT count(*) FROM kelo.rejects") == [["0"]]
    # Sessions of 70000 random bytes: more than one chunk each, every byte there.
    [[big]] = fleet.store.query("SELECT count(*) FROM kelo.sessions WHERE chunks >= 2 AND "
                                "(SELECT sum(b) FROM unnest(bytes) AS b) = 70000")
    assert int(big) == CLIENTS * 4 * rounds
