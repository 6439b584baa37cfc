"""Password prompts, as a user at a real terminal meets them.

The recording test policy asks for the replies through kelo's conversation
service at check time; the replies it got are read back from its log.
"""

from __future__ import annotations

import os
import signal
import subprocess
import termios
import time

import pexpect
import pytest

from job_control import STOPPED, interactive_shell, kelo_of, wait_state
from kelotest.policy import (CONV_ALLOW_NO_TTY, CONV_PROMPT_MASKED, CONV_PROMPT_SILENT,
                             CONV_PROMPT_VISIBLE)
from kelotest.run import clean_env

ERASE = "\x7f"  # the pty's default erase (DEL) and kill (^U) characters
KILL = "\x15"
RUBOUT = "\b \b"


@pytest.fixture
def prompts(stage, test_policy):
    """prompts(*messages): the conversation the policy holds at check time."""
    def configure(*messages):
        test_policy.configure(conv={"check_policy": list(messages)})
        stage.write_conf(test_policy.conf_line())
    return configure


def conversation(test_policy):
    conv = test_policy.last("conv")
    return conv.int("result"), conv["replies"]


def echo_on(fd: int) -> bool:
    return bool(termios.tcgetattr(fd)[3] & termios.ECHO)


def run_without_tty(user, argv, input=None, env=None, timeout=30):
    """ARGV as USER in a new session: there is no controlling terminal."""
    return subprocess.run([str(a) for a in argv], user=user.uid, group=user.gid,
                          extra_groups=list(user.all_gids), env=clean_env(user, env),
                          cwd=str(user.home), input=input, capture_output=True, text=True,
                          start_new_session=True, timeout=timeout,
                          stdin=None if input is not None else subprocess.DEVNULL)


def test_echo_off_prompt_shows_nothing_but_one_newline(stage, user, prompts, test_policy,
                                                       pty_spawn):
    prompts((CONV_PROMPT_SILENT, 0, "Password: "))
    k = pty_spawn(user, [stage.kelo, "/bin/echo", "ran"])
    k.expect_exact("Password: ")
    assert not echo_on(k.child_fd)
    k.send("s3cr3t pw\r")
    k.expect(pexpect.EOF)
    assert k.before == "\r\nran\r\n"
    k.wait()
    assert k.exitstatus == 0
    assert conversation(test_policy) == (0, ["s3cr3t pw"])
    assert echo_on(k.child_fd)


def test_masked_prompt_echoes_stars_and_honours_erase_and_kill(stage, user, prompts,
                                                               test_policy, pty_spawn):
    prompts((CONV_PROMPT_MASKED, 0, "PIN: "))
    k = pty_spawn(user, [stage.kelo, "/bin/true"])
    k.expect_exact("PIN: ")
    k.send("ab" + ERASE + "c" + KILL + "xyz\r")
    k.expect(pexpect.EOF)
    assert k.before == ("**" + RUBOUT + "*" + RUBOUT * 2 + "***" + RUBOUT * 3 + "\r\n")
    assert conversation(test_policy) == (0, ["xyz"])


def test_visible_then_silent_prompt(stage, user, prompts, test_policy, pty_spawn):
    prompts((CONV_PROMPT_VISIBLE, 0, "Name: "), (CONV_PROMPT_SILENT, 0, "Password: "))
    k = pty_spawn(user, [stage.kelo, "/bin/true"])
    k.expect_exact("Name: ")
    k.send("alice\r")
    k.expect_exact("alice\r\nPassword: ")
    k.send("hidden\r")
    k.expect(pexpect.EOF)
    assert "hidden" not in k.before
    assert conversation(test_policy) == (0, ["alice", "hidden"])


