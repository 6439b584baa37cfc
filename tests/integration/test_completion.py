"""Shell completion as installed, used as a person would: an interactive
bash (with Debian's bash-completion) and an interactive zsh in tmux, typing
a partial command line and pressing Tab.

Both shells find the staged completion the way they find any installed
one: bash-completion through XDG_DATA_DIRS (share/ of the prefix), zsh
through its function path (share/zsh/vendor-completions).
"""

from __future__ import annotations

import os
import re
import secrets
import shutil
from pathlib import Path

import pytest

BASH_COMPLETION = Path("/usr/share/bash-completion/bash_completion")
PROMPT = "$ "


def _session_tree(root: Path, sessions: list[str], mode: int) -> Path:
    """A root-owned session directory holding a "log" file per session."""
    root.mkdir(mode=0o755)
    for rel in sessions:
        d = root / rel
        d.mkdir(parents=True)
        (d / "log").write_text("1700000000:alice:root::/dev/pts/1\n/home/alice\n/bin/true\n")
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames:
            os.chmod(Path(dirpath) / name, 0o755)
        for name in filenames:
            os.chmod(Path(dirpath) / name, 0o644)
    os.chmod(root, mode)
    return root


@pytest.fixture
def sessions(shared_tmp):
    """Two session directories: one the test user may read, one it may not."""
    readable = _session_tree(shared_tmp / "io", ["00/00/0a", "00/00/0b", "archive/old"], 0o755)
    closed = _session_tree(shared_tmp / "closed", ["00/00/0c"], 0o700)
    return readable, closed


@pytest.fixture
def names(users):
    """A test user and a test group, with prefixes unique enough to complete."""
    group = users.group()
    user = users.create(groups=[group])
    return user, group


def _shell_dir(tmp: Path, user) -> Path:
    d = tmp / f"shell-{secrets.token_hex(4)}"
    d.mkdir()
    if user is not None:
        os.chown(d, user.uid, user.gid)
    return d


def _start_bash(tmux, stage, user, tmp: Path):
    d = _shell_dir(tmp, user)
    rc = d / "bashrc"
    rc.write_text(f"""\
. {BASH_COMPLETION}
PATH={stage.bindir}:{stage.sbindir}:$PATH
PS1='{PROMPT}'
""")
    env = {"XDG_DATA_DIRS": f"{stage.prefix / 'share'}:/usr/share", "HISTFILE": "/dev/null"}
    session = tmux(user, ["bash", "--noprofile", "--rcfile", str(rc), "-i"], width=200,
                   height=40, env=env)
    session.wait_for(re.compile(r"^\$", re.M))
    return session


def _start_zsh(tmux, stage, user, tmp: Path):
    d = _shell_dir(tmp, user)
    (d / ".zshrc").write_text(f"""\
fpath=({stage.prefix / 'share/zsh/vendor-completions'} $fpath)
autoload -Uz compinit
compinit -u -D
path=({stage.bindir} {stage.sbindir} $path)
unsetopt PROMPT_SP
PS1='{PROMPT}'
""")
    if user is not None:
        os.chown(d / ".zshrc", user.uid, user.gid)
    env = {"ZDOTDIR": str(d), "HISTFILE": "/dev/null"}
    session = tmux(user, ["zsh", "-d", "-i"], width=200, height=40, env=env)
    session.wait_for(re.compile(r"^\$", re.M))
    return session


def _complete(session, text: str, expected: str, tabs: int = 1) -> str:
    """Type TEXT, press Tab TABS times, wait for the EXPECTED regex on the
    screen; the line is cleared (and the screen too) for the next case."""
    session.send_keys("C-u")
    session.send_keys("C-l")
    session.wait_for(re.compile(r"\A\$ *\n?\s*\Z"))
    session.send_text(text)
    for _ in range(tabs):
        session.send_keys("Tab")
    # A marker typed after the Tab shows that the Tab has been handled.
    session.send_text("@")
    return session.wait_for(re.compile(expected, re.M), timeout=15)


