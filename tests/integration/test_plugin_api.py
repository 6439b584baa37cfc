"""kelo and its plugins: which entry point each action calls, what every
result code of every entry point makes kelo print and return, the close
calls after a command, the interface versions of I/O plugins, -V and the
debug traces.

Everything runs through the staged set-user-id kelo started by a real test
user, with the recording test plugins.
"""

from __future__ import annotations

import errno
import os

import pytest

from kelotest.policy import CONV_INFO, MINIMAL, MINOR_1_5

USAGE_START = "usage: kelo [-D level] -h | -K | -k | -V\n"


def conf(stage, test_policy, test_io=None, tables=(), symbol="test_policy"):
    text = test_policy.conf_line(symbol)
    if test_io is not None:
        text += test_io.conf_line(*tables)
    stage.write_conf(text)


# --- open and check_policy results -------------------------------------------

@pytest.mark.parametrize("result, code, message", [
    (-2, 1, None),
    (0, 1, "kelo: unable to initialize policy plugin\n"),
    (-1, 1, "kelo: unable to initialize policy plugin\n"),
    (7, 1, "kelo: unable to initialize policy plugin\n"),
])
def test_policy_open_results(stage, user, run_as, test_policy, result, code, message):
    test_policy.configure(results={"open": result})
    conf(stage, test_policy)
    r = run_as(user, [stage.kelo, "true"])
    assert r.returncode == code
    if message is None:
        assert r.stderr.startswith(USAGE_START), r.stderr
    else:
        assert r.stderr == message
    assert test_policy.entry_calls() == ["open"]


@pytest.mark.parametrize("result", [-2, 0, -1, 2])
def test_check_policy_refusals_end_without_close(stage, user, run_as, test_policy, test_io,
                                                 result):
    test_policy.configure(results={"check_policy": result})
    conf(stage, test_policy, test_io)
    r = run_as(user, [stage.kelo, "true"])
    assert r.returncode == 1
    if result == -2:
        assert r.stderr.startswith(USAGE_START), r.stderr
    else:
        assert r.stderr == ""  # the plugin explains a refusal, not kelo
    assert test_policy.entry_calls() == ["open", "check_policy"]
    assert test_io.records() == []


# --- the run path and the close calls ----------------------------------------

@pytest.mark.parametrize("script, code, wait_status", [
    ("exit 0", 0, 0),
    ("exit 3", 3, 3 << 8),
    ("kill -9 $$", 137, 9),
    ("kill -TERM $$", 128 + 15, 15),
])
def test_exit_status_and_close_arguments(stage, user, run_as, test_policy, test_io, script,
                                         code, wait_status):
    test_policy.configure()
    conf(stage, test_policy, test_io, ("test_io", "test_io_b"))
    r = run_as(user, [stage.kelo, "-D", "9", "/bin/sh", "-c", script])
    assert r.returncode == code, r.stderr
    close = test_policy.last("close")
    assert (close.int("exit_status"), close.int("error")) == (wait_status, 0)
    for table in ("test_io", "test_io_b"):
        io_close = test_io.last(table, "close")
        assert (io_close.int("exit_status"), io_close.int("error")) == (wait_status, 0)
        assert [c for c in test_io.calls(table) if c == "close"] == ["close"]
    assert test_policy.entry_calls() == ["open", "check_policy", "init_session", "close"]
    traces = [line for line in r.stderr.splitlines() if "close with" in line]
    assert traces == ["kelo: calling policy close with wait status",
                      "kelo: calling I/O close with wait status",
                      "kelo: calling I/O close with wait status"]


def test_command_that_cannot_run_closes_with_the_errno(stage, user, run_as, test_policy,
                                                        test_io):
    test_policy.configure(command_info=["command=/nonexistent/program", "runas_uid=0",
                                        "runas_gid=0"])
    conf(stage, test_policy, test_io)
    r = run_as(user, [stage.kelo, "-D", "9", "program"])
    assert r.returncode == 1
    close = test_policy.last("close")
    assert (close.int("exit_status"), close.int("error")) == (0, errno.ENOENT)
    io_close = test_io.last("test_io", "close")
    assert (io_close.int("exit_status"), io_close.int("error")) == (0, errno.ENOENT)
    traces = [line for line in r.stderr.splitlines() if "close with" in line]
    assert traces == ["kelo: calling policy close with errno",
                      "kelo: calling I/O close with errno"]


@pytest.mark.parametrize("level, shown, hidden", [
    ("8", ["kelo: policy plugin returns 1"], ["kelo: kelo_mode ", "kelo: settings: ",
                                              "kelo: calling policy close"]),
    ("9", ["kelo: policy plugin returns 1", "kelo: kelo_mode 1",
           "kelo: settings: debug_level=9", "kelo: calling policy close with wait status"], []),
])
def test_debug_levels(stage, user, run_as, test_policy, level, shown, hidden):
    test_policy.configure()
    conf(stage, test_policy)
    r = run_as(user, [stage.kelo, "-D", level, "true"])
    assert r.returncode == 0
    lines = r.stderr.splitlines()
    for want in shown:
        assert want in lines, r.stderr
    for unwanted in hidden:
        assert not any(line.startswith(unwanted) for line in lines), r.stderr


