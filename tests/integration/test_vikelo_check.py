"""vikelo -c: the verdict, the alias messages and the owner and mode check,
line for line, in plain, strict (-s) and quiet (-q) mode, for files on disk
(with includes) and on standard input.  Every problem names its file and
line in the form the parser uses.
"""

from __future__ import annotations

import os
import stat
from pathlib import Path

import pytest

from kelotest.vikelo import run_vikelo, write_policy


@pytest.fixture
def vikelo(stage) -> Path:
    return stage.vikelo


UNDEFINED = "root ALL = ALL\nADMINS ALL = ALL\n"
CYCLE = "User_Alias A = B\nUser_Alias B = A\nA ALL = ALL\nB h = /bin/ls\n"
TWICE = ("User_Alias A = B, C\nUser_Alias B = D\nUser_Alias C = D\nUser_Alias D = x\n"
         "A ALL = ALL\n")
UNUSED = "Host_Alias WEB = www1\nCmnd_Alias UNUSED = /bin/ls\nroot WEB = ALL\n"
DEFAULTS_ONLY = "User_Alias OPS = alice\nDefaults:OPS !lecture\nroot ALL = ALL\n"
UNKNOWN_OPTION = "Defaults no_such_option, passwd_tries=-4\nroot ALL = ALL\n"
RUNAS_AND_CMND = "u ALL = (NOBODY) BADCMND\n"

CASES = {
    # name: (policy, args, exit status, stdout, stderr)
    "undefined": (UNDEFINED, [], 0, ["{P}: parsed OK"], [
        "vikelo: >>> {P}: Warning: User_Alias `ADMINS' referenced but not defined near line 2 <<<"]),
    "undefined strict": (UNDEFINED, ["-s"], 1, ["parse error in {P} near line 2"], [
        "vikelo: >>> {P}: Error: User_Alias `ADMINS' referenced but not defined near line 2 <<<"]),
    "undefined quiet": (UNDEFINED, ["-q"], 0, [], []),
    "undefined strict quiet": (UNDEFINED, ["-s", "-q"], 1, [], []),
    "runas and command": (RUNAS_AND_CMND, ["-s"], 1, ["parse error in {P} near line 1"], [
        "vikelo: >>> {P}: Error: Runas_Alias `NOBODY' referenced but not defined near line 1 <<<",
        "vikelo: >>> {P}: Error: Cmnd_Alias `BADCMND' referenced but not defined near line 1 <<<"]),
    "cycle": (CYCLE, [], 0, ["{P}: parsed OK"], [
        "vikelo: >>> {P}: Warning: cycle in User_Alias `A' near line 3 <<<",
        "vikelo: >>> {P}: Warning: cycle in User_Alias `B' near line 4 <<<"]),
    "cycle strict": (CYCLE, ["-s"], 1, ["parse error in {P} near line 3"], [
        "vikelo: >>> {P}: Error: cycle in User_Alias `A' near line 3 <<<",
        "vikelo: >>> {P}: Error: cycle in User_Alias `B' near line 4 <<<"]),
    # Reached twice from one rule counts as a cycle: the pass is the rule's.
    "reached twice": (TWICE, [], 0, ["{P}: parsed OK"], [
        "vikelo: >>> {P}: Warning: cycle in User_Alias `D' near line 5 <<<"]),
    "unused": (UNUSED, [], 0, ["{P}: parsed OK"], ["vikelo: Warning: unused Cmnd_Alias UNUSED"]),
    # Unused aliases never fail a check, whatever they are called.
    "unused strict": (UNUSED, ["-s"], 0, ["{P}: parsed OK"],
                      ["vikelo: Error: unused Cmnd_Alias UNUSED"]),
    "unused quiet": (UNUSED, ["-q"], 0, [], []),
    "defaults only": (DEFAULTS_ONLY, ["-s"], 0, ["{P}: parsed OK"], []),
    # Check-only mode neither applies nor validates Defaults.
    "unknown option": (UNKNOWN_OPTION, ["-s"], 0, ["{P}: parsed OK"], []),
    "syntax error": ("root ALL = ALL\nroot ALL\nbob ALL = = x\n", [], 1,
                     ["parse error in {P} near line 2"], [
                         "vikelo: >>> {P}: syntax error near line 2 <<<",
                         "vikelo: >>> {P}: syntax error near line 3 <<<"]),
    "syntax error quiet": ("root ALL\n", ["-q"], 1, [], []),
    "duplicate alias": ("User_Alias A = x\nUser_Alias A = y\n", [], 1,
                        ["parse error in {P} near line 2"],
                        ["vikelo: >>> {P}: Alias `A' already defined near line 2 <<<"]),
}


@pytest.mark.parametrize("name", CASES)
def test_check_only_mode(vikelo, policy_dir, name):
    text, args, rc, out, err = CASES[name]
    path = write_policy(policy_dir / "keloers", text)
    r = run_vikelo(vikelo, ["-c", *args, "-f", path])
    fill = {"P": path}
    assert (r.returncode, r.out_lines, r.err_lines) == (
        rc, [line.format(**fill) for line in out], [line.format(**fill) for line in err])


@pytest.mark.parametrize("args, rc, err", [
    ([], 0, []),
    (["-s"], 1, ["{P}: wrong owner (uid, gid) should be (0, 0)",
                 "{P}: bad permissions, should be mode 0440"]),
    (["-s", "-q"], 1, []),
])
def test_strict_mode_checks_owner_and_mode_after_the_verdict(vikelo, policy_dir, users, args, rc,
                                                             err):
    owner = users.create()
    path = write_policy(policy_dir / "keloers", "root ALL = ALL\n", mode=0o640, uid=owner.uid,
                        gid=0)
    r = run_vikelo(vikelo, ["-c", *args, "-f", path])
    assert r.returncode == rc
    assert r.out_lines == ([] if "-q" in args else [f"{path}: parsed OK"])
    assert r.err_lines == [line.format(P=path) for line in err]