def test_visible_prompt_with_a_flag_is_masked(stage, user, prompts, test_policy, pty_spawn):
    prompts((CONV_PROMPT_VISIBLE | CONV_ALLOW_NO_TTY, 0, "Token: "))
    k = pty_spawn(user, [stage.kelo, "/bin/true"])
    k.expect_exact("Token: ")
    k.send("tok\r")
    k.expect(pexpect.EOF)
    assert k.before == "***" + RUBOUT * 3 + "\r\n"
    assert conversation(test_policy) == (0, ["tok"])


def test_prompt_times_out(stage, user, prompts, test_policy, pty_spawn):
    prompts((CONV_PROMPT_SILENT, 2, "Password: "))
    k = pty_spawn(user, [stage.kelo, "/bin/true"], timeout=20)
    k.expect_exact("Password: ")
    start = time.monotonic()
    k.expect_exact("\r\n")
    elapsed = time.monotonic() - start
    k.expect(pexpect.EOF)
    assert 1.5 < elapsed < 10
    assert conversation(test_policy) == (-1, [None])
    assert echo_on(k.child_fd)


def test_long_password_line_yields_its_first_256_characters(stage, user, prompts, test_policy,
                                                            run_as):
    prompts((CONV_PROMPT_SILENT, 0, "Password: "))
    run_as(user, [stage.kelo, "-S", "/bin/true"], input="x" * 300 + "\n")
    assert conversation(test_policy) == (0, ["x" * 256])


def test_stdin_option_reads_the_first_line_and_prompts_on_stderr(stage, user, prompts,
                                                                  test_policy):
    prompts((CONV_PROMPT_SILENT, 0, "Password: "))
    r = run_without_tty(user, [stage.kelo, "-S", "/bin/cat"], input="piped pw\nfor the command\n")
    assert r.returncode == 0, r.stderr
    assert r.stderr == "Password: "
    assert r.stdout == "for the command\n"
    assert conversation(test_policy) == (0, ["piped pw"])


def test_stdin_without_a_line_end_yields_no_password(stage, user, prompts, test_policy):
    prompts((CONV_PROMPT_SILENT, 0, "Password: "))
    run_without_tty(user, [stage.kelo, "-S", "/bin/true"], input="no newline")
    assert conversation(test_policy) == (-1, [None])


def test_no_terminal_and_no_askpass_refuses_to_prompt(stage, user, prompts, test_policy):
    prompts((CONV_PROMPT_SILENT, 0, "Password: "))
    r = run_without_tty(user, [stage.kelo, "/bin/true"], env={"DISPLAY": ":0"})
    assert "kelo: no tty present and no askpass program specified\n" in r.stderr
    assert conversation(test_policy) == (-1, [None])


def test_allow_no_tty_prompt_reads_standard_input(stage, user, prompts, test_policy):
    prompts((CONV_PROMPT_SILENT | CONV_ALLOW_NO_TTY, 0, "Password: "))
    run_without_tty(user, [stage.kelo, "/bin/true"], input="given\n")
    assert conversation(test_policy) == (0, ["given"])


# Lists the descriptors 3 to 9 the script inherited (dash keeps its own above 9).
OPEN_FDS = ("for fd in 3 4 5 6 7 8 9; do if { true >&$fd; } 2>/dev/null; then echo fd $fd; fi; "
            "done")


@pytest.fixture
def askpass(shared_tmp):
    """An askpass script that records how it was run and prints PASSWORD."""
    def make(output: str):
        script = shared_tmp / "askpass"
        log = shared_tmp / "askpass.log"
        script.write_text("#!/bin/sh\n"
                          f"{{ id -u; id -g; id -G; echo \"$#:$1\"; {OPEN_FDS}; }} > {log}\n"
                          f"printf '{output}'\n")
        os.chmod(script, 0o755)
        os.chmod(shared_tmp, 0o777)
        return script, log
    return make


