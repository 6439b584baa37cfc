"""keloreplay -D against the central store of a fleet: the listing matches
the local one, a replay and an export are byte-identical to the local
ones, missing chunks are named, and -c names a host whose history changed
or shrank."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import time
import uuid

import pytest

from conftest import fleet_policy, make_fleet
from kelofleet.netns import wait_for


@pytest.fixture(scope="module")
def fleet(request):
    f = make_fleet(request, clients=2)
    yield f
    f.stop()


@pytest.fixture(scope="module")
def sessions(fleet, stage_paths, fleet_user):
    """A few sessions on each host, all arrived in the store."""
    from kelotest.stage import Stage
    st = Stage(stage_paths)
    st.write_file(stage_paths.keloers_path, fleet_policy(fleet, fleet_user), 0o440)
    st.remove_conf()
    expected = 0
    for h in fleet.clients:
        for i in range(3):
            text = "".join(f"{h.name} {i} {n} \x1b[1mbold\x1b[0m \xe9\n" for n in range(3000 * i + 1))
            r = fleet.run_kelo(h, fleet_user, ["/bin/cat"], input=text)
            assert r.returncode == 0, r.stderr
            expected += 1
    # One more on fh01, run in a directory whose name no terminal should see raw.
    hostile = b"/tmp/kfleet-d\nir\x1b]0;owned\x07\x1b[31m\xff\xfe\xc2\x9b"
    os.makedirs(hostile, exist_ok=True)
    os.chmod(hostile, 0o777)
    r = fleet.run_kelo(fleet.clients[0], fleet_user, ["/bin/cat"], input="hostile\n", cwd=hostile)
    assert r.returncode == 0, r.stderr
    expected += 1
    wait_for(lambda: int(fleet.store.query("SELECT count(*) FROM kelo.sessions WHERE ended")[0][0])
             >= expected, 60, "the sessions to arrive")
    yield
    st.restore()
    os.rmdir(hostile)


def keloreplay(stage_paths, *args, host=None, fleet=None, **kw) -> subprocess.CompletedProcess:
    argv = [str(stage_paths.keloreplay), *map(str, args)]
    if host is not None:
        argv = host.enter(argv)
    return subprocess.run(argv, capture_output=True, stdin=subprocess.DEVNULL, cwd="/", **kw)


def central(fleet, stage_paths, *args, **kw):
    return keloreplay(stage_paths, "-D", fleet.store.conninfo("reader"), *args, **kw)


def local_ids(fleet, h) -> list[str]:
    r = keloreplay_local(fleet, h, "-l")
    return re.findall(r"TSID=(\S+) ;", r)


def keloreplay_local(fleet, h, *args) -> str:
    from kelotest.stage import StagePaths
    r = subprocess.run([str(StagePaths.from_environment().keloreplay), "-d",
                        str(h.root / "iolog"), *args], capture_output=True, text=True,
                       errors="surrogateescape", check=True)
    return r.stdout


def test_the_listing_matches_the_local_ones_host_by_host(fleet, stage_paths, sessions):
    r = central(fleet, stage_paths, "-l")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.decode(errors="surrogateescape").splitlines()
    for h in fleet.clients:
        mine = sorted(line.replace(f"HOST={h.name} ; ", "").replace(f"TSID={h.name}/", "TSID=")
                      for line in lines if f"HOST={h.name} ;" in line)
        assert mine == sorted(keloreplay_local(fleet, h, "-l").splitlines())
        assert len(mine) == (4 if h.name == "fh01" else 3)
    # What the store holds of the caller's bytes reaches the terminal escaped.
    assert not any((b < 0x20 and b != 0x0a) or b == 0x7f for b in r.stdout)
    assert b"\xc2\x9b" not in r.stdout
    [hostile] = [line for line in lines if "kfleet-d" in line]
    assert "CWD=/tmp/kfleet-d\\012ir\\033]0\\073owned\\007\\033[31m\udcff\udcfe" in hostile
    assert "\\233 ;" in hostile


@pytest.mark.parametrize("expr,count", [
    (["host", "fh02"], 3),
    (["host", "fh02", "or", "host", "fh01"], 7),
    (["!", "host", "fh01"], 3),
    (["command", "^/bin/c[a]t$", "host", "fh01"], 4),
    (["command", "sh"], 0),
    (["user", "USER", "runas", "root", "fromdate", "1 hour ago", "todate", "tomorrow"], 7),
    (["user", "USER", "fromdate", "tomorrow"], 0),
    (["(", "host", "fh01", "or", "host", "nowhere", ")", "tty", "unknown"], 4),
    (["cwd", "/", "!", "host", "fh02"], 3),
    (["cwd", "/", "user", "nobody-at-all"], 0),
    (["host", "fh01'; DROP TABLE kelo.sessions; --"], 0),
])
def test_search_terms(fleet, stage_paths, sessions, fleet_user, expr, count):
    expr = [fleet_user.name if w == "USER" else w for w in expr]
    r = central(fleet, stage_paths, "-l", *expr)
    assert r.returncode == 0, r.stderr
    assert len(r.stdout.splitlines()) == count, r.stdout


def test_a_host_term_without_the_store_is_refused(stage_paths, fleet):
    r = keloreplay(stage_paths, "-d", fleet.clients[0].root / "iolog", "-l", "host", "fh01")
    assert r.returncode == 1 and b"use -D" in r.stderr


def test_a_replay_and_an_export_are_byte_identical_to_the_local_ones(fleet, stage_paths,
                                                                      sessions):
    for h in fleet.clients:
        for sid in local_ids(fleet, h):
            here = keloreplay(stage_paths, "-d", h.root / "iolog", sid)
            there = central(fleet, stage_paths, f"{h.name}/{sid}")
            assert there.returncode == 0, there.stderr
            assert there.stdout == here.stdout and len(here.stdout) > 0
            assert there.stderr == b""
            here = keloreplay(stage_paths, "-d", h.root / "iolog", "-e", "-", sid)
            there = central(fleet, stage_paths, "-e", "-", f"{h.name}/{sid}")
            assert there.stdout == here.stdout and there.returncode == 0


def test_missing_chunks_are_named_not_hidden(fleet, stage_paths, sessions):
    h = fleet.clients[0]
    [[sid, chunks]] = fleet.store.query(
        "SELECT session, chunks FROM kelo.sessions WHERE host = 'fh01'::bytea "
        "ORDER BY chunks DESC LIMIT 1")
    assert int(chunks) >= 3
    fleet.store.psql("kelo", f"DELETE FROM kelo.chunks WHERE session = '{sid}' AND seq = 2")
    fleet.store.psql("kelo", f"DELETE FROM kelo.chunks WHERE session = '{sid}' AND seq = {chunks}")
    r = central(fleet, stage_paths, f"fh01/{sid}")
    assert r.returncode == 0
    err = r.stderr.decode()
    assert f"chunk 2 of {chunks} is missing" in err
    assert f"chunk {chunks} of {chunks} is missing" in err


def test_a_host_that_rewrites_its_history_is_named(fleet, stage_paths, sessions, fleet_user):
    r = central(fleet, stage_paths, "-c")
    assert r.returncode == 0, r.stdout + r.stderr
    assert b"0 problems" in r.stdout
    h = fleet.clients[1]
    # On the host: its check agrees with what it shipped.
    r = keloreplay(stage_paths, "-D", fleet.store.conninfo("reader"), "-c", "-d", fleet.iolog,
                   host=h)
    assert r.returncode == 0, r.stdout + r.stderr
    # Cut back the newest session, with its chain file, as root on the host could.
    iolog = h.root / "iolog"
    newest = sorted(p.parent for p in iolog.rglob("log"))[-1]
    seal = newest.joinpath("log").read_text(errors="replace").splitlines()[-1]
    prev_id = re.search(r" prev=(\S+)", seal).group(1)
    prev_sha = re.search(r" prev_sha256=([0-9a-f]+)", seal).group(1)
    shutil.rmtree(newest)
    (iolog / "chain").write_text(f"{prev_id} {prev_sha}\n")
    # The local chain alone no longer shows it; the store does, on the host.
    r = keloreplay(stage_paths, "-D", fleet.store.conninfo("reader"), "-c", "-d", fleet.iolog,
                   host=h)
    assert r.returncode == 1
    assert f"{h.name}: ".encode() in r.stdout and b"removed here since it was shipped" in r.stdout
    # And centrally, once the host records again.
    before = int(fleet.store.query("SELECT count(*) FROM kelo.sessions WHERE ended")[0][0])
    assert fleet.run_kelo(h, fleet_user, ["/bin/cat"], input="again\n").returncode == 0
    wait_for(lambda: int(fleet.store.query("SELECT count(*) FROM kelo.sessions WHERE ended")[0][0])
             > before, 60, "the next session")
    r = central(fleet, stage_paths, "-c")
    assert r.returncode == 1
    out = r.stdout.decode()
    assert "fh02: history changed: " in out and "fh01:" not in out
