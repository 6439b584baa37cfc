"""kelo -l, -ll, -U and -l command under the keloers policy, with the "why"
of a decision; and -v, which needs no password only where the rules say so.
"""

from __future__ import annotations

import socket

import pytest

HOST = socket.gethostname()


@pytest.fixture
def people(users):
    return users.create(), users.create()


def policy_text(alice, bob):
    return (f"Defaults:{alice.name} !lecture, env_keep+=KTX\n"
            f"{alice.name} ALL = (root) NOPASSWD: /usr/bin/id, !/usr/bin/whoami, "
            f"({bob.name}) LOG_OUTPUT: NOPASSWD: /bin/ls\n"
            f"{bob.name} ALL = (root) /usr/bin/id\n")


def test_short_and_long_listing(stage, keloers, run_as, people):
    alice, bob = people
    keloers.write(policy_text(alice, bob))
    keloers.alone()
    r = run_as(alice, [stage.kelo, "-n", "-l"])
    assert r.returncode == 0, r.stderr
    assert r.stdout == (
        f"Matching Defaults entries for {alice.name} on {HOST}:\n"
        f"    !lecture, env_keep+=KTX\n\n"
        f"User {alice.name} may run the following commands on {HOST}:\n"
        f"    (root) NOPASSWD: /usr/bin/id\n"
        f"    (root) NOPASSWD: !/usr/bin/whoami\n"
        f"    ({bob.name}) NOPASSWD: LOG_OUTPUT: /bin/ls\n")
    r = run_as(alice, [stage.kelo, "-n", "-ll"])
    assert f"\nKeloers entry: {stage.keloers_path}:2\n" in r.stdout
    assert f"    RunAs: ({bob.name})\n    Options: NOPASSWD: LOG_OUTPUT: \n" \
           f"    Command: /bin/ls\n" in r.stdout


def test_listing_a_command_says_why(stage, keloers, run_as, people):
    alice, bob = people
    keloers.write(policy_text(alice, bob))
    keloers.alone()
    path = stage.keloers_path
    r = run_as(alice, [stage.kelo, "-n", "-l", "id", "-u"])
    assert r.returncode == 0
    assert r.stdout == (f"/usr/bin/id -u\nallowed by {path}:2: (root) NOPASSWD: /usr/bin/id\n"
                        f"Defaults applied: !lecture, env_keep+=KTX\n")
    r = run_as(alice, [stage.kelo, "-n", "-l", "whoami"])
    assert r.returncode == 1
    assert r.stdout.startswith(f"refused by the negated entry (root) NOPASSWD: !/usr/bin/whoami "
                               f"at {path}:2\n")
    r = run_as(alice, [stage.kelo, "-n", "-l", "-u", bob.name, "ls"])
    assert r.returncode == 0 and "allowed by" in r.stdout
    r = run_as(alice, [stage.kelo, "-n", "-l", "date"])
    assert r.returncode == 1 and r.stdout.startswith("refused: no rule allows it\n")


def test_other_users_privileges(stage, keloers, run_as, people):
    alice, bob = people
    keloers.write(policy_text(alice, bob))
    keloers.alone()
    r = run_as(alice, [stage.kelo, "-n", "-l", "-U", bob.name])
    assert r.returncode == 1 and "may not list the privileges of" in r.stderr
    r = run_as(None, [stage.kelo, "-n", "-l", "-U", bob.name])
    assert r.returncode == 0
    assert f"User {bob.name} may run the following commands on {HOST}:\n" \
           f"    (root) /usr/bin/id\n" in r.stdout


def test_password_rules_need_authentication_to_list(stage, keloers, run_as, users):
    alice, bob = users.create(), users.create()
    keloers.write(policy_text(alice, bob))
    keloers.alone()
    # bob has no NOPASSWD entry: listing and validating would need his password.
    for args in (["-l"], ["-v"]):
        r = run_as(bob, [stage.kelo, "-n", *args])
        assert r.returncode == 1 and "a password is required" in r.stderr
    # Every entry of alice's has NOPASSWD, so both may go on.
    assert run_as(alice, [stage.kelo, "-n", "-l"]).returncode == 0
    keloers.write("Defaults verifypw=any\n" + policy_text(alice, bob))
    assert run_as(alice, [stage.kelo, "-n", "-v"]).returncode == 0
    # A user with no rule at all is told so, and the status says it too:
    # scripts ask "kelo -n -l" whether they may go on.
    carol = users.create()
    keloers.write("Defaults listpw=never\n" + policy_text(alice, bob))
    for args in (["-n", "-l"], ["-l"], ["-n", "-ll"]):
        r = run_as(carol, [stage.kelo, *args])
        assert f"User {carol.name} is not allowed to run kelo on {HOST}." in r.stdout
        assert r.returncode == 1, (args, r.stderr)
