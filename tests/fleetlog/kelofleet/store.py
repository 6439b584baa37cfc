"""The central store: a private PostgreSQL 15 cluster (a Unix socket only,
in a directory of its own), with the shipped schema.sql loaded."""

from __future__ import annotations

import os
import secrets
import shutil
import subprocess
import tempfile
import urllib.parse
from pathlib import Path

PG_BIN = Path("/usr/lib/postgresql/15/bin")
PORT = 5432


class Store:
    def __init__(self, schema: Path) -> None:
        self.schema = schema
        self.dir = Path(tempfile.mkdtemp(prefix="kelo-fleet-pg-"))
        os.chmod(self.dir, 0o755)
        self.data = self.dir / "data"
        self.sock = self.dir / "sock"
        self.log = self.dir / "postgres.log"
        self.writer_password = secrets.token_hex(12)
        self.reader_password = secrets.token_hex(12)

    def _as_postgres(self, argv: list[str], **kw) -> subprocess.CompletedProcess:
        return subprocess.run(["runuser", "-u", "postgres", "--", *argv], check=True,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, **kw)

    def init(self) -> None:
        for d in (self.data, self.sock):
            d.mkdir()
            shutil.chown(d, "postgres", "postgres")
        os.chmod(self.data, 0o700)
        shutil.chown(self.dir, "postgres", "postgres")
        self._as_postgres([str(PG_BIN / "initdb"), "-D", str(self.data), "-E", "UTF8",
                           "--locale=C", "--auth-local=peer", "-U", "postgres"])
        hba = self.data / "pg_hba.conf"
        hba.write_text("local all postgres peer\nlocal kelo kelo_writer,kelo_reader scram-sha-256\n")
        self.start()
        self.psql("postgres", "CREATE DATABASE kelo ENCODING 'UTF8' TEMPLATE template0")
        self._as_postgres([str(PG_BIN / "psql"), "-h", str(self.sock), "-p", str(PORT), "-q",
                           "-v", "ON_ERROR_STOP=1", "-v", f"writer_password={self.writer_password}",
                           "-v", f"reader_password={self.reader_password}", "-d", "kelo", "-f",
                           str(self.schema)])

    def start(self) -> None:
        opts = (f"-k {self.sock} -p {PORT} -c listen_addresses='' -c fsync=off "
                "-c max_connections=300 -c shared_buffers=256MB")
        self._as_postgres([str(PG_BIN / "pg_ctl"), "-D", str(self.data), "-l", str(self.log),
                           "-w", "-t", "60", "-o", opts, "start"])

    def stop(self, mode: str = "fast") -> None:
        subprocess.run(["runuser", "-u", "postgres", "--", str(PG_BIN / "pg_ctl"), "-D",
                        str(self.data), "-w", "-t", "60", "-m", mode, "stop"],
                       stdin=subprocess.DEVNULL, capture_output=True)

    def passfile(self) -> Path:
        """The writer's password in a libpq passfile of root's, for the central rsyslog."""
        p = self.dir / "writer.pgpass"
        if not p.exists():
            p.write_text(f"*:*:kelo:kelo_writer:{self.writer_password}\n")
            os.chmod(p, 0o600)
        return p

    def writer_uri(self) -> str:
        return (f"postgresql:///kelo?host={urllib.parse.quote(str(self.sock))}&port={PORT}"
                f"&user=kelo_writer&passfile={urllib.parse.quote(str(self.passfile()))}")

    def conninfo(self, role: str = "reader") -> str:
        """A libpq URI (rsyslog takes no blanks), with the role's password."""
        pw = self.reader_password if role == "reader" else self.writer_password
        return (f"postgresql://kelo_{role}:{pw}@/kelo?host={urllib.parse.quote(str(self.sock))}"
                f"&port={PORT}")

    def psql(self, db: str, sql: str) -> str:
        """SQL as the superuser; the rows as text, one per line, fields split by |."""
        r = self._as_postgres([str(PG_BIN / "psql"), "-h", str(self.sock), "-p", str(PORT),
                               "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-d", db, "-c",
                               sql])
        return r.stdout

    def query(self, sql: str) -> list[list[str]]:
        return [line.split("|") for line in self.psql("kelo", sql).splitlines() if line]

    def cleanup(self) -> None:
        self.stop("immediate")
        shutil.rmtree(self.dir, ignore_errors=True)
