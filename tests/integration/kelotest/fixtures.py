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
import subprocess
import tempfile
from pathlib import Path

import pytest

from . import iolog, isolate, policy
from .exec_probe import PROBE_SOURCE, build
from .keloers import Keloers
from .recorded import IologDir
from .syslogd import Syslogd
from .run import PtySessions, run_as as _run_as
from .stage import Stage, StagePaths, ensure_login_records
from .tmuxctl import TmuxSessions
from .users import Users
from .vikelo import ScriptedEditor


@pytest.fixture(scope="session", autouse=True)
def stage_paths() -> StagePaths:
    """The staged tree, this run's own: before the first test the run enters a
    mount namespace with copies of the stage, of /etc/pam.d and of /dev of its
    own (isolate.py), so that every process a test starts sees those."""
    if os.geteuid() != 0:
        pytest.exit("the integration tests must run as root", returncode=2)
    paths = StagePaths.from_environment()
    try:
        st = paths.kelo.stat()
    except FileNotFoundError:
        pytest.exit(f"{paths.kelo} is not staged: run ctest -R stage.install first",
                    returncode=2)
    if st.st_uid != 0 or not st.st_mode & stat.S_ISUID:
        pytest.exit(f"{paths.kelo} is not set-user-id root", returncode=2)
    try:
        private = isolate.enter(paths)
    except (OSError, RuntimeError, TimeoutError, subprocess.CalledProcessError) as e:
        pytest.exit(f"cannot give this run a stage of its own: {e}", returncode=2)
    yield paths
    private.close()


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
def shared_tmp(stage_paths):
    """A root-owned scratch directory every test user may enter (0755), on a
    path only root may change (below the stage, not /tmp): what kelo reads
    or writes there as root (a log, an env_file, an include) passes its
    trust check, as it would in /etc or /var/log."""
    d = Path(tempfile.mkdtemp(dir=stage_paths.testdir, prefix="kelo-test-"))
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
def syslogd(stage_paths):
    """This run's own syslog daemon, at the run's private /dev/log: wait_for(marker) -> lines."""
    d = Syslogd(isolate.active)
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


# --- skips, named for scripts/test.sh -------------------------------------------------

_skipped: list[tuple[str, str]] = []


def pytest_runtest_logreport(report):
    """Every skip with its reason (and every known fault), printed when the run ends."""
    if hasattr(report, "wasxfail") and report.when == "call":
        _skipped.append((f"known fault: {report.nodeid}",
                         report.wasxfail.removeprefix("reason: ")))
    elif report.skipped and not hasattr(report, "wasxfail"):
        longrepr = report.longrepr
        reason = longrepr[2] if isinstance(longrepr, tuple) else str(longrepr)
        _skipped.append((report.nodeid, reason.removeprefix("Skipped: ")))


def pytest_unconfigure(config):
    # One line each, in the form the unit tests use; test.sh counts them.
    for name, reason in _skipped:
        print(f"kelo-skip: {name}: {' '.join(reason.split())}")
