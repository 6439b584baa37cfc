"""Fixtures of the fleet tests: a fleet per module (two replicating slapd
servers, ten hosts in network namespaces, keloers-sync on each), the
staged kelo, whose policy includes each host's replica directory, and
real users.  See fleet.py.
"""

import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "integration"))

from kelotest.fixtures import stage, stage_paths, users  # noqa: E402,F401

import fleet as fleet_mod  # noqa: E402

HOSTS = int(os.environ.get("KELO_FLEET_HOSTS", "10"))


@pytest.fixture(scope="module")
def fleet(stage_paths):
    sync_bin = stage_paths.sbindir / "keloers-sync"
    schema = stage_paths.prefix / "share" / "kelo" / "keloers-schema.ldif"
    if not sync_bin.exists() or not schema.exists():
        pytest.fail(f"{sync_bin} or {schema} is not staged: run ctest -R stage.install first")
    f = fleet_mod.Fleet(HOSTS, sync_bin, schema, stage_paths.keloers_path,
                        stage_paths.sysconfdir / "keloers.d")
    try:
        f.start_hosts()
        yield f
    finally:
        f.close()


@pytest.fixture
def include_dir(fleet, stage):
    """The staged policy includes the directory each host's replica is mounted over."""
    d = fleet.include_dir
    stage.write_file(stage.keloers_path, f"#includedir {d}\n", 0o440)
    stage.remove_conf()
    return d
