"""The file the keloers policy approved is the file that runs: the policy
hands kelo the descriptor it matched ("execfd=") beside the rule's path
("command="), and kelo executes that descriptor, in direct and in
pseudo-terminal mode, with the argument vector as the caller typed it.
Logs and listings name the file by the rule's path.
"""

from __future__ import annotations

import os
from pathlib import Path

import pytest

from kelotest.keloers import shared_file


@pytest.fixture
def caller(users):
    return users.create()


def caller_link(link: Path, target: str, caller) -> Path:
    link.parent.mkdir(exist_ok=True)
    os.chown(link.parent, caller.uid, caller.gid)
    link.symlink_to(target)
    os.lchown(link, caller.uid, caller.gid)
    return link


@pytest.mark.parametrize("mode", ["direct", "pty"])
def test_argv0_as_typed_and_the_descriptor_runs(stage, keloers, run_as, caller, mode):
    """However the caller spells /usr/bin/cat, the command is that file and
    sees its own name spelt so."""
    use_pty = "use_pty" if mode == "pty" else "!use_pty"
    keloers.write(f"Defaults {use_pty}\n{caller.name} ALL = (root) NOPASSWD: /usr/bin/cat\n")
    keloers.alone()
    link = caller_link(caller.home / "l" / "cat", "/usr/bin/cat", caller)
    for typed in ("cat", "/usr/bin/cat", "/usr/bin/../bin/cat", str(link)):
        r = run_as(caller, [stage.kelo, "-n", typed, "/proc/self/cmdline"],
                   env={"PATH": "/usr/bin:/bin"})
        assert (r.returncode, r.stderr) == (0, ""), (typed, r.stderr)
        assert r.stdout.replace("\r\n", "\n") == f"{typed}\0/proc/self/cmdline\0", typed


def test_command_info_names_the_rules_path_and_hands_the_descriptor(stage, keloers, run_as,
                                                                     caller, shared_tmp):
    tools = shared_tmp / "tools"
    tools.mkdir(mode=0o755)
    shared_file(tools, "tool", "#!/bin/sh\nexit 0\n")
    keloers.write(f"{caller.name} ALL = (root) NOPASSWD: /usr/bin/cat, {tools}/\n")
    keloers.record()
    link = caller_link(caller.home / "l" / "cat", "/usr/bin/cat", caller)
    r = run_as(caller, [stage.kelo, "-n", link, "/dev/null"])
    assert (r.returncode, r.stderr) == (0, "")
    info = keloers.command_info()
    assert info["command"] == "/usr/bin/cat"
    assert int(info["execfd"]) >= 3

    # A directory rule names the file in its directory.
    caller_link(caller.home / "t" / "tool", str(tools / "tool"), caller)
    keloers.test_io.configure()
    r = run_as(caller, [stage.kelo, "-n", caller.home / "t" / "tool"])
    assert (r.returncode, r.stderr) == (0, "")
    assert keloers.command_info()["command"] == f"{tools}/tool"


def test_edit_mode_hands_no_descriptor(stage, keloers, run_as, caller, shared_tmp):
    """The editor runs as the caller: nothing of the policy's is executed."""
    f = shared_file(shared_tmp, "notes", "text\n", 0o644)
    editor = shared_file(shared_tmp, "ed", "#!/bin/sh\necho more >> \"$1\"\n")
    keloers.write(f"{caller.name} ALL = (root) NOPASSWD: keloedit {f}\n")
    keloers.record()
    r = run_as(caller, [stage.keloedit, "-n", f], env={"VISUAL": str(editor)})
    assert (r.returncode, r.stderr) == (0, "")
    info = keloers.command_info()
    assert "execfd" not in info and info["keloedit"] == "true"
    assert f.read_text() == "text\nmore\n"


def test_log_and_listing_name_the_file_that_runs(stage, keloers, run_as, caller, shared_tmp):
    logfile = shared_tmp / "kelo.log"
    keloers.write(f"Defaults logfile={logfile}, loglinelen=0\n"
                  f"{caller.name} ALL = (root) NOPASSWD: /usr/bin/cat\n")
    keloers.alone()
    link = caller_link(caller.home / "l" / "cat", "/usr/bin/cat", caller)
    assert run_as(caller, [stage.kelo, "-n", link, "/dev/null"]).returncode == 0
    assert "COMMAND=/usr/bin/cat /dev/null ; RULE=" in logfile.read_text()

    r = run_as(caller, [stage.kelo, "-n", "-l", link, "/dev/null"])
    assert r.returncode == 0
    assert r.stdout.startswith("/usr/bin/cat /dev/null\nallowed by "), r.stdout


@pytest.mark.parametrize("mode", ["direct", "pty"])
def test_relative_path_hit_and_scripts_by_descriptor(stage, keloers, run_as, caller, shared_tmp,
                                                     mode):
    """A relative directory of the caller's PATH finds the command from the
    caller's directory; a #! script and a file without #! both run from
    the descriptor, with their arguments."""
    bindir = shared_tmp / "bin"
    bindir.mkdir(mode=0o755)
    shared_file(bindir, "hashbang", '#!/bin/sh\necho "hashbang $# [$1] $(id -u)"\n')
    shared_file(bindir, "plain", 'echo "plain $# [$1] $(id -u)"\n')
    logfile = shared_tmp / "kelo.log"
    use_pty = "use_pty" if mode == "pty" else "!use_pty"
    keloers.write(f"Defaults logfile={logfile}, loglinelen=0, {use_pty}\n"
                  f"{caller.name} ALL = (root) NOPASSWD: {bindir}/\n")
    keloers.alone()
    for name in ("hashbang", "plain"):
        r = run_as(caller, [stage.kelo, "-n", name, "an arg"], env={"PATH": "bin:/usr/bin:/bin"},
                   cwd=shared_tmp)
        assert (r.returncode, r.stderr) == (0, ""), (name, r.stderr)
        assert r.stdout.replace("\r\n", "\n") == f"{name} 1 [an arg] 0\n"
        assert f"PWD={shared_tmp} ; USER=root ; COMMAND={bindir}/{name} an arg ; " \
               in logfile.read_text()
