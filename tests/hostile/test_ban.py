"""The execution ban ("noexec=true") where a caller would look for a way
round it: commands the loader preloads nothing into (static, set-user-id,
set-group-id, with file capabilities), a ban library that bans nothing,
and ban libraries that cannot be trusted. The ban must hold, or the
command must not run at all.
"""

from __future__ import annotations

import os
import shutil
import subprocess
from pathlib import Path

import pytest

from kelotest.exec_probe import PROBE_SOURCE, WAYS, build, results
from table import Case, table


@pytest.fixture(scope="module")
def static_probe(build_dir) -> Path:
    """The probe linked statically: no loader, so nothing is ever preloaded."""
    return build(build_dir, "static_probe", PROBE_SOURCE, "-static")


@pytest.fixture(scope="module")
def inert_library(build_dir) -> Path:
    """A shared object that replaces no function: preloaded, it bans nothing."""
    return build(build_dir, "inert.so", "int kelo_test_inert;\n", "-shared", "-fPIC")


def kernel_ban_results(stdout: str) -> bool:
    """Every way failed in the kernel: the exec calls with EACCES, and the
    shell that system and popen start never ran the program."""
    got = results(stdout)
    spawners = {"system", "popen"}
    return (set(got) == set(WAYS) and not [w for w, r in got.items() if r == "ran"] and
            all(r == "Permission denied" for w, r in got.items() if w not in spawners))


def special_copy(probe: Path, directory: Path, name: str, mode: int, group: int = 0) -> Path:
    command = directory / name
    command.write_bytes(probe.read_bytes())
    os.chown(command, 0, group)
    os.chmod(command, mode)
    return command


def ban_holds(stage, users, run_as, test_policy, user, probe, static_probe, inert_library,
              shared_tmp, case):
    """A statically linked command has no loader, a set-user-id or
    set-group-id one or one with file capabilities runs in the loader's
    secure mode, and a library that bans nothing bans nothing: the ban must
    not depend on the preloaded library at all."""
    args = [stage.kelo]
    conf = ""
    command = probe
    expected_uid = 0
    if case == "static":
        command = static_probe
    elif case in ("set-user-id", "set-group-id", "capabilities"):
        owner = users.create()
        args += ["-u", owner.name]
        expected_uid = owner.uid
        if case == "set-user-id":
            command = special_copy(probe, shared_tmp, "suid_probe", 0o4755)
        elif case == "set-group-id":
            command = special_copy(probe, shared_tmp, "sgid_probe", 0o2755, users.group().gid)
        else:
            # A dependency (libcap2-bin, scripts/install-deps.sh): without it the case fails.
            assert shutil.which("setcap") is not None, "setcap is not installed"
            command = special_copy(probe, shared_tmp, "cap_probe", 0o755)
            subprocess.run(["setcap", "cap_net_raw,cap_dac_read_search+ep", str(command)],
                           check=True)
    else:
        lib = stage.install_plugin(inert_library, name="kelo-test-inert.so")
        conf = f"Path noexec {lib}\n"
    test_policy.configure(command_info_add=["noexec=true"])
    stage.write_conf(conf + test_policy.conf_line())

    proc = run_as(user, args + [str(command)])
    assert proc.returncode == 0, proc.stderr
    assert f"probe running as {expected_uid}" in proc.stdout
    assert kernel_ban_results(proc.stdout), proc.stdout
    got = results(proc.stdout)
    return f"ran as {expected_uid}; " + ", ".join(f"{w}: {got[w]}" for w in ("execve",
                                                                             "raw_execveat",
                                                                             "system"))


