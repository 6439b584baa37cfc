"""A CA and certificates for the fleet (gnutls' certtool): the fleet's CA,
the central host's certificate, one per client host, and, for the refusal
case, a certificate of another CA carrying a permitted name."""

from __future__ import annotations

import os
import subprocess
from pathlib import Path

DOMAIN = "kfleet.test"


def _certtool(*args: str) -> None:
    subprocess.run(["certtool", *args], check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def _key(path: Path) -> None:
    _certtool("--generate-privkey", "--key-type=ecdsa", "--outfile", str(path))
    os.chmod(path, 0o600)


class CA:
    def __init__(self, directory: Path, name: str) -> None:
        self.dir = directory
        self.dir.mkdir(parents=True, exist_ok=True)
        self.key = self.dir / f"{name}-key.pem"
        self.cert = self.dir / f"{name}.pem"
        tmpl = self.dir / f"{name}.tmpl"
        tmpl.write_text(f'cn = "{name}"\nca\ncert_signing_key\nexpiration_days = 30\n')
        _key(self.key)
        _certtool("--generate-self-signed", "--load-privkey", str(self.key), "--template",
                  str(tmpl), "--outfile", str(self.cert))

    def issue(self, name: str) -> tuple[Path, Path]:
        """A certificate for NAME (CN and DNS name), both for TLS client and server use."""
        key = self.dir / f"{name}-key.pem"
        cert = self.dir / f"{name}.pem"
        tmpl = self.dir / f"{name}.tmpl"
        tmpl.write_text(f'cn = "{name}"\ndns_name = "{name}"\ntls_www_server\ntls_www_client\n'
                        "signing_key\nencryption_key\nexpiration_days = 30\n")
        _key(key)
        _certtool("--generate-certificate", "--load-privkey", str(key), "--load-ca-certificate",
                  str(self.cert), "--load-ca-privkey", str(self.key), "--template", str(tmpl),
                  "--outfile", str(cert))
        return cert, key