def test_debug_trace_takes_the_program_name_literally(stage, user, run_as, test_policy,
                                                      shared_tmp):
    test_policy.configure()
    conf(stage, test_policy)
    link = shared_tmp / "%s%n%x"
    os.symlink(stage.kelo, link)
    r = run_as(user, [link, "-D", "8", "true"])
    assert r.returncode == 0, r.stderr
    assert "%s%n%x: policy plugin returns 1" in r.stderr.splitlines()


# --- I/O plugins ---------------------------------------------------------------

def test_io_plugin_declining_is_dropped_the_others_log(stage, user, run_as, test_policy,
                                                       test_io):
    test_policy.configure(command_info_add=["use_pty=true"])
    test_io.configure(open_result={"test_io": 0})
    conf(stage, test_policy, test_io, ("test_io", "test_io_b"))
    r = run_as(user, [stage.kelo, "/bin/echo", "logged"])
    assert (r.returncode, r.stdout) == (0, "logged\n"), r.stderr
    assert test_io.calls("test_io") == ["open"]
    assert test_io.stream("test_io_b", "stdout") == b"logged\n"
    assert test_io.calls("test_io_b")[-1] == "close"


@pytest.mark.parametrize("result, message", [
    (-2, None),
    (-1, "kelo: error initializing I/O plugin test_io_b\n"),
    (3, "kelo: error initializing I/O plugin test_io_b\n"),
])
def test_io_plugin_open_errors(stage, user, run_as, test_policy, test_io, result, message):
    test_policy.configure()
    test_io.configure(open_result={"test_io_b": result})
    conf(stage, test_policy, test_io, ("test_io", "test_io_b"))
    r = run_as(user, [stage.kelo, "true"])
    assert r.returncode == 1
    if message is None:
        assert r.stderr.startswith(USAGE_START), r.stderr
    else:
        assert r.stderr == message
    # The policy allowed a command that is not run after all: its close is told of an error.
    assert test_policy.entry_calls() == ["open", "check_policy", "close"]
    closed = test_policy.last("close")
    assert (closed.int("exit_status"), closed.int("error") != 0) == (0, True)
    assert test_io.calls("test_io") == ["open"]


def test_io_interface_versions(stage, user, run_as, test_policy, test_io):
    test_policy.configure()
    conf(stage, test_policy, test_io, ("test_io_1_0", "test_io_1_5", "test_io"))
    r = run_as(user, [stage.kelo, "/bin/echo", "x"])
    assert r.returncode == 0, r.stderr
    old = test_io.last("test_io_1_0", "open")
    assert old.int("version") == 0x10000
    assert "command_info" not in old
    for table in ("test_io_1_5", "test_io"):
        rec = test_io.last(table, "open")
        assert rec.int("version") == 0x10001
        assert rec.vector_dict("command_info")["command"] == "/bin/echo"
        assert rec["argv"] == ["/bin/echo", "x"]
    # The argument vector the policy received, the settings and user_info are shared.
    assert old["settings"] == test_policy.last("open")["settings"]
    assert old["user_info"] == test_policy.last("open")["user_info"]


def test_policy_of_a_later_minor_version_is_accepted(stage, user, run_as, test_policy):
    test_policy.configure()
    conf(stage, test_policy, symbol=MINOR_1_5)
    r = run_as(user, [stage.kelo, "true"])
    assert r.returncode == 0, r.stderr
    assert test_policy.last("open").int("version") == 0x10001


# --- the other actions -----------------------------------------------------------

@pytest.mark.parametrize("args, result, code, calls, check", [
    (["-l"], 1, 0, ["open", "list"], lambda rec: (rec.int("argc"), rec.int("verbose"),
                                                  rec["list_user"]) == (0, 0, None)),
    (["-l"], 0, 1, ["open", "list"], None),
    (["-l"], -1, 1, ["open", "list"], None),
    (["-l", "-l"], 1, 0, ["open", "list"], lambda rec: rec.int("verbose") != 0),
    (["-l", "-U", "root"], 1, 0, ["open", "list"], lambda rec: rec["list_user"] == "root"),
    (["-l", "ls", "-a"], 1, 0, ["open", "list"],
     lambda rec: (rec.int("argc"), rec["argv"]) == (2, ["ls", "-a"])),
    (["-v"], 1, 0, ["open", "validate"], None),
    (["-v"], 0, 1, ["open", "validate"], None),
    (["-k"], 0, 0, ["open", "invalidate"], lambda rec: rec.int("remove") == 0),
    (["-K"], 0, 0, ["open", "invalidate"], lambda rec: rec.int("remove") == 1),
])
def test_actions_call_one_entry_and_never_close(stage, user, run_as, test_policy, args, result,
                                                code, calls, check):
    entry = calls[-1]
    test_policy.configure(results={entry: result} if entry != "invalidate" else {})
    conf(stage, test_policy)
    r = run_as(user, [stage.kelo, *args])
    assert r.returncode == code, r.stderr
    assert r.stderr == ""
    assert test_policy.entry_calls() == calls
    if check is not None:
        assert check(test_policy.last(entry))


