"""The command's process as the policy describes it: ids, groups, umask,
priority, root and working directory, applied by the installed set-user-id
kelo for an unprivileged caller, and every failure of that set-up.
"""

from __future__ import annotations

import errno
import os
import shutil
import subprocess
from pathlib import Path

import pytest

REPORT = 'id -u; id -g; id -G; umask; nice; pwd -P'


@pytest.fixture
def caller(users):
    return users.create()


@pytest.fixture
def target(users):
    return users.create()


def answer(stage, test_policy, info, **kw):
    test_policy.configure(command_info=info, **kw)
    stage.write_conf(test_policy.conf_line())


@pytest.mark.parametrize("mode", [[], ["use_pty=true"]], ids=["direct", "pty"])
def test_ids_groups_umask_priority_and_directory(stage, users, run_as, test_policy, caller,
                                                 target, shared_tmp, mode):
    extra = users.group()
    work = shared_tmp / "work"
    work.mkdir()
    os.chmod(work, 0o755)
    answer(stage, test_policy, ["command=/bin/sh", f"runas_uid={target.uid}",
                                f"runas_gid={target.gid}",
                                f"runas_groups={target.gid},{extra.gid}", "umask=027",
                                "nice=5", f"cwd={work}", *mode])
    proc = run_as(caller, [stage.kelo, "/bin/sh", "-c", REPORT])
    assert proc.returncode == 0, proc.stderr
    uid, gid, groups, umask, nice, cwd = proc.stdout.replace("\r", "").splitlines()
    assert (int(uid), int(gid)) == (target.uid, target.gid)
    assert sorted(map(int, groups.split())) == sorted({target.gid, extra.gid})
    assert (umask, nice, cwd) == ("0027", "5", str(work))
    session = test_policy.last("init_session")
    assert (session["pw_name"], int(session["pw_uid"])) == (target.name, target.uid)


def test_supplementary_groups_are_dropped_unless_preserved(stage, users, run_as, test_policy,
                                                           target):
    club = users.group()
    member = users.create(groups=[club])
    base = ["command=/bin/sh", f"runas_uid={target.uid}", f"runas_gid={target.gid}"]

    answer(stage, test_policy, base)
    proc = run_as(member, [stage.kelo, "/bin/sh", "-c", "id -G"])
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == [str(target.gid)]

    answer(stage, test_policy, base + ["preserve_groups=true"])
    proc = run_as(member, [stage.kelo, "/bin/sh", "-c", "id -G"])
    assert proc.returncode == 0, proc.stderr
    assert set(map(int, proc.stdout.split())) == {target.gid, member.gid, club.gid}


@pytest.fixture
def jail(shared_tmp) -> Path:
    """A root directory holding a dynamically linked /bin/sh and its libraries."""
    root = shared_tmp / "jail"
    sh = Path(os.path.realpath("/bin/sh"))
    (root / "bin").mkdir(parents=True)
    shutil.copy2(sh, root / "bin" / "sh")
    libs = subprocess.run(["ldd", str(sh)], capture_output=True, text=True, check=True).stdout
    for word in libs.split():
        if word.startswith("/"):
            dest = root / word.lstrip("/")
            dest.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(word, dest)
    (root / "inner").mkdir()
    (root / "only-in-jail").write_text("")
    for d, _dirs, _files in os.walk(root):
        os.chmod(d, 0o755)
    return root


def test_chroot_into_a_real_directory(stage, run_as, test_policy, caller, target, jail):
    answer(stage, test_policy, ["command=/bin/sh", f"runas_uid={target.uid}",
                                f"runas_gid={target.gid}", f"chroot={jail}", "cwd=/inner"])
    proc = run_as(caller, [stage.kelo, "/bin/sh", "-c",
                           'pwd; [ -e /only-in-jail ] && echo jailed'])
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["/inner", "jailed"]


def test_callers_own_directory_is_not_entered_again(stage, run_as, test_policy, caller, target):
    private = caller.home / "private"
    private.mkdir(mode=0o700)
    os.chown(private, caller.uid, caller.gid)
    answer(stage, test_policy, ["command=/bin/sh", f"runas_uid={target.uid}",
                                f"runas_gid={target.gid}", f"cwd={private}"])
    # The target cannot enter the directory, but is already in it.
    proc = run_as(caller, [stage.kelo, "/bin/sh", "-c", "echo started"], cwd=private)
    assert (proc.returncode, proc.stdout) == (0, "started\n"), proc.stderr

    proc = run_as(caller, [stage.kelo, "/bin/sh", "-c", "echo started"])
    assert proc.returncode == 1
    assert proc.stdout == ""
    assert proc.stderr == f"kelo: unable to change directory to {private}: Permission denied\n"


@pytest.mark.parametrize("extra, message, err", [
    (["cwd=/nonexistent-kelo-dir"],
     "unable to change directory to /nonexistent-kelo-dir: No such file or directory",
     errno.ENOENT),
    (["chroot=/nonexistent-kelo-root"],
     "unable to change root to /nonexistent-kelo-root: No such file or directory",
     errno.ENOENT),
    # setreuid(-1, -1) changes nothing: the command must not run as root.
    (["runas_uid=4294967295"],
     "unable to change to runas uid (4294967295, 4294967295): Operation not permitted",
     errno.EPERM),
], ids=["cwd", "chroot", "unchanged-ids"])
def test_failed_set_up_is_reported_and_nothing_runs(stage, run_as, test_policy, caller, target,
                                                    extra, message, err):
    info = ["command=/bin/sh", f"runas_uid={target.uid}", f"runas_gid={target.gid}"]
    keys = {e.split("=", 1)[0] for e in extra}
    answer(stage, test_policy, [i for i in info if i.split("=", 1)[0] not in keys] + extra)
    proc = run_as(caller, [stage.kelo, "/bin/sh", "-c", "echo ran"])
    assert proc.returncode == 1
    assert proc.stdout == ""
    assert proc.stderr == f"kelo: {message}\n"
    close = test_policy.last("close")
    assert (int(close["exit_status"]), int(close["error"])) == (0, err)


@pytest.mark.parametrize("mode", [[], ["use_pty=true"]], ids=["direct", "pty"])
def test_session_refused_by_the_policy_runs_nothing(stage, run_as, test_policy, caller, target,
                                                    mode):
    answer(stage, test_policy, ["command=/bin/sh", f"runas_uid={target.uid}",
                                f"runas_gid={target.gid}", *mode], results={"init_session": 0})
    proc = run_as(caller, [stage.kelo, "/bin/sh", "-c", "echo ran"])
    assert proc.returncode == 1
    assert proc.stdout == ""
    assert proc.stderr == ""
    # The plugins learn that the command did not start, not that it exited 0.
    close = test_policy.last("close")
    assert (int(close["exit_status"]), int(close["error"])) == (0, errno.EPERM)
