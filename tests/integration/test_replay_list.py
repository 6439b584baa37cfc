"""keloreplay -l over a tree of sessions written by hand: the listing line,
both identifier forms, every search term with "or", "!" and groups, dates,
and the files that are not sessions.  Run by an unprivileged test user,
with TZ fixed so that the times are known.  Refused words are cases of
tests/hostile/.
"""

from __future__ import annotations

import os
from pathlib import Path

import pytest

from kelotest.run import run_as
from kelotest.sessions import Session, write_session

# 1300000000 is Sun Mar 13 07:06:40 2011 UTC; one day is 86400.
DAY = 86400
SESSIONS = {
    # identifier or path: the session
    "00/00/01": Session(start=1300000000, user="alice", runas_user="root", tty="/dev/pts/1",
                        cwd="/home/alice", command="/usr/bin/vi /etc/motd"),
    "00/00/02": Session(start=1300000000 + DAY, user="alice", runas_user="bob",
                        runas_group="staff", tty="/dev/pts/2", cwd="/tmp", command="/bin/ls -l"),
    "00/00/3f": Session(start=1300000000 + 2 * DAY, user="bob", runas_user="root",
                        runas_group="wheel", tty="/dev/pts/1", cwd="/home/bob", command="/bin/sh"),
    "archive/old": Session(start=1300000000 - 30 * DAY, user="carol", runas_user="root",
                           tty="console", cwd="/", command="/usr/bin/vi /etc/hosts"),
}
LINES = {
    "00/00/01": "Mar 13 07:06:40 2011 : alice : TTY=/dev/pts/1 ; CWD=/home/alice ; USER=root ; "
                "TSID=000001 ; COMMAND=/usr/bin/vi /etc/motd",
    "00/00/02": "Mar 14 07:06:40 2011 : alice : TTY=/dev/pts/2 ; CWD=/tmp ; USER=bob ; "
                "GROUP=staff ; TSID=000002 ; COMMAND=/bin/ls -l",
    "00/00/3f": "Mar 15 07:06:40 2011 : bob : TTY=/dev/pts/1 ; CWD=/home/bob ; USER=root ; "
                "GROUP=wheel ; TSID=00003f ; COMMAND=/bin/sh",
    "archive/old": "Feb 11 07:06:40 2011 : carol : TTY=console ; CWD=/ ; USER=root ; "
                   "TSID=archive/old ; COMMAND=/usr/bin/vi /etc/hosts",
}
NAMES = {"00/00/01": "a", "00/00/02": "b", "00/00/3f": "c", "archive/old": "d"}


@pytest.fixture
def tree(shared_tmp):
    root = shared_tmp / "sessions"
    root.mkdir()
    for rel, s in SESSIONS.items():
        write_session(root, rel, s)
    # what is not a session: files beside sessions, a directory without a log,
    # a "log" that is a directory or a link, a log with too few lines or fields
    (root / "seq").write_text("00003g\n")
    (root / "00" / "notes.txt").write_text("not a session\n")
    (root / "empty" / "deeper").mkdir(parents=True)
    (root / "odd" / "log").mkdir(parents=True)
    (root / "linked").mkdir()
    (root / "linked" / "log").symlink_to(root / "00" / "00" / "01" / "log")
    for rel, text in [("short", "1300000000:x:root::tty\n/\n"),
                      ("fields", "1300000000:x:root\n/\ncmd\n"),
                      ("zero", "0:x:root::tty\n/\ncmd\n")]:
        (root / "bad" / rel).mkdir(parents=True)
        (root / "bad" / rel / "log").write_text(text)
    for d, _dirs, files in os.walk(root):
        os.chmod(d, 0o755)
        for f in files:
            p = Path(d) / f
            if not p.is_symlink():
                os.chmod(p, 0o644)
    return root


