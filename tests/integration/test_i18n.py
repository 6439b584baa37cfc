"""The German catalogues as a German-speaking administrator and user meet
them: the installed programs run with nothing but LANG=de_DE.UTF-8 (the
locale is compiled by the fixture when the machine lacks it), kelo through
its set-user-id bit by a real test user, refusals of the keloers policy,
a password prompt on a real pty, vikelo's check and its "What now?", and
keloreplay's help.

kelo runs in glibc's secure mode: LOCPATH and the like are ignored, so the
locale must be the system's, and the messages must still come from the
catalogues under the installed LOCALEDIR. What is logged stays in English
whatever the caller's language.
"""

from __future__ import annotations

import subprocess

import pexpect
import pytest

from kelotest.locales import SystemLocale
from kelotest.vikelo import run_vikelo, write_policy

GERMAN = {"LANG": "de_DE.UTF-8"}
PW = "Richtig Pferd 7"


@pytest.fixture(scope="module")
def german():
    loc = SystemLocale("de_DE.UTF-8")
    yield loc
    loc.close()


@pytest.fixture
def logfile(shared_tmp):
    return shared_tmp / "kelo.log"


def kelo_help(run_as, user, stage, env=None):
    r = run_as(user, [stage.kelo, "-h"], env={**GERMAN, "COLUMNS": "80", **(env or {})})
    assert r.returncode == 0, r.stderr
    return r.stdout.splitlines()


def test_kelo_help_is_german_with_its_layout(german, stage, run_as, user):
    lines = kelo_help(run_as, user, stage)
    assert lines[0] == "kelo - einen Befehl als ein anderer Benutzer ausführen"
    assert "Aufruf: kelo [-D level] -h | -K | -k | -V" in lines
    # Wrapped usage lines continue under the first option, after the longer "Aufruf:".
    wrapped = lines[lines.index("Aufruf: kelo [-D level] -h | -K | -k | -V") + 2]
    assert wrapped.startswith(" " * len("Aufruf: kelo ") + "name|#uid]"), wrapped
    options = lines[lines.index("Optionen:") + 1:]
    assert "  -h            Hilfe anzeigen und beenden" in options
    assert "  -u user       als angegebener Benutzer ausführen (oder Datei bearbeiten)" in options
    assert all(len(line) <= 80 for line in lines), [ln for ln in lines if len(ln) > 80]


def test_set_user_id_kelo_finds_the_system_locale_and_the_installed_catalogue(
        german, stage, run_as, user, shared_tmp):
    # The caller's own "de_DE.UTF-8" under LOCPATH, which glibc rejects (its
    # name says UTF-8, its data are Latin-1): a program that is not
    # set-user-id looks there first and falls back to English; kelo runs in
    # secure mode, never sees LOCPATH, and takes the system's locale.
    own = shared_tmp / "locales"
    own.mkdir()
    subprocess.run(["localedef", "--quiet", "-i", "de_DE", "-f", "ISO-8859-1",
                    str(own / "de_DE.UTF-8")], check=True)
    subprocess.run(["chmod", "-R", "a+rX", str(own)], check=True)
    hostile = {"LOCPATH": str(own)}
    r = run_as(user, [stage.keloreplay, "-h"], env={**GERMAN, **hostile})
    assert r.stdout.startswith("keloreplay - replay kelo session logs\n")
    assert "Optionen:" in kelo_help(run_as, user, stage, hostile)

    # Without the installed catalogue the same call is English again.
    stage.remove_file(stage.localedir / "de" / "LC_MESSAGES" / "kelo.mo")
    lines = kelo_help(run_as, user, stage)
    assert lines[0] == "kelo - execute a command as another user"
    assert "Options:" in lines


@pytest.mark.parametrize("argv, status, expected", [
    (["kelo", "-l", "-v"], 1,
     "kelo: nur eine der Optionen -e, -h, -i, -K, -l, -s, -v oder -V darf angegeben werden\n"),
    (["kelo", "-C", "2", "true"], 1,
     "kelo: das Argument von -C muss eine Zahl größer oder gleich 3 sein\n"),
    (["keloreplay", "-m", "bald"], 1, "keloreplay: ungültige maximale Wartezeit: bald\n"),
    (["keloreplay", "-l", "user"], 1, "keloreplay: user erfordert ein Argument\n"),
    (["vikelo", "-x"], 1, "Aufruf: vikelo [-chqsV] [-f keloers]\n"),
])
def test_errors_are_german(german, stage, run_as, user, argv, status, expected):
    program = {"kelo": stage.kelo, "keloreplay": stage.keloreplay, "vikelo": stage.vikelo}
    r = run_as(user, [program[argv[0]], *argv[1:]], env=GERMAN)
    assert r.returncode == status
    assert expected in r.stderr, r.stderr


