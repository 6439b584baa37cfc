"""Authentication under the keloers policy, as a user at a real terminal meets
it: real users whose passwords are set with chpasswd and checked by Debian's
pam_unix through the stage's own PAM service, prompts in tmux, time stamps
in the stage's time-stamp directory.
"""

from __future__ import annotations

import re
import socket
import subprocess
import time

import pytest

from kelotest.auth import PW, RECORD, Shell, caller, logfile, policy, record_file  # noqa: F401
from kelotest.keloers import shared_file
from kelotest.run import clean_env

OTHER_PW = "battery staple 9"
HOST = socket.gethostname()
LECTURE = "You are about to run a command with the rights of another user"


@pytest.fixture
def pam_stack(stage):
    """pam_stack(text): the stage's PAM service file for this test (put back after)."""
    def write(text: str) -> None:
        stage.write_file(stage.pam_file, "#%PAM-1.0\n" + text)
    return write


# --- prompts and passwords -------------------------------------------------


def test_prompt_text_is_expanded(policy, tmux, users, caller, stage):
    target = users.create()
    policy('passprompt="[kelo] %p on %h as %U (%u) 100%%:"')
    sh = Shell(tmux, caller, stage)
    rc, screen = sh.run(f"$KELO -u {target.name} id -un", PW,
                        prompt=f"[kelo] {caller.name} on {HOST.split('.')[0]} as {target.name} "
                               f"({caller.name}) 100%:")
    assert rc == 0
    assert target.name in screen.splitlines()


def test_wrong_then_right_password(policy, tmux, caller, stage, logfile):
    sh = Shell(tmux, caller, stage)
    sh.start("$KELO id -u")
    sh.answer("Password:", "not it")
    sh.t.wait_for("Sorry, try again.")
    sh.t.type_line(PW)
    rc, screen = sh.finish()
    assert rc == 0
    assert screen.count("Password:") == 2
    assert "\n0\n" in screen
    assert "COMMAND=/usr/bin/id" in logfile.read_text()


def test_tries_limit_refuses_and_logs_the_count(policy, tmux, caller, stage, logfile):
    policy('passwd_tries=2, badpass_message="No, no."')
    sh = Shell(tmux, caller, stage)
    sh.start("$KELO id -u")
    sh.answer("Password:", "wrong one")
    sh.t.wait_for("No, no.")
    sh.t.type_line("wrong two")
    rc, screen = sh.finish()
    assert rc == 1
    assert screen.count("Password:") == 2
    assert "kelo: 2 incorrect password attempts" in screen
    log = logfile.read_text()
    assert "2 incorrect password attempts ; TTY=" in log
    assert "COMMAND=/usr/bin/id" in log


def test_insults_in_place_of_the_message(policy, tmux, caller, stage):
    policy("insults, passwd_tries=1")
    sh = Shell(tmux, caller, stage)
    rc, screen = sh.run("$KELO true", "wrong")
    assert rc == 1
    assert "Sorry, try again." not in screen
    assert "1 incorrect password attempt" in screen


def test_time_out_refuses_and_restores_the_terminal(policy, tmux, caller, stage):
    policy("passwd_timeout=0.04")  # 2.4 seconds
    sh = Shell(tmux, caller, stage)
    sh.start("$KELO true")
    sh.t.wait_for("Password:")
    started = time.monotonic()
    rc, screen = sh.finish()
    assert 2 <= time.monotonic() - started < 15
    assert rc == 1
    assert "kelo: timed out reading password" in screen
    sh.t.send_text("echo-is-on")
    sh.t.wait_for("$ echo-is-on")


def test_interrupt_at_the_prompt_refuses_and_restores_the_terminal(policy, tmux, caller, stage):
    sh = Shell(tmux, caller, stage)
    sh.start("$KELO true")
    sh.t.wait_for("Password:")
    sh.t.send_keys("C-c")
    # The interrupted command line ends there; its status is asked for apart.
    sh.t.wait_for(re.compile(r"Password:\s*\n.*\$", re.S))
    sh.t.type_line("echo \"[rc=$?]\" '#'" + str(sh.n))
    rc, _ = sh.finish()
    assert rc == 130
    sh.t.send_text("echo-is-on")
    sh.t.wait_for("$ echo-is-on")


