"""vikelo's edit, check and install cycle, run as root on real files with a
scripted editor (see kelotest/vikelo.py): what gets installed, with which
owner and mode, what each answer to "What now?" does, and that a refused or
failed edit leaves the live files exactly as they were. vikelo's bad input
(unusable editors and paths, odd includes, a live file replaced, a full
file system, signals at every moment, callers without root) is cases of
tests/hostile/test_vikelo.py.
"""

from __future__ import annotations

import os
import subprocess
import time

import pytest

from kelotest.vikelo import (edit, file_state, leftovers, run_vikelo, vikelo,  # noqa: F401
                             write_policy)


def test_an_added_rule_is_installed_owned_by_root_and_read_only(vikelo, scripted_editor,
                                                                default_policy):
    ed = scripted_editor
    old = ed.defaults + "root ALL = ALL\n"
    write_policy(default_policy, old, mode=0o644, uid=1, gid=1)
    ed.plan([{"do": "append", "text": "alice ALL = /bin/ls\n"}])

    r = edit(vikelo, ed)
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    assert file_state(default_policy) == ((old + "alice ALL = /bin/ls\n").encode(), 0o440, 0, 0)
    [call] = ed.calls()
    assert call["argv"][1:] == [f"{default_policy}.tmp"]
    assert (call["content"], call["mode"], call["uid"]) == (old, 0o600, 0)
    assert leftovers(default_policy) == []


@pytest.mark.parametrize("answer, installed", [("x", False), ("Q", True)])
def test_a_syntax_error_asks_what_now(vikelo, scripted_editor, default_policy, answer, installed):
    ed = scripted_editor
    old = ed.defaults + "root ALL = ALL\n"
    write_policy(default_policy, old)
    ed.plan([{"do": "append", "text": "this is wrong\n"}])

    r = edit(vikelo, ed, input=answer + "\n")
    assert r.returncode == 0
    assert r.stdout == "What now? "
    assert r.err_lines == [f"vikelo: >>> {default_policy}: syntax error near line 3 <<<"]
    expected = old + "this is wrong\n" if installed else old
    assert file_state(default_policy) == (expected.encode(), 0o440, 0, 0)
    assert leftovers(default_policy) == []


def test_edit_again_reopens_the_file_at_the_error(vikelo, scripted_editor, default_policy):
    ed = scripted_editor
    old = ed.defaults + "root ALL = ALL\n"
    write_policy(default_policy, old)
    fixed = old + "bob ALL = /bin/id\n"
    ed.plan([{"do": "append", "text": "bob ALL = = /bin/id\n"}, {"do": "write", "text": fixed}])

    # An answer that is none of e, x and Q lists them and asks again.
    r = edit(vikelo, ed, input="what?\ne\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout == ("What now? Options are:\n"
                        "  (e)dit keloers file again\n"
                        "  e(x)it without saving changes to keloers file\n"
                        "  (Q)uit and save changes to keloers file (DANGER!)\n"
                        "\nWhat now? ")
    first, second = ed.calls()
    assert second["argv"][1:] == ["+3", f"{default_policy}.tmp"]
    # The second edit starts from the copy, not from the live file.
    assert second["content"] == old + "bob ALL = = /bin/id\n"
    assert file_state(default_policy) == (fixed.encode(), 0o440, 0, 0)


def test_the_end_of_input_at_what_now_exits_without_installing(vikelo, scripted_editor,
                                                               default_policy):
    ed = scripted_editor
    old = ed.defaults
    write_policy(default_policy, old)
    ed.plan([{"do": "append", "text": "oops\n"}])
    r = edit(vikelo, ed, input="")
    assert (r.returncode, r.stdout) == (0, "What now? ")
    assert file_state(default_policy)[0] == old.encode()
    assert leftovers(default_policy) == []


def test_leaving_without_saving_changes_nothing(vikelo, scripted_editor, default_policy):
    ed = scripted_editor
    write_policy(default_policy, ed.defaults)
    before = os.stat(default_policy)
    ed.plan([{"do": "keep"}])
    r = edit(vikelo, ed)
    assert r.returncode == 0
    assert r.err_lines == [f"vikelo: {default_policy}.tmp unchanged"]
    after = os.stat(default_policy)
    assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)
    assert leftovers(default_policy) == []


def test_emptying_the_file_is_refused(vikelo, scripted_editor, default_policy):
    ed = scripted_editor
    old = ed.defaults + "root ALL = ALL\n"
    write_policy(default_policy, old)
    ed.plan([{"do": "empty"}])
    r = edit(vikelo, ed)
    assert r.returncode == 0
    assert r.err_lines == [f"vikelo: zero length temporary file ({default_policy}.tmp), "
                           f"{default_policy} unchanged"]
    assert file_state(default_policy)[0] == old.encode()
    assert leftovers(default_policy) == []