@pytest.mark.parametrize("args, code, message", [
    (["-l"], 1, "kelo: policy plugin test_policy_minimal does not support listing privileges\n"),
    (["-l", "ls"], 1,
     "kelo: policy plugin test_policy_minimal does not support listing privileges\n"),
    (["-v"], 1, "kelo: policy plugin test_policy_minimal does not support the -v option\n"),
    (["-k"], 1, "kelo: policy plugin test_policy_minimal does not support the -k/-K options\n"),
    (["-K"], 1, "kelo: policy plugin test_policy_minimal does not support the -k/-K options\n"),
    (["true"], 0, ""),  # no init_session: the command runs
])
def test_policy_without_optional_entries(stage, user, run_as, test_policy, args, code, message):
    test_policy.configure()
    conf(stage, test_policy, symbol=MINIMAL)
    r = run_as(user, [stage.kelo, *args])
    assert (r.returncode, r.stderr) == (code, message)


def test_version_as_a_user(stage, user, run_as, test_policy, test_io):
    test_policy.configure()
    test_io.configure(open_result={"test_io_b": 0})
    conf(stage, test_policy, test_io, ("test_io", "test_io_b"))
    r = run_as(user, [stage.kelo, "-V"])
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[0].startswith("Kelo version ")
    assert "Configure options" not in r.stdout
    assert test_policy.entry_calls() == ["open", "show_version"]
    assert test_policy.last("show_version").int("verbose") == 0
    opened = test_io.last("test_io", "open")
    assert opened["command_info"] is None
    assert test_io.calls("test_io") == ["open", "show_version"]
    assert test_io.last("test_io", "show_version").int("verbose") == 0
    assert test_io.calls("test_io_b") == ["open"]  # declined: no version


def test_version_as_root_shows_the_configuration(stage, run_as, test_policy, test_io):
    test_policy.configure()
    conf(stage, test_policy, test_io)
    r = run_as(None, [stage.kelo, "-V"])
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0].startswith("Kelo version ")
    assert lines[1].startswith("Configure options: ")
    assert str(stage.prefix) in lines[1]
    assert test_policy.last("show_version").int("verbose") == 1
    assert test_io.last("test_io", "show_version").int("verbose") == 1


@pytest.mark.parametrize("result", [0, -1, -2])
def test_version_results_are_ignored(stage, user, run_as, test_policy, test_io, result):
    test_policy.configure(results={"show_version": result})
    test_io.configure(show_version_result=result)
    conf(stage, test_policy, test_io)
    r = run_as(user, [stage.kelo, "-V"])
    assert (r.returncode, r.stderr) == (0, "")
    assert test_io.calls("test_io") == ["open", "show_version"]


@pytest.mark.parametrize("logged", [False, True], ids=["direct", "io-logged"])
def test_plugin_output_comes_before_the_commands(stage, user, run_as, test_policy, test_io,
                                                 logged):
    # Standard output is a pipe here, so kelo's own stdout is fully buffered.
    test_policy.configure(printf={"check_policy": [(CONV_INFO, "from printf\n")]},
                          conv={"check_policy": [(CONV_INFO, 0, "from the conversation\n")]})
    conf(stage, test_policy, test_io if logged else None)
    r = run_as(user, [stage.kelo, "/bin/echo", "from the command"])
    assert r.returncode == 0, r.stderr
    assert r.stdout == "from printf\nfrom the conversation\nfrom the command\n"


@pytest.mark.parametrize("logged", [False, True], ids=["direct", "io-logged"])
@pytest.mark.parametrize("vector, stdout", [
    ("argv_out", "ran with 0 arguments\n"),
    ("user_env_out", "ran with 1 arguments\n"),
])
def test_null_vectors_from_the_policy_are_empty(stage, user, run_as, test_policy, test_io,
                                                shared_tmp, logged, vector, stdout):
    # No interpreter line: the shell fallback walks the argument vector.
    script = shared_tmp / "script"
    script.write_text('echo "ran with $# arguments"\n')
    os.chmod(script, 0o755)
    test_policy.configure(command_info=[f"command={script}"], null=[vector])
    conf(stage, test_policy, test_io if logged else None)
    r = run_as(user, [stage.kelo, str(script), "x"])
    assert (r.returncode, r.stdout) == (0, stdout), r.stderr