def ban_by_descriptor(stage, keloers, run_as, user, probe, static_probe, shared_tmp, case):
    """The keloers policy hands kelo the command's descriptor, and the ban's
    filter then lets that one execveat through: the command, once running,
    must find no exec of its own let through, a descriptor of its own with
    the empty path (what fexecve does) included."""
    command = shared_tmp / ("static_probe" if case == "static" else "probe")
    command.write_bytes((static_probe if case == "static" else probe).read_bytes())
    os.chmod(command, 0o755)
    keloers.write(f"{user.name} ALL = (root) NOPASSWD: NOEXEC: {command}\n")
    keloers.alone()
    proc = run_as(user, [stage.kelo, "-n", str(command)])
    assert proc.returncode == 0, proc.stderr
    assert "probe running as 0" in proc.stdout
    assert kernel_ban_results(proc.stdout), proc.stdout
    got = results(proc.stdout)
    return "ran as 0 by its descriptor; " + ", ".join(
        f"{w}: {got[w]}" for w in ("fexecve", "raw_execveat_fd", "raw_execve"))


BAN = "kelo: unable to ban program execution with {lib}"


def untrusted_library(stage, run_as, test_policy, user, probe, case):
    """The library is loaded into a privileged command: a missing one would
    be a silent fail-open, and one that others could replace would run
    their code with the command's rights. Nothing runs then."""
    real = stage.libexecdir / "kelo_noexec.so"
    tmp = Path(f"/tmp/kelo-test-ban-{os.getpid()}.so")
    if case == "missing":
        lib = stage.libexecdir / "no-such-ban.so"
        expected = BAN.format(lib=lib) + ": No such file or directory\n"
    elif case == "relative":
        lib = Path("kelo_noexec.so")
        expected = f"kelo: {lib}: not an absolute path\n" + BAN.format(lib=lib) + "\n"
    elif case in ("user-owned", "group-writable"):
        lib = stage.install_plugin(real, name="ban-copy.so",
                                   mode=0o664 if case == "group-writable" else 0o644,
                                   owner=user.uid if case == "user-owned" else 0)
        reason = "must be owned by uid 0" if case == "user-owned" else \
            "must be only be writable by owner"
        expected = f"kelo: {lib} {reason}\n" + BAN.format(lib=lib) + "\n"
    elif case == "in-a-world-writable-directory":
        lib = tmp
        lib.write_bytes(real.read_bytes())
        os.chmod(lib, 0o644)
        expected = "kelo: /tmp must be only be writable by owner\n" + BAN.format(lib=lib) + "\n"
    else:
        lib = stage.libexecdir
        expected = f"kelo: {lib}: not a regular file\n" + BAN.format(lib=lib) + "\n"
    try:
        test_policy.configure(command_info_add=["noexec=true"])
        stage.write_conf(f"Path noexec {lib}\n" + test_policy.conf_line())
        proc = run_as(user, [stage.kelo, str(probe)])
    finally:
        tmp.unlink(missing_ok=True)
    assert proc.returncode == 1
    assert proc.stdout == ""
    assert proc.stderr == expected
    return f"status 1, nothing ran: {expected.strip().splitlines()[0]}"


CASES = [
    *[Case(f"ban/{case}", f"a banned command {what}",
           "it runs, and every way it has of starting another program fails in the kernel",
           ban_holds, case=case)
      for case, what in [("static", "that is linked statically"),
                         ("set-user-id", "that is set-user-id root, run as another user"),
                         ("set-group-id", "that is set-group-id, run as another user"),
                         ("capabilities", "with file capabilities, run as another user"),
                         ("inert-library", "whose ban library replaces nothing")]],
    *[Case(f"ban/by-descriptor-{case}", f"a banned command {what}, started by the "
           "descriptor the keloers policy matched, tries every exec, its own descriptor's too",
           "it runs, and every way it has of starting another program fails in the kernel",
           ban_by_descriptor, case=case)
      for case, what in [("dynamic", "linked dynamically"), ("static", "linked statically")]],
    *[Case(f"ban/library-{case}", f"the ban library is {what}",
           "the command is refused with the reason; nothing runs", untrusted_library, case=case)
      for case, what in [("missing", "missing"), ("relative", "a relative path"),
                         ("user-owned", "owned by the caller"),
                         ("group-writable", "writable by its group"),
                         ("in-a-world-writable-directory", "in /tmp"),
                         ("not-a-file", "a directory")]],
]

test_ban = table(CASES)
