"""kelo.conf and plugin loading through the installed set-user-id kelo: the
defaults, which lines count, the owner and mode checks on the configuration
file and on every plugin, the table checks, and the two paths.

Each refusal must print its own warning followed by
"kelo: fatal error, unable to load plugins" and exit 1 before any plugin
entry point runs.
"""

from __future__ import annotations

import os

import pytest

from kelotest.policy import CONV_PROMPT_SILENT

FATAL = "kelo: fatal error, unable to load plugins\n"


def run_true(stage, run_as, user, *args):
    return run_as(user, [stage.kelo, *args, "true"])


# --- the defaults ---------------------------------------------------------------

@pytest.mark.parametrize("text", [
    None,                                   # no file at all
    "",                                     # an empty file
    "# only comments\n\n   \n",
    "Path askpass /usr/bin/true\n",         # paths but no plugins
    "Plugin test_policy\n",                 # a Plugin line with one word
    "Plugins\n",
])
def test_without_plugin_lines_the_default_policy_is_loaded(stage, user, run_as, text):
    """The default is the table keloers_policy in keloers.so of the plugin
    directory; a stand-in without that table shows both name and place."""
    stage.test_plugin("test_policy", name="keloers.so")
    if text is None:
        stage.remove_conf()
    else:
        stage.write_conf(text)
    r = run_true(stage, run_as, user)
    assert r.returncode == 1
    assert r.stderr == (f"kelo: {stage.libexecdir}/keloers.so: unable to find symbol "
                        f"keloers_policy\n" + FATAL)


# --- which lines count ------------------------------------------------------------

@pytest.mark.parametrize("template", [
    "plugin test_policy {so}\n",
    "PLUGIN   test_policy\t{so}   extra words # comment\n",
    "  # leading comment\nunknown line\nPath unknown /x\nPlugin test_policy {so}\n",
    "Plugin test_policy {abs}\n",
])
def test_plugin_lines_in_any_case_and_form(stage, user, run_as, test_policy, template):
    test_policy.configure()
    stage.write_conf(template.format(so=test_policy.path.name, abs=test_policy.path))
    r = run_true(stage, run_as, user)
    assert (r.returncode, r.stderr) == (0, "")
    assert test_policy.entry_calls() == ["open", "check_policy", "init_session", "close"]


def test_plugins_load_in_file_order(stage, user, run_as, test_policy, test_io):
    """Two tables of one object, named on lines apart, in the order of the file."""
    test_policy.configure(command_info_add=["use_pty=true"])
    stage.write_conf(test_io.conf_line("test_io_b") + test_policy.conf_line() +
                     test_io.conf_line("test_io"))
    r = run_as(user, [stage.kelo, "/bin/echo", "hi"])
    assert r.returncode == 0, r.stderr
    opens = [rec["plugin"] for rec in test_io.records() if rec.entry == "open"]
    assert opens == ["test_io_b", "test_io"]


# --- the configuration file must be root's -----------------------------------------

@pytest.mark.parametrize("mode, owner, message", [
    (0o664, 0, "must be only be writable by owner"),
    (0o646, 0, "must be only be writable by owner"),
    (0o644, "user", "must be owned by uid 0"),
])
def test_configuration_file_others_could_write_is_refused(stage, user, run_as, test_policy,
                                                          mode, owner, message):
    test_policy.configure()
    path = stage.write_conf(test_policy.conf_line(), mode=mode)
    if owner == "user":
        os.chown(path, user.uid, -1)
    r = run_true(stage, run_as, user)
    assert r.returncode == 1
    assert r.stderr == f"kelo: {stage.conf_path} {message}\n" + FATAL
    assert test_policy.records() == []


# --- plugin files ---------------------------------------------------------------------

@pytest.mark.parametrize("mode, owner, message", [
    (0o664, 0, "must be only be writable by owner"),
    (0o642, 0, "must be only be writable by owner"),
    (0o644, "user", "must be owned by uid 0"),
])
def test_plugin_file_others_could_write_is_refused(stage, user, run_as, test_policy, mode,
                                                   owner, message):
    test_policy.configure()
    so = stage.test_plugin("test_policy", name="policy-copy.so", mode=mode,
                           owner=user.uid if owner == "user" else 0)
    stage.write_conf(f"Plugin test_policy {so.name}\n")
    r = run_true(stage, run_as, user)
    assert r.returncode == 1
    assert r.stderr == f"kelo: {so} {message}\n" + FATAL
    assert test_policy.records() == []


