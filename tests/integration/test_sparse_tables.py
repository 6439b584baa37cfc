"""Plugin tables whose open, close and show_version entries are null: kelo
takes a missing open for a successful one and skips a missing close or
show_version, for the policy plugin, for I/O plugins of both interfaces,
and next to complete plugins, run by a test user through the staged
set-user-id kelo.
"""

from __future__ import annotations

import pytest


@pytest.fixture
def sparse(stage):
    """The "Plugin" line of each table in sparse_tables.so."""
    name = stage.test_plugin("sparse_tables").name
    return lambda table: f"Plugin {table} {name}\n"


ECHO = ["/bin/echo", "hi"]
LOGGED = "sparse_io: stdout 3 bytes\n"


@pytest.mark.parametrize("io_tables, argv, code, stdout, stderr", [
    ((), ECHO, 0, "hi\n", ""),
    ((), ["/bin/sh", "-c", "echo out; exit 3"], 3, "out\n", ""),
    (("sparse_io",), ECHO, 0, "hi\n", LOGGED),
    (("sparse_io_1_0",), ECHO, 0, "hi\n", LOGGED),
    (("sparse_io", "sparse_io_1_0"), ECHO, 0, "hi\n", LOGGED * 2),
], ids=["policy", "exit-status", "io", "io-1.0", "both-io"])
def test_command_runs_with_sparse_tables(stage, user, run_as, sparse, io_tables, argv, code,
                                         stdout, stderr):
    stage.write_conf(sparse("sparse_policy") + "".join(sparse(t) for t in io_tables))
    r = run_as(user, [stage.kelo, *argv])
    assert (r.returncode, r.stdout, r.stderr) == (code, stdout, stderr)


def test_version_skips_missing_show_version(stage, user, run_as, sparse):
    stage.write_conf(sparse("sparse_policy") + sparse("sparse_io") + sparse("sparse_io_1_0"))
    r = run_as(user, [stage.kelo, "-V"])
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
    assert len(r.stdout.splitlines()) == 1
    assert r.stdout.startswith("Kelo version ")


def test_complete_plugins_beside_sparse_ones_are_still_closed(stage, user, run_as, sparse,
                                                             test_policy, test_io):
    """A skipped close does not stop the close calls of the other plugins."""
    stage.write_conf(sparse("sparse_policy") + test_io.conf_line("test_io"))
    r = run_as(user, [stage.kelo, "/bin/sh", "-c", "echo hi; exit 5"])
    assert (r.returncode, r.stdout) == (5, "hi\n"), r.stderr
    assert test_io.stream("test_io", "stdout") == b"hi\n"
    assert test_io.calls("test_io")[-1] == "close"
    assert test_io.last("test_io", "close").int("exit_status") == 5 << 8

    test_policy.configure()
    stage.write_conf(test_policy.conf_line() + sparse("sparse_io"))
    r = run_as(user, [stage.kelo, "/bin/echo", "hi"])
    assert (r.returncode, r.stdout, r.stderr) == (0, "hi\n", LOGGED)
    assert test_policy.entry_calls() == ["open", "check_policy", "init_session", "close"]
