"""The command line as a hostile caller writes it: numbers out of range or
wrapped, options the scanner does not know, format directives in every
argument, huge arguments. Every refusal is the warning and the usage,
before any plugin is loaded.
"""

from __future__ import annotations

import pytest

from table import Case, table

C_WARNING = "kelo: the argument to -C must be a number greater than or equal to 3\n"
D_WARNING = "kelo: the argument to -D must be between 1 and 9 inclusive\n"


@pytest.fixture
def policy(stage, test_policy):
    """A policy that records and refuses, so no command runs."""
    test_policy.configure(results={"check_policy": 0})
    stage.write_conf(test_policy.conf_line())
    return test_policy


def refused(stage, user, run_as, policy, args, warning):
    r = run_as(user, [stage.kelo, *args], env={"COLUMNS": "1000"})
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr.startswith(warning + "usage: kelo "), r.stderr
    assert r.stderr.count("\nusage: kelo") + r.stderr.startswith("usage: kelo") == 5
    assert policy.records() == []  # refused before any plugin is loaded
    return (warning.strip() or "usage alone") + ", status 1, no plugin loaded"


def accepted(stage, user, run_as, policy, args, setting):
    r = run_as(user, [stage.kelo, *args, "true"])
    assert (r.returncode, r.stderr) == (1, "")  # the policy refuses, as told
    settings = policy.last("open")["settings"]
    assert setting in settings, settings
    return f"the policy got {setting[:60]}"


def literal_user(stage, user, run_as, policy):
    name = "%s%n%s%x"
    r = run_as(user, [stage.kelo, "-l", "-U", name])
    assert (r.returncode, r.stderr) == (1, f"kelo: unknown user: {name}\n")
    return r.stderr.strip()


def no_such_id(stage, user, run_as, keloers, args, message):
    """A policy allowing every target, and an id that setreuid or setgid
    would read as "leave it as it is" (-1) or that wraps to one: the
    command must not run, least of all as root."""
    keloers.write(f"{user.name} ALL = (ALL : ALL) NOPASSWD: /usr/bin/id\n")
    keloers.alone()
    r = run_as(user, [stage.kelo, "-n", *args, "/usr/bin/id"])
    assert (r.returncode, r.stdout) == (1, ""), r
    assert r.stderr == f"kelo: {message}\n", r.stderr
    return r.stderr.strip()


def list_by_id(stage, user, run_as, keloers, users):
    """-U takes "#uid" as -u does; listing another user stays for those the
    policy lets run everything, and a malformed id is no user at all."""
    other = users.create()
    keloers.write(f"{user.name} ALL = (ALL) NOPASSWD: ALL\n"
                  f"{other.name} ALL = (root) NOPASSWD: /usr/bin/id\n"
                  "root ALL = (ALL) ALL\n")
    keloers.alone()
    r = run_as(user, [stage.kelo, "-n", "-l", "-U", "#0"])
    assert r.returncode == 0, r.stderr
    assert "User root may run the following commands on " in r.stdout, r.stdout
    assert "    (ALL) ALL\n" in r.stdout, r.stdout
    r = run_as(other, [stage.kelo, "-n", "-l", "-U", "#0"])
    assert (r.returncode, r.stdout) == (1, ""), r
    assert r.stderr == "kelo: sorry, you may not list the privileges of #0\n", r.stderr
    for bad in ("#0x", "#", "#-1", "#4294967295", "# 0"):
        r = run_as(user, [stage.kelo, "-n", "-l", "-U", bad])
        assert (r.returncode, r.stdout, r.stderr) == (1, "", f"kelo: unknown user: {bad}\n"), r
    return "root's rules listed for a caller who may run ALL; refused for another; " \
           "#0x, #, #-1, #4294967295 and '# 0' are unknown users"


CASES = [
    *[Case(f"options/-C-{value or 'empty'}", f"-C {value!r}",
           "refused with the -C warning and the usage", refused, args=["-C", value, "true"],
           warning=C_WARNING)
      for value in ("2", "4294967299", "-1", "3x", "", " 5", "+5", "2147483647",
                    "99999999999999999999", "0x10", "%n")],
    *[Case(f"options/-D-{value or 'empty'}", f"-D {value!r}",
           "refused with the -D warning and the usage", refused, args=["-D", value, "true"],
           warning=D_WARNING)
      for value in ("0", "10", "-4294967287", "4294967297", "1x", "", " 1", "%n%n")],
    Case("options/-C-at-the-limits", "-C 3 and -C 2147483646",
         'both reach the plugins as written ("closefrom=3", "closefrom=2147483646")',
         accepted, args=["-C", "3", "-C", "2147483646"], setting="closefrom=2147483646"),
    Case("options/unknown-option", "-Z, an option kelo does not know",
         "the usage alone, no line of the option scanner's own", refused, args=["-Z", "true"],
         warning=""),
    Case("options/missing-argument", "-u with nothing after it",
         "the usage alone, no line of the option scanner's own", refused, args=["-u"],
         warning=""),
    Case("options/format-directives", "-p, -u and -g of %n%s%x",
         "they reach the policy as written and nothing interprets them", accepted,
         args=["-p", "%n%s%x", "-g", "%n%s", "-u", "%s%n%x"], setting="prompt=%n%s%x"),
    Case("options/format-directives-in-a-message", "-l -U %s%n%s%x, no such user",
         "the message shows the name as written", literal_user),
    *[Case(f"options/{'-'.join(a or 'empty' for a in args)}",
           f"{' '.join(a or repr(a) for a in args)} under a policy that allows "
           "every target", f'refused ("{message}"); nothing runs', no_such_id, args=args,
           message=message)
      for args, message in [
          (["-u", "#-1"], "unknown user: #-1"),
          (["-u", "#4294967295"], "unknown user: #4294967295"),
          (["-u", "#4294967296"], "unknown user: #4294967296"),
          (["-g", "#-1"], "unknown group: #-1"),
          (["-g", "#4294967295"], "unknown group: #4294967295"),
          (["-u", ""], "unknown user: "),
          (["-g", ""], "unknown group: "),
          (["-u", "", "-g", ""], "unknown group: "),
      ]],
    Case("options/-U-by-id", "-l -U '#0', and -U of malformed ids",
         "root's rules are listed (for a caller the policy lets run ALL, as for any other "
         "user); the malformed ids are unknown users", list_by_id),
    Case("options/huge-argument", "-p of 130,000 characters, about the most one argument may hold",
         "it reaches the policy whole", accepted, args=["-p", "P" * 130_000],
         setting="prompt=" + "P" * 130_000),
]

test_options = table(CASES)
