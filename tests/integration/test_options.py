"""kelo's command line as a user types it: what the policy plugin receives
(settings in their fixed order, the command's argument vector, the
environment additions, which entry point is called), the refused
combinations, and the usage and help texts at the terminal's width.
"""

from __future__ import annotations

import ipaddress
import re
import subprocess

import pexpect
import pytest

EXCL = "kelo: Only one of the -e, -h, -i, -K, -l, -s, -v or -V options may be specified\n"


@pytest.fixture
def policy(stage, test_policy):
    """A policy that records and refuses, so no command runs."""
    test_policy.configure(results={"check_policy": 0})
    stage.write_conf(test_policy.conf_line())
    return test_policy


def settings_of(policy) -> list[str]:
    return [s for s in policy.last("open")["settings"] if not s.startswith("network_addrs=")]


SHELL = object()  # stands for the caller's login shell

RUN_CASES = [
    ([], [SHELL], [], ["progname=kelo", "implied_shell=true"]),
    (["FOO=1", "-u", "root", "id", "-u"], ["id", "-u"], ["FOO=1"],
     ["runas_user=root", "progname=kelo"]),
    (["A=1", "-n", "B=x=y", "env", "C=3"], ["env", "C=3"], ["A=1", "B=x=y"],
     ["progname=kelo", "noninteractive=true"]),
    (["--", "FOO=1"], ["FOO=1"], [], ["progname=kelo"]),
    (["/bin/a=b"], ["/bin/a=b"], [], ["progname=kelo"]),
    (["-s", "echo", "a b", "$HOME"], [SHELL, "-c", "echo a\\ b \\$HOME"], [],
     ["run_shell=true", "progname=kelo"]),
    (["-i"], [SHELL], [], ["login_shell=true", "progname=kelo"]),
    (["-k", "ls"], ["ls"], [], ["ignore_ticket=true", "progname=kelo"]),
    (["-b", "-E", "-H", "-P", "sleep", "1"], ["sleep", "1"], [],
     ["preserve_environment=true", "set_home=true", "progname=kelo", "preserve_groups=true"]),
    (["-C", "4", "-p", "Pass %u: ", "-D", "1", "-g", "#0", "-u", "#0", "true"], ["true"], [],
     ["debug_level=1", "runas_group=#0", "prompt=Pass %u: ", "runas_user=#0", "progname=kelo",
      "closefrom=4"]),
    (["-e", "f1", "f2"], ["keloedit", "f1", "f2"], [], ["progname=kelo", "keloedit=true"]),
]


@pytest.mark.parametrize("args, argv, env_add, settings", RUN_CASES)
def test_what_the_policy_receives(stage, user, run_as, policy, args, argv, env_add, settings):
    r = run_as(user, [stage.kelo, *args])
    assert (r.returncode, r.stderr) == (1, "")
    check = policy.last("check_policy")
    expected_argv = [user.shell if a is SHELL else a for a in argv]
    assert check["argv"] == expected_argv
    assert check.int("argc") == len(expected_argv)
    assert check["env_add"] == env_add
    assert settings_of(policy) == settings
    assert policy.entry_calls() == ["open", "check_policy"]


def test_keloedit_link_edits(stage, user, run_as, policy):
    r = run_as(user, [stage.keloedit, "-n", "notes.txt"])
    assert r.returncode == 1
    assert policy.last("check_policy")["argv"] == ["keloedit", "notes.txt"]
    assert settings_of(policy) == ["progname=keloedit", "noninteractive=true", "keloedit=true"]


def expected_network_addrs() -> str:
    """IPv4 interfaces that are up and not loopback, first address of each."""
    links = subprocess.run(["ip", "-o", "link", "show"], capture_output=True, text=True,
                           check=True).stdout
    loopback = {m.group(1) for m in re.finditer(r"^\d+: ([^:@]+)[^<]*<([^>]*)>", links, re.M)
                if "LOOPBACK" in m.group(2).split(",")}
    up = {m.group(1) for m in re.finditer(r"^\d+: ([^:@]+)[^<]*<([^>]*)>", links, re.M)
          if "UP" in m.group(2).split(",")}
    addrs = subprocess.run(["ip", "-o", "-4", "addr", "show"], capture_output=True, text=True,
                           check=True).stdout
    pairs, previous = [], None
    for line in addrs.splitlines():
        fields = line.split()
        name, cidr = fields[1], fields[3]
        label = line.split("\\")[0].split()[-1]  # the address's interface label
        if name in loopback or name not in up:
            continue
        iface = ipaddress.ip_interface(cidr)
        if str(iface.ip) == "0.0.0.0" or label == previous:
            continue
        pairs.append(f"{iface.ip}/{iface.netmask}")
        previous = label
    return " ".join(pairs)