def test_askpass_runs_with_the_callers_ids_when_there_is_no_terminal(
        stage, user, users, prompts, test_policy, askpass):
    extra = users.group()
    member = users.create(groups=[extra.name])
    script, log = askpass("from askpass\\nsecond line\\n")
    prompts((CONV_PROMPT_SILENT, 0, "Password: "))
    r = run_without_tty(member, [stage.kelo, "/bin/true"],
                        env={"DISPLAY": ":0", "KELO_ASKPASS": str(script)})
    assert r.returncode == 0, r.stderr
    assert conversation(test_policy) == (0, ["from askpass"])
    uid, gid, groups, args, *open_fds = log.read_text().splitlines()
    assert (int(uid), int(gid)) == (member.uid, member.gid)
    assert sorted(map(int, groups.split())) == sorted(set(member.all_gids))
    assert args == "1:Password: "
    assert open_fds == []


def test_askpass_starts_with_default_signals_and_none_blocked(stage, user, prompts, test_policy,
                                                              shared_tmp):
    """A caller who ignores SIGINT and blocks SIGTERM hands neither to the askpass program,
    nor does kelo hand it what it ignores or blocks itself."""
    script = shared_tmp / "askpass-signals"
    log = shared_tmp / "askpass-signals.log"
    # Read by the shell itself: a child (grep) could catch the shell with all blocked while
    # it forks, as dash blocks every signal around a fork.
    script.write_text("#!/bin/sh\n"
                      "while read -r k v; do case $k in SigBlk:|SigIgn:) "
                      "printf '%s\\t%s\\n' \"$k\" \"$v\";; esac; "
                      f"done < /proc/self/status > {log}\n"
                      "echo from askpass\n")
    os.chmod(script, 0o755)
    os.chmod(shared_tmp, 0o777)
    prompts((CONV_PROMPT_SILENT, 0, "Password: "))

    def ignore_int_block_term():
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})

    r = subprocess.run([str(stage.kelo), "/bin/true"], user=user.uid, group=user.gid,
                       extra_groups=list(user.all_gids),
                       env=clean_env(user, {"DISPLAY": ":0", "KELO_ASKPASS": str(script)}),
                       cwd=str(user.home), capture_output=True, text=True,
                       start_new_session=True, timeout=30, stdin=subprocess.DEVNULL,
                       preexec_fn=ignore_int_block_term)
    assert r.returncode == 0, r.stderr
    assert conversation(test_policy) == (0, ["from askpass"])
    masks = dict(line.split(":\t") for line in log.read_text().splitlines())
    assert masks == {"SigBlk": "0" * 16, "SigIgn": "0" * 16}, masks


@pytest.mark.parametrize("env_askpass", [False, True])
def test_configured_askpass_unless_the_environment_names_one(stage, user, test_policy, askpass,
                                                             shared_tmp, env_askpass):
    configured, _ = askpass("from conf\\n")
    other = shared_tmp / "other-askpass"
    other.write_text("#!/bin/sh\necho from env\n")
    os.chmod(other, 0o755)
    test_policy.configure(conv={"check_policy": [(CONV_PROMPT_SILENT, 0, "Password: ")]})
    stage.write_conf(test_policy.conf_line() + f"Path askpass {configured}\n")
    env = {"DISPLAY": ":0"}
    if env_askpass:
        env["KELO_ASKPASS"] = str(other)
    run_without_tty(user, [stage.kelo, "/bin/true"], env=env)
    assert conversation(test_policy) == (0, ["from env" if env_askpass else "from conf"])


def test_askpass_option_uses_the_program_even_on_a_terminal(stage, user, prompts, test_policy,
                                                             askpass, pty_spawn):
    script, log = askpass("viaA\\n")
    prompts((CONV_PROMPT_SILENT, 0, "Password: "))
    k = pty_spawn(user, [stage.kelo, "-A", "/bin/true"], env={"KELO_ASKPASS": str(script)})
    k.expect(pexpect.EOF)
    assert conversation(test_policy) == (0, ["viaA"]), k.before


