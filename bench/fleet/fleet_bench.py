#!/usr/bin/python3
"""What the central side of fleet logging does, and what keloreplay -D costs.

Three measurements, with the servers the tests use (tests/fleetlog/kelofleet:
hosts in network namespaces on a bridge of their own, rsyslog with the
shipped configuration files, a private PostgreSQL 15 on a Unix socket):

  ingest   --clients hosts (default 20 and 100) each send --events events
           at once into their rsyslog (nine decisions, of about 400 bytes,
           to one chunk of 48 KiB of stream data, 64 KiB as base64), which
           forward them over RELP with TLS to the central rsyslog, which
           stores them; the figure is events and megabytes (of events as
           sent) per second from the first event sent to the last one
           stored, that is what the central side sustains;
  listing  keloreplay -D -l over --sessions central sessions (default
           1,000,000) with two terms and a date range, beside keloreplay -l
           over --local-sessions local ones (default 100,000, the tree of
           bench/keloreplay/list_bench.py) with the same search; medians of
           --runs runs (hyperfine) after a warm-up; the target is the
           central listing in at most the local one's time;
  replay   one session of --chunks chunks over --recorded seconds (the
           session of bench/keloreplay/replay_bench.py) replayed from the
           store with keloreplay -D, and from its local copy, at speed 1,
           output to a pseudo-terminal; the figure is replay time over
           recorded time (target: within 1.02).

Runs as root (namespaces, PostgreSQL as the postgres user), from the source
tree, against an installed keloreplay:

  python3 bench/fleet/fleet_bench.py --keloreplay /opt/kelo-fleetlog/usr/local/bin/keloreplay
"""

from __future__ import annotations

import argparse
import json
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "fleetlog"))
sys.path.insert(0, str(ROOT / "bench" / "keloreplay"))

from kelofleet.fleet import Fleet  # noqa: E402
from kelofleet.netns import wait_for  # noqa: E402
from kelofleet.store import Store  # noqa: E402
import list_bench  # noqa: E402
import replay_bench  # noqa: E402

SEARCH = "user alice tty /dev/pts/3 fromdate 2011-03-20 todate 2011-05-01"

# Run inside each simulated client: EVENTS framed records into its event socket.
GENERATOR = r"""
import base64, json, os, socket, sys, time, uuid
sock, host, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
data = base64.b64encode(os.urandom(48 * 1024)).decode()
session = str(uuid.uuid4())
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sock)
sent = 0
out = []
for i in range(count):
    if i % 10 == 9:
        ev = {"kelo": 1, "type": "chunk", "host": host, "session": session, "seq": i // 10 + 1,
              "off": i, "t": [[4, 1000, 48 * 1024]], "data64": data}
    else:
        ev = {"kelo": 1, "type": "decision", "id": str(uuid.uuid4()), "host": host,
              "time": int(time.time()), "nsec": 0, "user": "alice", "uid": 1000,
              "tty": "pts/1", "cwd": "/home/alice", "allowed": True, "runas_user": "root",
              "command": "/usr/bin/systemctl", "args": ["restart", "nginx.service", str(i)],
              "rule": "/etc/keloers:12"}
    msg = ("<38>1 2027-01-01T00:00:00.000000Z " + host + " kelo 1 - - @cee:" +
           json.dumps(ev, separators=(",", ":"))).encode()
    sent += len(msg)
    out.append(str(len(msg)).encode() + b" " + msg)
    if len(out) >= 64:
        s.sendall(b"".join(out))
        out = []
s.sendall(b"".join(out))
s.shutdown(socket.SHUT_WR)
s.recv(1)
print(sent)
"""


def ingest(clients: int, events: int, base: Path) -> str:
    f = Fleet(ROOT, base, clients)
    try:
        f.start("/bin/false")
        gen = base / "fleet" / "gen.py"
        gen.write_text(GENERATOR)
        per_chunk = events // 10
        want_d = clients * (events - per_chunk)
        want_c = clients * per_chunk
        start = time.monotonic()

        def send(h):
            r = h.run(["python3", str(gen), str(f.socket), h.name, str(events)])
            return int(r.stdout)

        with ThreadPoolExecutor(max_workers=min(clients, 32)) as pool:
            sent = sum(pool.map(send, f.clients))

        def stored():
            [[d, c]] = f.store.query("SELECT (SELECT count(*) FROM kelo.decisions), "
                                     "(SELECT count(*) FROM kelo.chunks)")
            return int(d) >= want_d and int(c) >= want_c
        wait_for(stored, 1800, "every event stored", interval=0.2)
        took = time.monotonic() - start
        total = want_d + want_c
        return (f"{clients:>7}  {total:>8}  {took:8.1f} s  {total / took:10.0f}  "
                f"{sent / took / 1e6:8.1f}")
    finally:
        f.stop()


def fill_store(store: Store, sessions: int) -> None:
    """SESSIONS started and ended sessions, spread like the local bench's tree, on 100 hosts."""
    store.psql("kelo", f"""
        SELECT setseed(0.5);
        INSERT INTO kelo.sessions (host, session, started, ended, local_id, dir, tstamp,
            user_name, runas_user, runas_group, tty, cwd, command, command_text, chunks,
            sealed, seal)
        SELECT convert_to('host' || (i % 100), 'UTF8'), gen_random_uuid(), true, true,
               convert_to(lpad(to_hex(i), 6, '0'), 'UTF8'), '/var/log/kelo-io',
               1300000000 + i * 60,
               convert_to((ARRAY['alice','bob','carol','dave','erin'])[1 + floor(random() * 5)::int],
                          'UTF8'),
               'root', '', convert_to('/dev/pts/' || floor(random() * 10)::int, 'UTF8'),
               convert_to('/home/u' || (i % 5), 'UTF8'),
               convert_to('/usr/bin/vi /etc/file' || i, 'UTF8'), '/usr/bin/vi /etc/file' || i,
               0, true, md5(i::text)
        FROM generate_series(0::bigint, {sessions - 1}) AS i;
        ANALYZE kelo.sessions;""")