def test_pwfeedback_masks_the_password(policy, tmux, caller, stage):
    policy("pwfeedback")
    sh = Shell(tmux, caller, stage)
    sh.start("$KELO true")
    sh.t.wait_for("Password:")
    sh.t.send_text("abc")
    sh.t.wait_for("Password:***")
    sh.t.send_keys("C-u")
    sh.t.type_line(PW)
    rc, _ = sh.finish()
    assert rc == 0


def test_lecture_is_shown_once(policy, tmux, caller, stage):
    policy("lecture")
    sh = Shell(tmux, caller, stage)
    rc, screen = sh.run("$KELO true", PW)
    assert rc == 0 and LECTURE in screen
    rc, screen = sh.run("$KELO -K")
    assert rc == 0
    rc, screen = sh.run("$KELO true", PW)
    assert rc == 0
    assert "Password:" in screen and LECTURE not in screen


def test_stdin_password_with_S(policy, run_as, caller, stage):
    r = run_as(caller, [stage.kelo, "-S", "id", "-u"], input=PW + "\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout == "0\n"
    assert "Password:" in r.stderr


def test_without_a_terminal_and_without_S_it_refuses(policy, caller, stage):
    r = subprocess.run([str(stage.kelo), "id", "-u"], user=caller.uid, group=caller.gid,
                       extra_groups=list(caller.all_gids), env=clean_env(caller),
                       cwd=str(caller.home), stdin=subprocess.DEVNULL, capture_output=True,
                       text=True, start_new_session=True, timeout=30)
    assert r.returncode == 1
    assert "no tty present and no askpass program specified" in r.stderr
    assert r.stdout == ""


def test_visiblepw_reads_a_password_without_a_terminal(policy, caller, stage):
    def without_tty():
        return subprocess.run([str(stage.kelo), "id", "-u"], user=caller.uid, group=caller.gid,
                              extra_groups=list(caller.all_gids), env=clean_env(caller),
                              cwd=str(caller.home), input=PW + "\n", capture_output=True,
                              text=True, start_new_session=True, timeout=30)
    r = without_tty()
    assert r.returncode == 1 and "no tty present" in r.stderr
    policy("visiblepw")
    r = without_tty()
    assert r.returncode == 0, r.stderr
    assert r.stdout == "0\n"


def test_askpass_program_with_A(policy, tmux, caller, stage, shared_tmp):
    askpass = shared_file(shared_tmp, "askpass", f"#!/bin/sh\necho '{PW}'\n")
    sh = Shell(tmux, caller, stage, env={"KELO_ASKPASS": str(askpass)})
    rc, screen = sh.run("$KELO -A id -u")
    assert rc == 0
    assert "0" in screen.splitlines() and "Password:" not in screen


def test_targetpw_and_runaspw_ask_for_the_other_accounts_password(policy, tmux, users, caller,
                                                                  stage):
    target = users.create(password=OTHER_PW)
    policy('targetpw, passprompt="%p\'s password:"')
    sh = Shell(tmux, caller, stage)
    rc, screen = sh.run(f"$KELO -u {target.name} id -un", OTHER_PW,
                        prompt=f"{target.name}'s password:")
    assert rc == 0 and target.name in screen.splitlines()
    # The record says whose password was given: the caller's own is still to be asked...
    policy()
    rc, screen = sh.run("$KELO -n true")
    assert rc == 1 and "a password is required" in screen
    # ... while runaspw, asking for the same account's, is spared.
    policy(f"runaspw, runas_default={target.name}")
    rc, screen = sh.run("$KELO -n -u root id -un")
    assert rc == 0 and "root" in screen.splitlines()


@pytest.fixture
def root_password():
    """Root's password for the test's length, put back after (it is normally locked)."""
    old = subprocess.run(["getent", "shadow", "root"], capture_output=True, text=True,
                         check=True).stdout.split(":")[1]
    subprocess.run(["chpasswd"], input=f"root:{OTHER_PW}\n", text=True, check=True)
    yield OTHER_PW
    subprocess.run(["usermod", "-p", old, "root"], check=True)


def test_rootpw_asks_for_roots_password(policy, tmux, users, caller, stage, root_password):
    target = users.create()
    policy('rootpw, passprompt="%p\'s password:"')
    sh = Shell(tmux, caller, stage)
    sh.start(f"$KELO -u {target.name} id -un")
    sh.answer("root's password:", PW)
    sh.t.wait_for("Sorry, try again.")
    sh.t.type_line(root_password)
    rc, screen = sh.finish()
    assert rc == 0 and target.name in screen.splitlines()


# --- time stamps -------------------------------------------------------------


def test_time_stamp_spares_subshells_and_helpers_but_not_another_terminal(
        policy, tmux, caller, stage, shared_tmp):
    helper = shared_file(shared_tmp, "helper", '#!/bin/sh\nexec "$KELO" id -un\n')
    sh = Shell(tmux, caller, stage)
    rc, _ = sh.run("$KELO true", PW)
    assert rc == 0
    for command in ("$KELO id -un", "bash -c '$KELO id -un'", f"{helper}",
                    "( sleep 0.1 & wait; $KELO -n id -un )"):
        rc, screen = sh.run(command)
        assert rc == 0, (command, screen)
        assert "root" in screen.splitlines() and "Password:" not in screen, command
    # A second window is another terminal: it asks.
    other = Shell(tmux, caller, stage)
    rc, screen = other.run("$KELO -n true")
    assert rc == 1 and "a password is required" in screen
    rc, _ = other.run("$KELO true", PW)
    assert rc == 0


def test_time_stamp_expires(policy, tmux, caller, stage):
    policy("timestamp_timeout=0.05")  # 3 seconds
    sh = Shell(tmux, caller, stage)
    assert sh.run("$KELO true", PW)[0] == 0
    authenticated = time.monotonic()  # the record is at least this old from here on
    assert sh.run("$KELO -n true")[0] == 0
    # What is tested is the passing of time itself: until the record is surely older.
    time.sleep(max(0.0, authenticated + 3.2 - time.monotonic()))
    rc, screen = sh.run("$KELO -n true")
    assert rc == 1 and "a password is required" in screen


def test_validate_refreshes_and_k_K_forget(policy, tmux, caller, stage):
    sh = Shell(tmux, caller, stage)
    rc, _ = sh.run("$KELO -v", PW)
    assert rc == 0
    record = record_file(stage, caller)
    before = RECORD.unpack(record.read_bytes())
    assert sh.run("$KELO -n true")[0] == 0
    after = RECORD.unpack(record.read_bytes())
    assert (after[11], after[12]) > (before[11], before[12]), "each run refreshes it"
    assert sh.run("$KELO -v")[0] == 0

    assert sh.run("$KELO -k")[0] == 0
    assert record.exists(), "-k keeps the file"
    rc, screen = sh.run("$KELO -n true")
    assert rc == 1 and "a password is required" in screen
    assert sh.run("$KELO true", PW)[0] == 0
    assert sh.run("$KELO -K")[0] == 0
    assert not record.exists()
    assert sh.run("$KELO -n true")[0] == 1
    # -k with a command asks this once and leaves the record as it was.
    assert sh.run("$KELO true", PW)[0] == 0
    rc, screen = sh.run("$KELO -k true", PW)
    assert rc == 0 and "Password:" in screen
    assert sh.run("$KELO -n true")[0] == 0


# --- PAM ---------------------------------------------------------------------


def test_failing_and_missing_modules_refuse(policy, tmux, caller, stage, pam_stack, logfile):
    sh = Shell(tmux, caller, stage)
    pam_stack("auth requisite pam_deny.so\naccount required pam_permit.so\n")
    rc, screen = sh.run("$KELO true")
    assert rc == 1 and "PAM authentication error: Authentication failure" in screen
    assert "Password:" not in screen
    pam_stack("auth required pam_kelo_missing.so\naccount required pam_permit.so\n")
    rc, screen = sh.run("$KELO true")
    assert rc == 1 and "PAM authentication error:" in screen
    assert logfile.read_text().count("PAM authentication error") == 2


def test_expired_account_is_refused_with_pams_message(policy, tmux, caller, stage):
    subprocess.run(["chage", "-E", "0", caller.name], check=True)
    sh = Shell(tmux, caller, stage)
    rc, screen = sh.run("$KELO true", PW)
    assert rc == 1
    assert "Your account has expired" in screen
    assert f"account validation failure for {caller.name}" in screen


def test_session_modules_shape_the_command_and_close_after_it(
        policy, tmux, users, caller, stage, pam_stack, shared_tmp):
    target = users.create()
    env_file = shared_file(shared_tmp, "pam-env", "KELO_PAM_MARK=from-pam\nKELO_PAM_HIDDEN=x\n",
                           0o644)
    limits = shared_file(shared_tmp, "limits.conf", f"{target.name} - nofile 777\n", 0o644)
    log = shared_tmp / "pam.log"
    script = shared_file(shared_tmp, "pamlog",
                         f"#!/bin/sh\necho \"$PAM_TYPE $PAM_USER $(date +%s.%N)\" >> {log}\n")
    pam_stack("@include common-auth\n@include common-account\n"
              f"session required pam_env.so readenv=1 user_readenv=0 conffile=/dev/null "
              f"envfile={env_file}\n"
              f"session required pam_limits.so conf={limits}\n"
              f"session optional pam_exec.so quiet seteuid {script}\n"
              "@include common-session\n")
    policy("env_keep+=KELO_PAM_MARK")
    sh = Shell(tmux, caller, stage)
    rc, screen = sh.run(f"$KELO -u {target.name} sh -c 'echo limit=$(ulimit -n) "
                        "mark=$KELO_PAM_MARK hidden=$KELO_PAM_HIDDEN; sleep 0.5; "
                        "echo ended=$(date +%s.%N)'", PW)
    assert rc == 0, screen
    assert "limit=777 mark=from-pam hidden=" in screen
    ended = float(re.search(r"ended=([\d.]+)", screen).group(1))
    lines = log.read_text().split("\n")
    opened = [ln for ln in lines if ln.startswith(f"open_session {target.name} ")]
    closed = [ln for ln in lines if ln.startswith(f"close_session {target.name} ")]
    assert len(opened) == 1 and len(closed) == 1, lines
    assert float(closed[0].split()[2]) >= ended


def test_a_nopasswd_rule_still_opens_the_session_and_checks_the_account(
        policy, run_as, caller, stage, pam_stack, shared_tmp):
    log = shared_tmp / "pam.log"
    script = shared_file(shared_tmp, "pamlog", f"#!/bin/sh\necho \"$PAM_TYPE\" >> {log}\n")
    pam_stack("@include common-auth\n@include common-account\n"
              f"session optional pam_exec.so quiet seteuid {script}\n")
    policy(rules=f"{caller.name} ALL = (root) NOPASSWD: /bin/true\n")
    r = run_as(caller, [stage.kelo, "/bin/true"])
    assert r.returncode == 0, r.stderr
    assert log.read_text().split() == ["open_session", "close_session"]
    subprocess.run(["chage", "-E", "0", caller.name], check=True)
    r = run_as(caller, [stage.kelo, "/bin/true"])
    assert r.returncode == 1 and "account validation failure" in r.stderr


# --- logging -----------------------------------------------------------------


def test_failures_and_successes_reach_syslog_and_mail(policy, tmux, caller, stage, syslogd,
                                                      shared_tmp):
    box = shared_tmp / "mail"
    box.mkdir()
    mailer = shared_file(shared_tmp, "mailer",
                         f"#!/bin/sh\ncat > {box}/.m.$$ && mv {box}/.m.$$ {box}/m.$$\n")
    policy(f"passwd_tries=1, mail_badpass, mailerpath={mailer}, syslog_badpri=crit, "
           "syslog_goodpri=info")
    sh = Shell(tmux, caller, stage)
    assert sh.run("$KELO true", "wrong")[0] == 1
    assert sh.run("$KELO /bin/echo", PW)[0] == 0
    lines = syslogd.wait_for(f"{caller.name} : ", count=2)
    bad = [ln for ln in lines if "1 incorrect password attempt ; TTY=" in ln]
    good = [ln for ln in lines if "COMMAND=/bin/echo" in ln]
    assert bad and good, lines
    if syslogd.own:
        assert any(line.startswith("auth.crit ") for line in bad), bad
        assert any(line.startswith("auth.info ") for line in good), good
    deadline = time.monotonic() + 10
    while not list(box.glob("m.*")) and time.monotonic() < deadline:
        time.sleep(0.05)
    [mail] = [m.read_text() for m in box.glob("m.*")]
    assert "1 incorrect password attempt" in mail
