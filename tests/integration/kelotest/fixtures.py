"""The fixtures every suite run against the staged installation shares: the
stage, real users, programs run as those users on pipes, ptys and inside
tmux, the recording test plugins, syslog and the session directory.
The integration and the hostile-caller suites import them into their
conftest.py.
"""

from __future__ import annotations

import os
import shutil
import stat
import tempfile
from pathlib import Path

import pytest

from . import iolog, policy
from .exec_probe import PROBE_SOURCE, build
from .keloers import Keloers
from .recorded import IologDir
from .syslogd import Syslogd
from .run import PtySessions, run_as as _run_as
from .stage import Stage, StagePaths, ensure_login_records, hold_stage
from .tmuxctl import TmuxSessions
from .users import Users
from .vikelo import ScriptedEditor


@pytest.fixture(scope="session")
def stage_paths() -> StagePaths:
    if os.geteuid() != 0:
        pytest.exit("the integration tests must run as root", returncode=2)
    paths = StagePaths.from_environment()
    try:
        lock = hold_stage(paths)
    except TimeoutError as e:
        pytest.exit(str(e), returncode=2)
    try:
        st = paths.kelo.stat()
    except FileNotFoundError:
        pytest.exit(f"{paths.kelo} is not staged: run ctest -R stage.install first",
                    returncode=2)
    if st.st_uid != 0 or not st.st_mode & stat.S_ISUID:
        pytest.exit(f"{paths.kelo} is not set-user-id root", returncode=2)
    yield paths
    lock.close()


@pytest.fixture
def stage(stage_paths: StagePaths):
    """The staged tree; kelo.conf and installed plugins are restored afterwards."""
    ensure_login_records()
    s = Stage(stage_paths)
    yield s
    s.restore()


@pytest.fixture
def users():
    """users.create(groups=[...]) -> User; users.group() -> Group; all removed afterwards."""
    u = Users()
    yield u
    u.cleanup()


@pytest.fixture
def run_as():
    """run_as(user, argv, input=None, env=None, timeout=30, ...) -> CompletedProcess."""
    return _run_as


@pytest.fixture
def pty_spawn(users):
    """pty_spawn(user, argv, env=None, ...) -> pexpect.spawn on a fresh pty as USER."""
    sessions = PtySessions()
    yield sessions.spawn
    sessions.cleanup()


@pytest.fixture
def tmux(users):
    """tmux(user, command, width=80, height=24) -> TmuxSession; killed afterwards."""
    sessions = TmuxSessions()
    yield sessions
    sessions.cleanup()


@pytest.fixture
def shared_tmp():
    """A root-owned scratch directory every test user may enter (0755)."""
    d = Path(tempfile.mkdtemp(prefix="kelo-test-"))
    os.chmod(d, 0o755)
    yield d
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def test_policy(stage):
    """The recording policy plugin, installed, with a fresh control file and log."""
    p = policy.TestPolicy(stage)
    yield p
    p.cleanup()


@pytest.fixture
def test_io(stage):
    """The recording I/O plugins, installed, with a fresh control file and log."""
    io = iolog.TestIo(stage)
    yield io
    io.cleanup()


@pytest.fixture
def user(users):
    """One fresh unprivileged caller; a module may define its own instead."""
    return users.create()


@pytest.fixture
def logged(stage, test_policy, test_io):
    """The recording policy with the recording I/O plugin loaded: pty mode."""
    from pty_support import use_plugins
    use_plugins(stage, test_policy, test_io)
    return test_io


@pytest.fixture
def keloers(stage, test_io):
    """The keloers policy plugin: write(policy text), record() or alone(), command_info()."""
    return Keloers(stage, test_io)


@pytest.fixture(scope="session")
def syslogd():
    """A real syslog daemon (started when none listens): wait_for(marker) -> lines."""
    d = Syslogd()
    yield d
    d.close()


@pytest.fixture
def record(stage, test_policy, iolog_dir):
    """record(output=, input=, compress=, required=, directory=, iolog_file=): the
    recording policy asks the keloers I/O plugin to record that."""
    def configure(*, output=True, input=False, compress=True, required=None, directory=None,
                  iolog_file="%{seq}"):
        add = ["runas_user=root"]
        if output:
            add.append("log_output=true")
        if input:
            add.append("log_input=true")
        add += [f"iolog_dir={directory or iolog_dir.path}", f"iolog_file={iolog_file}",
                f"iolog_compress={'true' if compress else 'false'}"]
        if required is not None:
            add.append(f"iolog_required={'true' if required else 'false'}")
        test_policy.configure(command_info_add=add)
        stage.write_conf(test_policy.conf_line() + "Plugin keloers_io keloers.so\n")
    return configure


@pytest.fixture
def iolog_dir(stage_paths):
    """The stage's session directory, empty at the start and removed at the end."""
    d = IologDir(stage_paths.iologdir)
    yield d
    d.clear()


@pytest.fixture(scope="module")
def build_dir():
    """Where the test programs are built: a root-owned 0755 directory of its
    own, not pytest's, whose parent pytest makes private again whenever a
    session of it starts (another test run on the machine, say), and then
    the test users could no longer reach them."""
    d = Path(tempfile.mkdtemp(prefix="kelo-noexec-"))
    os.chmod(d, 0o755)
    yield d
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture(scope="module")
def probe(build_dir) -> Path:
    return build(build_dir, "probe", PROBE_SOURCE)


@pytest.fixture(scope="session")
def root_scratch(stage_paths) -> Path:
    """A directory below the stage that root alone may change, like every
    directory above it (unlike /tmp): the place for the files vikelo must
    trust, such as editors and the directories new includes are made in."""
    d = stage_paths.localstatedir / "scratch"
    d.mkdir(mode=0o755, exist_ok=True)
    os.chown(d, 0, 0)
    os.chmod(d, 0o755)
    for p in [d, *d.parents]:
        st = p.stat()
        assert st.st_uid == 0 and not st.st_mode & 0o022, f"{p} is not root's alone"
    return d


@pytest.fixture
def scripted_editor(root_scratch):
    """The editor vikelo runs in the tests: follows a plan, records each call."""
    ed = ScriptedEditor(root_scratch)
    yield ed
    ed.cleanup()


@pytest.fixture
def policy_dir(root_scratch):
    """A root-owned scratch directory (0755) for policy files edited with -f."""
    d = Path(tempfile.mkdtemp(prefix="vikelo-policy-", dir=root_scratch))
    os.chmod(d, 0o755)
    yield d
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def default_policy(stage):
    """The stage's compiled-in policy file; it and its directory are restored afterwards."""
    path = stage.keloers_path
    stage.write_file(path, "", 0o440)
    yield path
    for leftover in path.parent.glob(path.name + ".*"):
        if leftover.is_file() and not leftover.is_symlink():
            leftover.unlink()