def test_askpass_output_without_line_end_yields_no_password(stage, user, prompts, test_policy,
                                                            askpass):
    script, _ = askpass("unterminated")
    prompts((CONV_PROMPT_SILENT, 0, "Password: "))
    run_without_tty(user, [stage.kelo, "/bin/true"],
                    env={"DISPLAY": ":0", "KELO_ASKPASS": str(script)})
    assert conversation(test_policy) == (-1, [None])


def test_askpass_option_without_a_program_is_fatal(stage, user, prompts, test_policy):
    prompts((CONV_PROMPT_SILENT, 0, "Password: "))
    r = run_without_tty(user, [stage.kelo, "-A", "/bin/true"], env={"KELO_ASKPASS": ""})
    assert r.returncode == 1
    assert r.stderr == "kelo: no askpass program specified, try setting KELO_ASKPASS\n"


# Signals at the prompt, in interactive shells on real terminals.

@pytest.fixture
def dash(stage, user, pty_spawn):
    sh = pty_spawn(user, ["/bin/dash", "-i"], env={"PS1": "READY$ ", "KELO": str(stage.kelo),
                                                    "ENV": None})
    sh.expect_exact("READY$ ")
    return sh


def test_interrupt_restores_the_terminal_then_kills_kelo(dash, prompts, test_policy):
    prompts((CONV_PROMPT_SILENT, 0, "Password: "))
    dash.sendline("$KELO /bin/echo ran")
    dash.expect_exact("Password: ")
    dash.sendcontrol("c")
    dash.expect_exact("READY$ ")
    # dash does not repair the terminal: what stty shows is what kelo left.
    dash.sendline("stty -a | tr ' ' '\\n' | grep -x -e echo -e -echo -e icanon -e -icanon")
    dash.expect_exact("READY$ ")
    assert dash.before.split()[-2:] == ["icanon", "echo"]
    dash.sendline("$KELO /bin/echo ran")
    dash.expect_exact("Password: ")
    dash.sendcontrol("c")
    dash.expect_exact("READY$ ")
    dash.sendline("echo status=$?")
    dash.expect(r"status=(\d+)")
    assert int(dash.match.group(1)) == 128 + signal.SIGINT
    assert "ran" not in dash.before
    # The policy is let finish (to log what the interrupted prompt ended), then the signal acts,
    # whatever the policy decided: the command never runs.
    assert [c.entry for c in test_policy.records()].count("check_policy_result") == 2


def test_suspend_at_the_prompt_and_fg_shows_the_prompt_again(stage, user, prompts, test_policy,
                                                             pty_spawn):
    prompts((CONV_PROMPT_SILENT, 0, "Password: "))
    sh = interactive_shell(stage, user, pty_spawn)
    sh.sendline("$KELO /bin/echo ran")
    sh.expect_exact("Password: ")
    sh.send("par")
    sh.sendcontrol("z")
    sh.expect(STOPPED)
    sh.sendline("fg")
    sh.expect_exact("Password: ")
    sh.send("whole\r")
    sh.expect_exact("ran\r\n")
    sh.expect_exact("READY$ ")
    assert "whole" not in sh.before
    assert conversation(test_policy) == (0, ["whole"])


def test_prompt_from_the_background_stops_until_fg(stage, user, prompts, test_policy, pty_spawn):
    # With tostop a background write to the terminal raises SIGTTOU: the prompt
    # must stop kelo like any job, not retry the write for ever.
    prompts((CONV_PROMPT_VISIBLE, 0, "Name: "))
    sh = interactive_shell(stage, user, pty_spawn)
    sh.sendline("stty tostop; $KELO /bin/echo ran &")
    sh.expect_exact("READY$ ")
    wait_state(kelo_of(sh.pid), "T")
    sh.sendline("jobs")
    sh.expect(r"Stopped[^\n]*KELO")
    sh.expect_exact("READY$ ")
    sh.sendline("fg")
    sh.expect_exact("Name: ")
    sh.send("visible\r")
    sh.expect_exact("ran\r\n")
    sh.expect_exact("READY$ ")
    assert conversation(test_policy) == (0, ["visible"])