@pytest.fixture
def listing(stage_paths, user, tree):
    """listing(*words) -> CompletedProcess of keloreplay -d TREE -l words, as USER, in UTC."""
    def run(*words, directory=None):
        return run_as(user, [stage_paths.keloreplay, "-d", directory or tree, "-l", *words],
                      env={"TZ": "UTC"}, timeout=60)
    return run


def selected(r) -> str:
    """The sessions listed, as their letters in order."""
    assert r.returncode == 0, r.stderr
    by_line = {line: rel for rel, line in LINES.items()}
    return "".join(sorted(NAMES[by_line[line]] for line in r.stdout.splitlines()))


def test_every_session_and_only_sessions(listing):
    r = listing()
    assert r.returncode == 0
    assert sorted(r.stdout.splitlines()) == sorted(LINES.values())
    assert r.stderr == ""


@pytest.mark.parametrize("words,want", [
    (("user", "alice"), "ab"),
    (("user", "alice", "or", "user", "bob"), "abc"),
    (("u", "alice", "o", "u", "carol"), "abd"),
    (("user", "alice", "tty", "/dev/pts/1"), "a"),
    (("user", "alice", "and", "tty", "/dev/pts/2", "or", "user", "bob"), "bc"),
    (("(", "user", "alice", "or", "user", "bob", ")", "tty", "/dev/pts/1"), "ac"),
    (("!", "user", "alice"), "cd"),
    (("!", "(", "user", "alice", "or", "user", "bob", ")"), "d"),
    (("runas", "root"), "acd"),
    (("r", "bob"), "b"),
    (("group", "wheel"), "c"),
    (("g", "staff", "or", "g", "wheel"), "bc"),
    (("tty", "console"), "d"),
    (("tt", "/dev/pts/1"), "ac"),
    (("cwd", "/tmp"), "b"),
    (("cw", "/"), "d"),
    (("command", "^/usr/bin/vi"), "ad"),
    (("co", "/bin/(ls|sh)"), "bc"),
    (("fromdate", "mar 14 2011"), ""),          # "2011" after a date is a time: 20:11
    (("fromdate", "2011-03-14"), "bc"),
    (("f", "2011-03-14", "todate", "2011-03-14 23:59"), "b"),
    (("to", "2011-03-13 07:06:40"), "ad"),      # both ends included
    (("todate", "march 1, 2011", "or", "fromdate", "15 march 2011"), "cd"),
    (("fromdate", "2011-03-13 07:06:41", "!", "group", "staff"), "c"),
])
def test_search_terms(listing, words, want):
    assert selected(listing(*words)) == want


def test_thirty_two_groups_are_accepted(listing):
    r = listing(*("(",) * 32, "user", "carol", *(")",) * 32)
    assert selected(r) == "d"


def test_unreadable_log_is_a_warning(listing, tree):
    log = tree / "00" / "00" / "02" / "log"
    os.chmod(log, 0o600)  # root's; the test user may not read it
    r = listing()
    assert r.returncode == 0
    assert selected(r) == "acd"
    assert r.stderr == f"keloreplay: unable to open {log}: Permission denied\n"


def test_unreadable_directory_ends_the_listing(listing, tree):
    os.chmod(tree / "archive", 0o700)
    r = listing()
    assert r.returncode == 1
    assert r.stderr == f"keloreplay: unable to open {tree}/archive: Permission denied\n"


def test_missing_directory(listing, tree):
    r = listing(directory=tree / "nowhere")
    assert (r.returncode, r.stderr) == (
        1, f"keloreplay: unable to open {tree}/nowhere: No such file or directory\n")


def test_identifier_of_a_listing_replays(listing, stage_paths, user, tree):
    r = listing("user", "carol")
    tsid = r.stdout.split("TSID=")[1].split(" ;")[0]
    assert tsid == "archive/old"
    r = run_as(user, [stage_paths.keloreplay, "-d", tree, tsid], timeout=30)
    assert (r.returncode, r.stdout) == (0, "Replaying kelo session: /usr/bin/vi /etc/hosts\n")
