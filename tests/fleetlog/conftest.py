"""The fleet tests: real rsyslog daemons and a real PostgreSQL, hosts in
network namespaces, the staged kelo run by a real user in each host.
Fixtures shared with the integration tests come from tests/integration."""

from __future__ import annotations

import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "integration"))

from kelotest.fixtures import *  # noqa: E402,F401,F403

from kelofleet.fleet import Fleet  # noqa: E402


def fleet_policy(fleet: Fleet, user) -> str:
    """Decisions as events everywhere; /bin/cat recorded and streamed."""
    return (f"Defaults log_format=json, log_socket={fleet.socket}, iolog_dir={fleet.iolog}, "
            f"log_stream\n"
            f"{user.name} ALL = (root) NOPASSWD: /bin/true, /bin/echo, LOG_OUTPUT: /bin/cat\n")


@pytest.fixture(scope="module")
def fleet_user():
    from kelotest.users import Users
    u = Users()
    yield u.create()
    u.cleanup()


def make_fleet(request, clients: int, rogue: bool = False):
    stage_paths = request.getfixturevalue("stage_paths")
    f = Fleet(Path(os.environ["KELO_SOURCE_DIR"]), Path(os.environ["KELO_LOCALSTATEDIR"]),
              clients, rogue=rogue)
    try:
        f.start(str(stage_paths.kelo))
    except BaseException:
        f.stop()
        raise
    return f