@pytest.mark.parametrize("mode, ok", [(0o440, True), (0o444, False), (0o2440, False),
                                      (0o1440, False)])
def test_strict_mode_compares_every_mode_bit(vikelo, policy_dir, mode, ok):
    path = write_policy(policy_dir / "keloers", "root ALL = ALL\n", mode=mode)
    r = run_vikelo(vikelo, ["-c", "-s", "-f", path])
    assert r.returncode == (0 if ok else 1)
    assert (f"{path}: bad permissions, should be mode 0440" in r.err_lines) == (not ok)


@pytest.mark.parametrize("text, args, rc, out, err", [
    ("root ALL = ALL\n", [], 0, ["stdin: parsed OK"], []),
    # No owner or mode to check on standard input.
    ("root ALL = ALL\n", ["-s"], 0, ["stdin: parsed OK"], []),
    ("root ALL\n", [], 1, ["parse error in stdin near line 1"],
     ["vikelo: >>> stdin: syntax error near line 1 <<<"]),
    ("X ALL = ALL\n", ["-s"], 1, ["parse error in stdin near line 1"],
     ["vikelo: >>> stdin: Error: User_Alias `X' referenced but not defined near line 1 <<<"]),
])
def test_standard_input(vikelo, text, args, rc, out, err):
    r = run_vikelo(vikelo, ["-c", *args, "-f", "-"], input=text)
    assert (r.returncode, r.out_lines, r.err_lines) == (rc, out, err)


def test_errors_in_included_files_name_the_included_file(vikelo, policy_dir):
    inc = write_policy(policy_dir / "rules.d" / "web", "root ALL = ALL\n\nOPS ALL = ALL\nroot\n")
    path = write_policy(policy_dir / "keloers", f"#include {inc}\nbob ALL = ALL\n")
    r = run_vikelo(vikelo, ["-c", "-f", path])
    assert (r.returncode, r.out_lines, r.err_lines) == (
        1, [f"parse error in {inc} near line 4"], [f"vikelo: >>> {inc}: syntax error near line 4 <<<"])

    inc.write_text("root ALL = ALL\n\nOPS ALL = ALL\n")
    r = run_vikelo(vikelo, ["-c", "-s", "-f", path])
    assert (r.returncode, r.out_lines, r.err_lines) == (
        1, [f"parse error in {inc} near line 3"],
        [f"vikelo: >>> {inc}: Error: User_Alias `OPS' referenced but not defined near line 3 <<<"])


def test_an_include_that_cannot_be_opened_is_an_error_at_its_line(vikelo, policy_dir):
    path = write_policy(policy_dir / "keloers", "root ALL = ALL\n#include /no/such/dir/file\n")
    r = run_vikelo(vikelo, ["-c", "-f", path])
    assert (r.returncode, r.out_lines, r.err_lines) == (
        1, [f"parse error in {path} near line 2"], [
            "vikelo: /no/such/dir/file: No such file or directory",
            f"vikelo: >>> {path}: /no/such/dir/file: No such file or directory near line 2 <<<"])


def test_a_missing_include_is_reported_and_not_created(vikelo, policy_dir):
    new = policy_dir / "new"
    path = write_policy(policy_dir / "keloers", f"#include {new}\n")
    r = run_vikelo(vikelo, ["-c", "-f", path])
    assert (r.returncode, r.out_lines) == (1, [f"parse error in {path} near line 1"])
    assert r.err_lines[0] == f"vikelo: {new}: No such file or directory"
    assert not new.exists()


@pytest.mark.parametrize("target, why", [("/no/such/file", "No such file or directory"),
                                          ("/tmp", "Is a directory")])
def test_a_file_that_cannot_be_read(vikelo, target, why):
    r = run_vikelo(vikelo, ["-c", "-f", target])
    assert (r.returncode, r.stdout, r.err_lines) == (1, "", [f"vikelo: unable to open {target}: {why}"])
    r = run_vikelo(vikelo, ["-c", "-q", "-f", target])
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "")


def test_check_only_mode_is_refused_while_an_included_file_is_edited(vikelo, policy_dir):
    import fcntl
    inc = write_policy(policy_dir / "inc", "root ALL = ALL\n")
    path = write_policy(policy_dir / "keloers", f"#include {inc}\n")
    with open(inc, "r+") as held:
        fcntl.lockf(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        r = run_vikelo(vikelo, ["-c", "-f", path])
    assert (r.returncode, r.err_lines) == (1, [f"vikelo: {inc} busy, try again later"])


def test_an_include_directory_larger_than_the_soft_descriptor_limit(vikelo, policy_dir):
    """Every file stays open for its lock, so vikelo raises its soft limit to the hard one."""
    import resource
    import subprocess
    soft, hard = 256, resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    rules = policy_dir / "rules.d"
    for i in range(soft + 300):
        write_policy(rules / f"r{i:04d}", f"user{i} ALL = /bin/true\n")
    path = write_policy(policy_dir / "keloers", f"root ALL = ALL\n#includedir {rules}\n")
    proc = subprocess.run(
        [str(vikelo), "-c", "-f", str(path)], capture_output=True, text=True, cwd="/",
        env={"PATH": "/usr/bin:/bin", "LANG": "C"}, timeout=60,
        preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard)))
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, f"{path}: parsed OK\n", "")