def test_plugin_file_checks_and_table_checks(stage, user, run_as, test_policy):
    """Every refusal while loading, each with its own warning."""
    lib = stage.libexecdir
    broken = stage.test_plugin("broken_plugins")
    text_file = stage.install_plugin(stage.source_dir / "tests" / "plugins" / "README.md",
                                     name="not-an-object.so")
    long_rel = "x" * 1010
    long_abs = "/" + "y" * 1023
    cases = [
        ("Plugin test_policy missing.so\n",
         f"kelo: {lib}/missing.so: No such file or directory\n"),
        (f"Plugin test_policy {long_rel}\n",
         f"kelo: {lib}/{long_rel}: File name too long\n"),
        (f"Plugin test_policy {long_abs}\n", f"kelo: {long_abs}: File name too long\n"),
        (f"Plugin test_policy {text_file.name}\n", None),  # dlopen's own reason follows
        (f"Plugin no_such_table {broken.name}\n",
         f"kelo: {broken}: unable to find symbol no_such_table\n"),
        (f"Plugin broken_type {broken.name}\n", f"kelo: {broken}: unknown policy type 3\n"),
        (f"Plugin broken_major {broken.name}\n",
         f"kelo: {broken}: incompatible policy major version 2, expected 1\n"),
        (test_policy.conf_line() + f"Plugin broken_io_major {broken.name}\n",
         f"kelo: {broken}: incompatible policy major version 0, expected 1\n"),
        (f"Plugin broken_no_check {broken.name}\n",
         "kelo: policy plugin broken_no_check does not include a check_policy method\n"),
        (test_policy.conf_line() + test_policy.conf_line(),
         f"kelo: {stage.conf_path}: only a single policy plugin may be loaded\n"),
        (f"Plugin test_io {stage.test_plugin('test_io').name}\n",
         f"kelo: {stage.conf_path}: at least one policy plugin must be specified\n"),
    ]
    for text, message in cases:
        test_policy.configure()
        stage.write_conf(text)
        r = run_true(stage, run_as, user)
        assert r.returncode == 1, text
        if message is None:
            assert r.stderr.startswith(f"kelo: unable to dlopen {text_file}: "), r.stderr
            assert r.stderr.endswith(FATAL)
        else:
            assert r.stderr == message + FATAL, text
        # No entry of any table ran (a broken table would say so on stderr).
        assert test_policy.records() == [], text


# --- the paths -----------------------------------------------------------------------

def test_askpass_path_is_used_for_minus_a(stage, user, run_as, test_policy, shared_tmp):
    askpass = shared_tmp / "askpass"
    askpass.write_text("#!/bin/sh\necho \"from-askpass:$1\"\n")
    os.chmod(askpass, 0o755)
    test_policy.configure(conv={"check_policy": [(CONV_PROMPT_SILENT, 0, "Secret: ")]})
    stage.write_conf(f"Path askpass /nonexistent/first\nPATH ASKPASS {askpass}\n" +
                     test_policy.conf_line())
    r = run_as(user, [stage.kelo, "-A", "true"], env={"KELO_ASKPASS": None})
    assert r.returncode == 0, r.stderr
    assert test_policy.last("conv")["replies"] == ["from-askpass:Secret: "]


def test_noexec_path_is_preloaded_for_noexec_commands(stage, user, run_as, test_policy):
    lib = stage.install_plugin(stage.libexecdir / "kelo_noexec.so", name="ban-copy.so")
    test_policy.configure(command_info_add=["noexec=true"])
    stage.write_conf(f"path noexec /nonexistent/first\npath noexec {lib}\n" +
                     test_policy.conf_line())
    r = run_as(user, [stage.kelo, "/usr/bin/env"])
    assert r.returncode == 0, r.stderr
    assert f"LD_PRELOAD={lib}" in r.stdout.splitlines(), (r.stdout, r.stderr)


def test_plugin_descriptors_do_not_reach_the_command(stage, user, run_as, test_policy, test_io):
    """kelo keeps each plugin's descriptor for the loader; the command gets none of them."""
    test_policy.configure()
    stage.write_conf(test_policy.conf_line() + test_io.conf_line("test_io", "test_io_b"))
    r = run_as(user, [stage.kelo, "/bin/sh", "-c", "ls -l /proc/$$/fd"])
    assert r.returncode == 0, r.stderr
    targets = [line.split(" -> ")[1] for line in r.stdout.splitlines() if " -> " in line]
    assert len(targets) >= 3 and not [t for t in targets if t.endswith(".so")], r.stdout