def listing(keloreplay: str, sessions: int, local_sessions: int, runs: int, base: Path) -> None:
    store = Store(ROOT / "fleet" / "schema.sql")
    try:
        store.init()
        fill_store(store, sessions)
        conn = store.conninfo("reader")
        tree = base / "tree"
        tree.mkdir()
        list_bench.make_tree(tree, local_sessions)
        central = f"{keloreplay} -D {shlex.quote(conn)} -l {SEARCH} > /dev/null"
        local = f"{keloreplay} -d {tree} -l {SEARCH} > /dev/null"
        count = {}
        for name, cmd in (("central", central), ("local", local)):
            count[name] = subprocess.run(cmd.replace("> /dev/null", "| wc -l"), shell=True,
                                         capture_output=True, text=True,
                                         check=True).stdout.strip()
        med = list_bench.hyperfine({"central": central, "local": local}, runs)
        print(f"listing \"{SEARCH}\", medians of {runs} runs after a warm-up:")
        print(f"  keloreplay -D -l  {sessions:>9} central sessions: {med['central']:7.3f} s "
              f"({count['central']} listed)")
        print(f"  keloreplay -l     {local_sessions:>9} local sessions:   {med['local']:7.3f} s "
              f"({count['local']} listed)")
        print(f"  ratio central over local: {med['central'] / med['local']:.2f} (target: at most 1)")
    finally:
        store.cleanup()


def replay(keloreplay: str, chunks: int, recorded: float, base: Path) -> None:
    root = base / "replay"
    root.mkdir()
    nbytes = replay_bench.make_session(root, chunks, recorded)
    sess = root / "kelo" / "00" / "00" / "01"
    data = (sess / "ttyout").read_bytes()
    records = [line.split() for line in (sess / "timing").read_text().splitlines()]
    store = Store(ROOT / "fleet" / "schema.sql")
    try:
        store.init()
        sid = "6a1f0f2e-2f4c-4e59-9f0e-6c1e7a9b0001"
        store.psql("kelo", "INSERT INTO kelo.sessions (host, session, started, ended, local_id, "
                           "tstamp, user_name, runas_user, runas_group, tty, cwd, command, "
                           f"command_text, chunks) VALUES ('bench', '{sid}', true, true, "
                           "'000001', 1300000000, 'bench', 'root', '', '/dev/pts/0', '/', "
                           f"'/bin/bench', '/bin/bench', {(len(records) + 63) // 64})")
        # The records in chunks of 64, as a host would send them, with their offsets.
        rows, at, elapsed = [], 0, 0
        for k in range(0, len(records), 64):
            part = records[k:k + 64]
            timing, size, off = [], 0, elapsed
            for index, delay, count in part:
                ns = round(float(delay) * 1e9)
                timing += [index, str(ns), count]
                size += int(count)
                elapsed += ns
            rows.append(f"bench\t{sid}\t{k // 64 + 1}\t{off}\t{{{','.join(timing)}}}\t"
                        f"\\\\x{data[at:at + size].hex()}\n")
            at += size
        copy = base / "chunks.tsv"
        copy.write_text("".join(rows))
        shutil.chown(copy, "postgres")
        store.psql("kelo", f"COPY kelo.chunks (host, session, seq, off_ns, timing, data) "
                           f"FROM '{copy}'")
        conn = store.conninfo("reader")
        print(f"replay of {chunks} chunks, {nbytes} bytes, {recorded:.1f} s recorded, at speed 1, "
              f"to a pseudo-terminal:")
        for name, argv in (("central", [keloreplay, "-D", conn, "bench/000001"]),
                           ("local", [keloreplay, "-d", str(root / "kelo"), "000001"])):
            took, rc, got = replay_bench.on_pty(argv)
            if rc != 0 or got < nbytes:
                raise SystemExit(f"{name} replay failed: status {rc}, {got} of {nbytes} bytes")
            print(f"  {name:>7}: {took:7.2f} s = {took / recorded:.3f} x recorded "
                  f"(target: at most 1.02)")
    finally:
        store.cleanup()


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--keloreplay", default="/usr/local/bin/keloreplay")
    ap.add_argument("--clients", default="20,100")
    ap.add_argument("--events", type=int, default=1000, help="events per client")
    ap.add_argument("--sessions", type=int, default=1000000)
    ap.add_argument("--local-sessions", type=int, default=100000)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--chunks", type=int, default=10000)
    ap.add_argument("--recorded", type=float, default=60.0)
    ap.add_argument("--only", choices=("ingest", "listing", "replay"))
    args = ap.parse_args()

    with tempfile.TemporaryDirectory(prefix="fleet-bench-") as tmp:
        base = Path(tmp)
        base.chmod(0o755)
        if args.only in (None, "ingest"):
            print(f"ingest: {args.events} events per client (one in ten a 48 KiB chunk), "
                  f"sent at once")
            print(f"{'clients':>7}  {'events':>8}  {'time':>10}  {'events/s':>10}  {'MB/s':>8}")
            for n in (int(c) for c in args.clients.split(",")):
                print(ingest(n, args.events, base), flush=True)
        if args.only in (None, "listing"):
            listing(args.keloreplay, args.sessions, args.local_sessions, args.runs, base)
        if args.only in (None, "replay"):
            replay(args.keloreplay, args.chunks, args.recorded, base)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