def test_network_addresses(stage, user, run_as, policy):
    r = run_as(user, [stage.kelo, "true"])
    assert r.returncode == 1
    settings = [s for s in policy.last("open")["settings"] if s.startswith("network_addrs=")]
    expected = expected_network_addrs()
    if expected:
        assert settings == [f"network_addrs={expected}"]
        assert policy.last("open")["settings"][-1] == settings[0]  # the last setting
    else:
        assert settings == []


@pytest.mark.parametrize("args, entry", [
    (["-l"], "list"), (["-l", "ls"], "list"), (["-v"], "validate"), (["-k"], "invalidate"),
    (["-K"], "invalidate"), (["-V"], "show_version"),
])
def test_actions_other_than_run(stage, user, run_as, policy, args, entry):
    run_as(user, [stage.kelo, *args])
    assert policy.entry_calls() == ["open", entry]
    if args == ["-k"]:
        assert "ignore_ticket=true" not in settings_of(policy)
    if args == ["-K"]:
        assert "ignore_ticket=true" in settings_of(policy)


@pytest.mark.parametrize("args, warning", [
    (["-l", "-v"], EXCL),
    (["-e", "-V", "f"], EXCL),
    (["-i", "-s"], "kelo: you may not specify both the `-i' and `-s' options\n"),
    (["-i", "-E"], "kelo: you may not specify both the `-i' and `-E' options\n"),
    (["-e", "-E", "f"], ""),
    (["-e", "X=1", "f"], "kelo: you may not specify environment variables in edit mode\n"),
    (["-e"], ""),
    (["-U", "root", "true"], "kelo: the `-U' option may only be used with the `-l' option\n"),
    (["-A", "-S", "true"], "kelo: the `-A' and `-S' options may not be used together\n"),
    (["-u", "root", "-V"], ""),
    (["-b", "-l"], ""),
    (["-a", "x", "true"], ""),
])
def test_refused_command_lines(stage, user, run_as, policy, args, warning):
    r = run_as(user, [stage.kelo, *args], env={"COLUMNS": "1000"})
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr.startswith(warning + "usage: kelo "), r.stderr
    assert r.stderr.count("\nusage: kelo") + r.stderr.startswith("usage: kelo") == 5
    assert policy.records() == []  # refused before any plugin is loaded


def test_keloedit_refusals(stage, user, run_as, policy):
    r = run_as(user, [stage.keloedit, "-E", "f"], env={"COLUMNS": "1000"})
    assert r.returncode == 1
    assert r.stderr == ("keloedit: the `-E' option is not valid in edit mode\n"
                        "usage: keloedit [-AknS] [-C fd] [-D level] [-g groupname|#gid] "
                        "[-p prompt] [-u user name|#uid] file ...\n")


def test_unknown_list_user(stage, user, run_as, policy):
    r = run_as(user, [stage.kelo, "-l", "-U", "no-such-user-at-all"])
    assert (r.returncode, r.stderr) == (1, "kelo: unknown user: no-such-user-at-all\n")


def test_help_at_the_width_in_columns(stage, user, run_as, policy):
    r = run_as(user, [stage.kelo, "-h"], env={"COLUMNS": "60"})
    assert (r.returncode, r.stderr) == (0, "")
    lines = r.stdout.splitlines()
    assert lines[0] == "kelo - execute a command as another user"
    assert all(len(line) <= 60 for line in lines), [line for line in lines if len(line) > 60]
    assert "Options:" in lines
    # usage continuation lines hang under the program name, option text under column 16
    usage = lines[2:lines.index("Options:") - 1]
    assert sum(line.startswith("usage: kelo ") for line in usage) == 5
    assert all(line.startswith("usage: kelo ") or re.match(r" {12}\S", line) for line in usage)
    options = lines[lines.index("Options:") + 1:]
    assert len([line for line in options if line.startswith("  -")]) == 22
    assert all(line.startswith("  -") or re.match(r" {16}\S", line) for line in options)
    assert policy.records() == []


def test_usage_wraps_at_the_terminal_width(stage, user, pty_spawn, policy):
    child = pty_spawn(user, [stage.kelo, "-Z"], dimensions=(24, 50), env={"COLUMNS": "1000"})
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 1
    lines = child.before.replace("\r\n", "\n").splitlines()
    usage = [line for line in lines if "invalid option" not in line]
    assert usage[0] == "usage: kelo [-D level] -h | -K | -k | -V"
    assert all(len(line) <= 50 for line in usage), usage
    assert sum(line.startswith("usage: kelo") for line in usage) == 5
    assert len(usage) > 5