def test_the_copy_of_a_file_without_a_final_newline_gets_one(vikelo, scripted_editor,
                                                             policy_dir):
    ed = scripted_editor
    path = write_policy(policy_dir / "keloers", ed.defaults + "root ALL = ALL")
    ed.plan([{"do": "keep"}])
    r = edit(vikelo, ed, ["-f", path])
    assert r.returncode == 0
    assert ed.calls()[0]["content"] == ed.defaults + "root ALL = ALL\n"
    # The copy differs from the live file by that newline, so it is installed.
    assert path.read_text() == ed.defaults + "root ALL = ALL\n"


def test_the_editor_gets_its_arguments_on_every_edit(vikelo, scripted_editor, policy_dir):
    ed = scripted_editor
    old = f'Defaults editor="{ed.path} --one  --two"\n'
    path = write_policy(policy_dir / "keloers", old)
    ed.plan([{"do": "append", "text": "x\n"}, {"do": "write", "text": old}])
    r = edit(vikelo, ed, ["-f", path], input="e\n")
    assert r.returncode == 0
    first, second = ed.calls()
    assert first["argv"][1:] == ["--one", "--two", f"{path}.tmp"]
    assert second["argv"][1:] == ["+2", "--one", "--two", f"{path}.tmp"]


def test_a_new_include_is_offered_parsed_and_installed(vikelo, scripted_editor, default_policy,
                                                       policy_dir):
    ed = scripted_editor
    inc = policy_dir / "new.d-file"
    old = ed.defaults
    write_policy(default_policy, old)
    ed.plan([{"do": "append", "text": f"#include {inc}\n"},
             {"do": "append", "text": "carol ALL = = /bin/id\n"},
             {"do": "write", "text": "carol ALL = /bin/id\n"}])

    r = edit(vikelo, ed, input="\ne\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout == f"press return to edit {inc}: What now? "
    assert r.err_lines == [f"vikelo: >>> {inc}: syntax error near line 1 <<<"]
    calls = ed.calls()
    assert [c["argv"][1:] for c in calls] == [[f"{default_policy}.tmp"], [f"{inc}.tmp"],
                                              ["+1", f"{inc}.tmp"]]
    assert file_state(inc) == (b"carol ALL = /bin/id\n", 0o440, 0, 0)
    assert file_state(default_policy)[0] == (old + f"#include {inc}\n").encode()
    assert leftovers(inc) == [] and leftovers(default_policy) == []


def test_an_alias_error_reopens_the_included_file_at_its_rule(vikelo, scripted_editor,
                                                              default_policy, policy_dir):
    ed = scripted_editor
    inc = write_policy(policy_dir / "rules", "root ALL = ALL\n")
    write_policy(default_policy, ed.defaults + f"#include {inc}\n")
    ed.plan([{"do": "keep"}, {"do": "append", "text": "ADMINS ALL = ALL\n"},
             {"do": "write", "text": "root ALL = ALL\n"}])

    r = edit(vikelo, ed, ["-s"], input="\ne\n")
    assert r.returncode == 0, r.stderr
    assert r.err_lines == [
        f"vikelo: {default_policy}.tmp unchanged",
        f"vikelo: >>> {inc}: Error: User_Alias `ADMINS' referenced but not defined near line 2 <<<",
    ]
    assert ed.calls()[2]["argv"][1:] == ["+2", f"{inc}.tmp"]
    assert file_state(inc)[0] == b"root ALL = ALL\n"


def test_a_bad_defaults_entry_asks_what_now(vikelo, scripted_editor, default_policy):
    ed = scripted_editor
    old = ed.defaults
    write_policy(default_policy, old)
    ed.plan([{"do": "append", "text": "Defaults no_such_option\n"}])
    r = edit(vikelo, ed, input="x\n")
    assert r.returncode == 0
    assert r.err_lines == ["vikelo: unknown defaults entry `no_such_option'"]
    assert r.stdout == "What now? "
    assert file_state(default_policy)[0] == old.encode()


def test_a_second_instance_is_refused_while_the_first_edits(vikelo, scripted_editor,
                                                            default_policy):
    ed = scripted_editor
    go = ed.dir / "go"
    old = ed.defaults
    write_policy(default_policy, old)
    ed.plan([{"do": "wait_for", "path": str(go)}])
    env = {"PATH": "/usr/bin:/bin", "LANG": "C", **ed.env()}
    first = subprocess.Popen([str(vikelo)], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env)
    try:
        deadline = time.monotonic() + 30
        while not ed.calls():
            assert time.monotonic() < deadline, "the first vikelo never started its editor"
            time.sleep(0.02)
        r = run_vikelo(vikelo, [], env=ed.env())
        assert r.returncode == 1
        assert r.err_lines == [f"vikelo: {default_policy} busy, try again later"]
        # The refused instance did not take the running one's copy away.
        assert (default_policy.parent / (default_policy.name + ".tmp")).exists()
    finally:
        go.touch()
        out, err = first.communicate(timeout=30)
    assert first.returncode == 0, err
    assert file_state(default_policy)[0] == old.encode()


def test_f_keeps_the_owner_and_mode_of_the_file(vikelo, scripted_editor, policy_dir, users):
    ed = scripted_editor
    owner = users.create()
    path = write_policy(policy_dir / "other", ed.defaults, mode=0o644, uid=owner.uid,
                        gid=owner.gid)
    ed.plan([{"do": "append", "text": "root ALL = ALL\n"}])
    r = edit(vikelo, ed, ["-f", path])
    assert r.returncode == 0, r.stderr
    assert file_state(path) == ((ed.defaults + "root ALL = ALL\n").encode(), 0o644, owner.uid,
                                owner.gid)


def test_a_copy_on_another_file_system_is_installed_whole(vikelo, scripted_editor,
                                                          default_policy, stage):
    ed = scripted_editor
    write_policy(default_policy, ed.defaults)
    ed.plan([{"do": "append", "text": "root ALL = ALL\n"}])
    shim = stage.build_dir / "tests" / "shims" / "fault_inject.so"
    r = edit(vikelo, ed, preload=shim, extra_env={"FAULT_EXDEV": ".tmp"})
    assert r.returncode == 0
    assert r.err_lines == [f"vikelo: {default_policy}.tmp and {default_policy} not on the same "
                           "file system, using mv to rename"]
    assert file_state(default_policy) == ((ed.defaults + "root ALL = ALL\n").encode(), 0o440, 0, 0)
    assert leftovers(default_policy) == []


@pytest.mark.parametrize("env_editor", [False, True])
def test_the_callers_editor_is_taken_only_when_allowed(vikelo, scripted_editor, policy_dir,
                                                       env_editor):
    ed = scripted_editor
    other = policy_dir / "other-editor"
    other.write_text("#!/bin/sh\necho other >> " + str(ed.dir / "other-calls") + "\n")
    other.chmod(0o755)
    lines = f"Defaults editor=/no/such/editor:{ed.path}\n"
    if env_editor:
        lines += "Defaults env_editor\n"
    path = write_policy(policy_dir / "keloers", lines)
    r = edit(vikelo, ed, ["-f", path], env={"VISUAL": f"{other} -x"})
    assert r.returncode == 0
    assert (ed.dir / "other-calls").exists() == env_editor
    assert len(ed.calls()) == (0 if env_editor else 1)


def test_a_listed_editor_reached_by_another_path_keeps_its_listed_arguments(
        vikelo, scripted_editor, policy_dir):
    ed = scripted_editor
    alias_dir = policy_dir / "bin"
    alias_dir.mkdir()
    (alias_dir / "editor").symlink_to(ed.path)
    path = write_policy(policy_dir / "keloers", f'Defaults editor="{ed.path} --listed"\n')
    r = edit(vikelo, ed, ["-f", path], env={"EDITOR": f"{alias_dir}/editor --mine"})
    assert r.returncode == 0
    assert ed.calls()[0]["argv"][1:] == ["--listed", f"{path}.tmp"]


def test_help_version_and_usage(vikelo):
    r = run_vikelo(vikelo, ["-h"])
    assert r.returncode == 0 and r.stderr == ""
    assert r.stdout == ("vikelo - safely edit the keloers file\n\n"
                        "usage: vikelo [-chqsV] [-f keloers]\n\n"
                        "Options:\n"
                        "  -c          check-only mode\n"
                        "  -f keloers  specify keloers file location\n"
                        "  -h          display help message and exit\n"
                        "  -q          less verbose (quiet) syntax error messages\n"
                        "  -s          strict syntax checking\n"
                        "  -V          display version information and exit\n")
    r = run_vikelo(vikelo, ["-V"])
    assert r.returncode == 0
    assert r.out_lines[1] == "vikelo grammar version 40"
    assert r.out_lines[0].startswith("vikelo version ")
    for args in (["-x"], ["operand"], ["-c", "extra"]):
        r = run_vikelo(vikelo, args)
        assert r.returncode == 1 and r.stdout == ""
        assert r.err_lines[-1] == "usage: vikelo [-chqsV] [-f keloers]"


def test_a_file_included_under_two_names_is_one_file(vikelo, scripted_editor, policy_dir):
    ed = scripted_editor
    inc = write_policy(policy_dir / "rules", "root ALL = ALL\n")
    other_name = policy_dir / "." / "rules"
    path = write_policy(policy_dir / "keloers", ed.defaults + f"#include {inc}\n"
                        f"#include {other_name}\n")
    ed.plan([{"do": "keep"}, {"do": "append", "text": "oops\n"},
             {"do": "write", "text": "root ALL = ALL\n"}])
    r = edit(vikelo, ed, ["-f", path], input="\ne\n")
    assert r.returncode == 0, r.stderr
    # Both includes report the error of the one file; it is edited once, at its line.
    assert [c["argv"][1:] for c in ed.calls()] == [[f"{path}.tmp"], [f"{inc}.tmp"],
                                                   ["+2", f"{inc}.tmp"]]
    assert inc.read_text() == "root ALL = ALL\n"