def _cases(user, group, readable: Path, closed: Path) -> list[tuple[str, str, int]]:
    """(typed text, regex the screen must show, number of Tabs)."""
    u, g = user.name, group.name
    return [
        # Users, groups and the debug level after the options that take them.
        (f"kelo -u {u[:-3]}", rf"^\$ kelo -u {u} @", 1),
        (f"kelo -nu{u[:-3]}", rf"^\$ kelo -nu{u} @", 1),
        (f"kelo -g {g[:-3]}", rf"^\$ kelo -g {g} @", 1),
        (f"kelo -l -U {u[:-3]}", rf"^\$ kelo -l -U {u} @", 1),
        # The command after the options, then its own completion.
        (f"kelo -u {u} whoam", rf"^\$ kelo -u {u} whoami @", 1),
        ("kelo -n FOO=1 -- whoam", r"^\$ kelo -n FOO=1 -- whoami @", 1),
        ("kelo -n cat /etc/hostnam", r"^\$ kelo -n cat /etc/hostname @", 1),
        # The option list.
        ("kelo -", r"(?s)-U\b.*-V\b", 2),
        # Edit mode completes files, not commands.
        ("keloedit -u root /etc/hostnam", r"^\$ keloedit -u root /etc/hostname @", 1),
        ("kelo -e /etc/hostnam", r"^\$ kelo -e /etc/hostname @", 1),
        ("vikelo -f /etc/hostnam", r"^\$ vikelo -f /etc/hostname @", 1),
        ("vikelo -", r"(?s)-c\b.*-q\b", 2),
        # Session identifiers in both forms, when the directory may be read.
        (f"keloreplay -d {readable} arch", rf"^\$ keloreplay -d {readable} archive/old @", 1),
        (f"keloreplay -d {readable} 00000", r"(?s)00000a.*00000b", 2),
        (f"keloreplay -d {closed} 00", rf"^\$ keloreplay -d {closed} 00@", 1),
        # The export: its options, a file after -e, then the session.
        ("keloreplay -", r"(?s)-c\b.*-e\b.*-g\b", 2),
        ("keloreplay -e /etc/hostnam", r"^\$ keloreplay -e /etc/hostname @", 1),
        (f"keloreplay -g 100x30 -d {readable} -e - arch",
         rf"^\$ keloreplay -g 100x30 -d {readable} -e - archive/old @", 1),
        # Streams after -f, and the words of a search after -l.
        ("keloreplay -f stdout,tty", r"^\$ keloreplay -f stdout,ttyout,?@", 1),
        ("keloreplay -l fromd", r"^\$ keloreplay -l fromdate @", 1),
        (f"keloreplay -l user {u[:-3]}", rf"^\$ keloreplay -l user {u} @", 1),
        (f"keloreplay -l u {u} or gro", rf"^\$ keloreplay -l u {u} or group @", 1),
        (f"keloreplay -l ru {u} and g {g[:-3]}", rf"^\$ keloreplay -l ru {u} and g {g} @", 1),
    ]


def need_shells() -> None:
    """bash-completion and zsh are dependencies (scripts/install-deps.sh): without
    them the tests cannot set up, and fail."""
    assert BASH_COMPLETION.exists(), "bash-completion is not installed"
    assert shutil.which("zsh") is not None, "zsh is not installed"


def test_bash_completes_by_tab(stage, tmux, names, sessions, shared_tmp):
    need_shells()
    user, group = names
    session = _start_bash(tmux, stage, user, shared_tmp)
    for text, expected, tabs in _cases(user, group, *sessions):
        _complete(session, text, expected, tabs)


def test_zsh_completes_by_tab(stage, tmux, names, sessions, shared_tmp):
    need_shells()
    user, group = names
    session = _start_zsh(tmux, stage, user, shared_tmp)
    for text, expected, tabs in _cases(user, group, *sessions):
        _complete(session, text, expected, tabs)


@pytest.fixture
def default_sessions(stage):
    """A session in the compiled-in session directory; removed afterwards."""
    iologdir = stage.iologdir
    created = not iologdir.exists()
    iologdir.mkdir(parents=True, exist_ok=True)
    name = "kt" + secrets.token_hex(4)
    _session_tree(iologdir / name, ["s1"], 0o755)
    yield name
    shutil.rmtree(iologdir / name)
    if created:
        shutil.rmtree(iologdir, ignore_errors=True)


def test_bash_reads_the_compiled_in_session_directory(stage, tmux, default_sessions,
                                                     shared_tmp):
    need_shells()
    session = _start_bash(tmux, stage, None, shared_tmp)
    name = default_sessions
    _complete(session, f"keloreplay {name[:-2]}", rf"^\$ keloreplay {name}/s1 @")