def test_keloreplay_help_is_german(german, stage, run_as, user):
    r = run_as(user, [stage.keloreplay, "-h"], env=GERMAN)
    assert r.returncode == 0
    lines = r.stdout.splitlines()
    assert lines[:4] == ["keloreplay - von kelo aufgezeichnete Sitzungen wiedergeben", "",
                         "Aufruf: keloreplay [-hk] [-d directory] [-m max_wait] [-s speed_factor] ID",
                         "Aufruf: keloreplay [-h] [-d directory] -l [search expression]"]
    assert "  -m max_wait      maximale Wartezeit zwischen Ereignissen in Sekunden" in lines
    assert any(ln.startswith("Suchausdrücke bestehen aus den Termen user NAME") for ln in lines)
    assert all(len(line) <= 79 for line in lines), [ln for ln in lines if len(ln) > 79]


def test_refusals_of_the_policy_are_german_and_logged_in_english(
        german, keloers, users, run_as, logfile):
    allowed, stranger = users.create(), users.create()
    keloers.write(f"Defaults logfile={logfile}, !lecture\n"
                  f"{allowed.name} ALL = (ALL) NOPASSWD: ALL\n")
    keloers.alone()

    r = run_as(stranger, [keloers.stage.kelo, "-n", "true"], env=GERMAN)
    assert r.returncode == 1
    assert (f"{stranger.name} ist nicht in der keloers-Datei.  Dieser Vorfall wird gemeldet.\n"
            in r.stderr), r.stderr

    r = run_as(allowed, [keloers.stage.kelo, "-n", "-u", "niemand-hier", "true"], env=GERMAN)
    assert r.returncode == 1
    assert "kelo: unbekannter Benutzer: niemand-hier\n" in r.stderr, r.stderr

    log = logfile.read_text()
    assert f"{stranger.name} : user NOT in keloers ;" in log
    assert f"{allowed.name} : unknown user: niemand-hier ;" in log


def test_wrong_passwords_on_a_pty_are_answered_in_german_and_logged_in_english(
        german, keloers, users, pty_spawn, logfile):
    caller = users.create(password=PW)
    keloers.write(f"Defaults logfile={logfile}, !lecture, passwd_tries=2\n"
                  f"{caller.name} ALL = (ALL) ALL\n")
    keloers.alone()

    child = pty_spawn(caller, [keloers.stage.kelo, "id", "-u"], env=GERMAN)
    child.expect_exact("Passwort:")
    child.sendline("falsch eins")
    child.expect_exact("Leider falsch, bitte versuchen Sie es noch einmal.")
    child.expect_exact("Passwort:")
    child.sendline("falsch zwei")
    child.expect_exact("kelo: 2 falsche Passwortversuche")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 1
    assert f"{caller.name} : 2 incorrect password attempts ;" in logfile.read_text()


def test_vikelo_check_reports_in_german(german, stage, run_as, user, shared_tmp):
    bad = write_policy(shared_tmp / "keloers", "root ALL = (ALL) ALL\nroot ALL = NOPE\n",
                       mode=0o644)
    r = run_as(user, [stage.vikelo, "-c", "-s", "-f", bad], env=GERMAN)
    assert r.returncode == 1
    assert r.stdout.splitlines() == [f"Syntaxfehler in {bad} nahe Zeile 2"]
    assert (f"vikelo: >>> {bad}: Fehler: Cmnd_Alias »NOPE« wird verwendet, ist aber nicht "
            f"definiert nahe Zeile 2 <<<") in r.stderr.splitlines()


def test_what_now_asks_in_german(german, stage, scripted_editor, default_policy):
    ed = scripted_editor
    old = ed.defaults + "root ALL = ALL\n"
    write_policy(default_policy, old)
    ed.plan([{"do": "append", "text": "das ist falsch\n"}])

    r = run_vikelo(stage.vikelo, [], input="was?\nx\n", env={**ed.env(), **GERMAN})
    assert r.returncode == 0, r.stderr
    assert r.stdout == ("Was nun? Mögliche Eingaben:\n"
                        "  (e) die keloers-Datei erneut bearbeiten\n"
                        "  (x) beenden, ohne die Änderungen an der keloers-Datei zu speichern\n"
                        "  (Q) beenden und die Änderungen an der keloers-Datei speichern "
                        "(GEFAHR!)\n"
                        "\nWas nun? ")
    assert r.err_lines == [f"vikelo: >>> {default_policy}: Syntaxfehler nahe Zeile 3 <<<"]
    assert default_policy.read_text() == old
