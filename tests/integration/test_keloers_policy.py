"""The keloers policy plugin deciding real requests: the installed set-user-id
kelo run by real test users against a policy file, one row per request,
with the command information kelo was handed (seen by the recording I/O
plugin) or the refusal the caller saw.
"""

from __future__ import annotations

import shutil
import socket
import tempfile
from dataclasses import dataclass, field
from pathlib import Path

import pexpect
import pytest

from kelotest.keloers import shared_file

HOST = socket.gethostname()


@pytest.fixture
def site(users):
    ops = users.group()
    return {
        "ops": ops,
        "alice": users.create(groups=[ops]),
        "bob": users.create(),
        "carol": users.create(),
        "svc": users.create(),
    }


SITE_POLICY = """\
# A small site policy.
Defaults env_reset
Defaults:{alice} !lecture
Defaults>{svc} umask=077
Host_Alias HERE = {host}
{alice} HERE = (root) NOPASSWD: /usr/bin/id, !/usr/bin/whoami, PASSWD: /usr/bin/uptime
{alice} HERE = ({svc}) NOPASSWD: /usr/bin/id, NOEXEC: /usr/bin/env, LOG_OUTPUT: /usr/bin/true
{alice} HERE = (ALL : {ops}) NOPASSWD: /usr/bin/groups
{bob} otherhost = NOPASSWD: ALL
%{ops} HERE = (#{svc_uid}) NOPASSWD: /bin/echo
"""


@dataclass
class Row:
    what: str
    caller: str
    args: list[str]
    status: int = 0
    info: dict[str, str] = field(default_factory=dict)  # entries that must be there
    absent: tuple[str, ...] = ()                          # keys that must not
    stderr: str = ""                                      # text the caller must see


def rows(s, iologdir) -> list[Row]:
    svc, ops, alice = s["svc"], s["ops"], s["alice"]
    return [
        Row("NOPASSWD command as root", "alice", ["id"],
            info={"command": "/usr/bin/id", "runas_uid": "0", "runas_gid": "0",
                  "closefrom": "3", "umask": "022"},
            absent=("use_pty", "noexec", "log_output", "iolog_dir")),
        Row("negated entry refuses", "alice", ["whoami"], 1,
            stderr=f"Sorry, user {alice.name} is not allowed to execute '/usr/bin/whoami' as "
                   f"root on {HOST}."),
        Row("a password would be needed", "alice", ["uptime"], 1,
            stderr="a password is required"),
        Row("run-as user and a run-as-bound Defaults", "alice", ["-u", svc.name, "id"],
            info={"runas_uid": str(svc.uid), "runas_gid": str(svc.gid), "umask": "077"}),
        Row("NOEXEC tag", "alice", ["-u", svc.name, "env"], info={"noexec": "true"}),
        Row("LOG_OUTPUT tag asks the I/O plugin and a pty", "alice", ["-u", svc.name, "true"],
            info={"log_output": "true", "iolog_dir": str(iologdir), "iolog_file": "%{seq}",
                  "iolog_compress": "true", "runas_user": svc.name, "use_pty": "true"},
            absent=("log_input", "runas_group")),
        Row("group only", "alice", ["-g", ops.name, "groups"],
            info={"runas_uid": str(alice.uid), "runas_gid": str(ops.gid)}),
        Row("user and group", "alice", ["-u", "root", "-g", ops.name, "groups"],
            info={"runas_uid": "0", "runas_gid": str(ops.gid)}),
        Row("a group not in the run-as list", "alice", ["-g", "root", "groups"], 1,
            stderr="Sorry, user"),
        Row("only on another host", "bob", ["id"], 1,
            stderr=f"{s['bob'].name} is not allowed to run kelo on {HOST}."),
        Row("not in the file", "carol", ["id"], 1,
            stderr=f"{s['carol'].name} is not in the keloers file."),
        # "echo" is found as /usr/bin/echo, the same file as the rule's /bin/echo: the
        # command is named by the rule's path.
        Row("group rule with a #uid target", "alice", ["-u", f"#{svc.uid}", "echo", "hi"],
            info={"command": "/bin/echo", "runas_uid": str(svc.uid)}),
        Row("unknown run-as user", "alice", ["-u", "ktnosuchuser", "id"], 1,
            stderr="unknown user: ktnosuchuser"),
        Row("unknown run-as group", "alice", ["-g", "ktnosuchgroup", "groups"], 1,
            stderr="unknown group: ktnosuchgroup"),
        Row("command not found", "alice", ["ktnosuchcommand"], 1,
            stderr="ktnosuchcommand: command not found"),
    ]


def test_site_policy_table(stage, keloers, run_as, site):
    s = site
    keloers.write(SITE_POLICY.format(host=HOST, svc_uid=s["svc"].uid,
                                     **{k: v.name for k, v in s.items()}))
    keloers.record()
    failures = []
    for row in rows(s, stage.iologdir):
        keloers.test_io.configure()
        r = run_as(s[row.caller], [stage.kelo, "-n", *row.args])
        problems = []
        if r.returncode != row.status:
            problems.append(f"status {r.returncode}, expected {row.status}")
        if row.stderr and row.stderr not in r.stderr:
            problems.append(f"stderr lacks {row.stderr!r}")
        if row.status == 0 and (row.info or row.absent):
            info = keloers.command_info()
            problems += [f"{k}={info.get(k)!r}, expected {v!r}" for k, v in row.info.items()
                         if info.get(k) != v]
            problems += [f"{k} present" for k in row.absent if k in info]
        if row.status != 0 and keloers.opened():
            problems.append("an I/O plugin was opened for a refused command")
        if problems:
            failures.append(f"{row.what}: {'; '.join(problems)}\n  stderr: {r.stderr!r}")
    assert not failures, "\n".join(failures)


def test_default_plugin_list_needs_no_conf(stage, keloers, run_as, user):
    keloers.write(f"{user.name} ALL = (root) NOPASSWD: /usr/bin/id\n")
    keloers.alone()
    r = run_as(user, [stage.kelo, "-n", "id", "-u"])
    assert (r.returncode, r.stdout.strip()) == (0, "0"), r.stderr
    v = run_as(user, [stage.kelo, "-V"])
    assert "Keloers policy plugin version" in v.stdout
    assert "grammar version" not in v.stdout  # only root is told


@pytest.mark.parametrize("defaults,args,want,absent", [
    ("", ["-C", "5", "true"], None, ()),
    ("closefrom_override", ["-C", "5", "true"], {"closefrom": "5"}, ()),
    ("umask=002", ["true"], {"umask": "022"}, ()),
    ("umask=002, umask_override", ["true"], {"umask": "02"}, ()),
    ("umask=0777", ["true"], {}, ("umask",)),
    ("preserve_groups", ["true"], {"preserve_groups": "true"}, ("runas_groups",)),
    ("stay_setuid", ["true"], {"runas_euid": "0"}, ()),
    ("use_pty, utmp_runas", ["true"], {"use_pty": "true", "set_utmp": "true",
                                        "utmp_user": "root"}, ()),
    ("use_pty, !set_utmp", ["true"], {"use_pty": "true"}, ("set_utmp",)),
    ("noexec, noexec_file={lib}", ["true"],
     {"noexec": "true", "noexec_file": "{lib}"}, ()),
    ("log_input, iolog_dir=/srv/kt-io, !compress_io", ["-g", "root", "true"],
     {"log_input": "true", "iolog_dir": "/srv/kt-io", "iolog_compress": "false",
      "runas_group": "root", "runas_user": "{user}"}, ("log_output",)),
], ids=["closefrom refused", "closefrom_override", "umask adds to the caller's",
        "umask_override", "umask 0777 keeps the caller's", "preserve_groups", "stay_setuid",
        "use_pty with utmp_runas", "no utmp", "noexec_file", "log_input"])
def test_options_in_command_info(stage, keloers, run_as, user, defaults, args, want, absent):
    # The ban library must be one kelo trusts, or it refuses the command.
    lib = str(stage.prefix / "libexec" / "kelo_noexec.so")
    defaults = defaults.replace("{lib}", lib)
    text = f"Defaults {defaults}\n" if defaults else ""
    keloers.write(text + f"{user.name} ALL = (ALL : ALL) NOPASSWD: ALL\n")
    keloers.record()
    r = run_as(user, [stage.kelo, "-n", *args])
    if want is None:
        assert r.returncode == 1
        assert "you are not permitted to use the -C option" in r.stderr
        return
    assert r.returncode == 0, r.stderr
    info = keloers.command_info()
    for key, value in want.items():
        assert info.get(key) == value.replace("{user}", user.name).replace("{lib}", lib), (key, info)
    if "runas_uid" not in want and "stay_setuid" in defaults:
        assert info["runas_uid"] == str(user.uid)
    for key in absent:
        assert key not in info, info


@pytest.mark.parametrize("defaults,stderr,as_root", [
    ("requiretty", "you must have a tty", False),
    ("!root_kelo", "does not let root run", True),
    ("role=sysadm_r", "\"role\", which this system cannot apply", False),
    ("type=sysadm_t", "\"type\", which this system cannot apply", False),
    ("use_loginclass", "\"use_loginclass\", which this system cannot apply", False),
    ("group_plugin=/usr/lib/kt.so", "\"group_plugin\", which this system cannot apply", False),
], ids=["requiretty", "root_kelo", "role", "type", "use_loginclass", "group_plugin"])
def test_refusing_options(stage, keloers, run_as, user, defaults, stderr, as_root):
    keloers.write(f"Defaults {defaults}\nALL ALL = (ALL) NOPASSWD: ALL\n")
    keloers.record()
    r = run_as(None if as_root else user, [stage.kelo, "-n", "true"])
    assert r.returncode == 1
    assert stderr in r.stderr
    assert not keloers.opened()


def test_secure_path_and_ignore_dot(stage, keloers, run_as, user, shared_tmp):
    bindir = shared_tmp / "sbin"
    bindir.mkdir()
    bindir.chmod(0o755)
    shared_file(bindir, "ktsecure", "#!/bin/sh\necho secure\n")
    shared_file(shared_tmp, "ktdot", "#!/bin/sh\necho dot\n")
    keloers.write(f"Defaults secure_path={bindir}:/usr/bin:/bin\n"
                  f"Defaults ignore_dot\n"
                  f"{user.name} ALL = (root) NOPASSWD: {bindir}/ktsecure, /usr/bin/env, "
                  f"{shared_tmp}/ktdot\n")
    keloers.alone()
    r = run_as(user, [stage.kelo, "-n", "ktsecure"], env={"PATH": "/usr/bin:/bin"})
    assert (r.returncode, r.stdout) == (0, "secure\n"), r.stderr
    r = run_as(user, [stage.kelo, "-n", "env"])
    assert f"PATH={bindir}:/usr/bin:/bin\n" in r.stdout

    # A member of exempt_group is held to neither: his own PATH finds the command and reaches it.
    keloers.write(f"Defaults secure_path={bindir}:/usr/bin:/bin, exempt_group={user.name}\n"
                  f"{user.name} ALL = (root) NOPASSWD: {bindir}/ktsecure, /usr/bin/env\n")
    r = run_as(user, [stage.kelo, "-n", "env"], env={"PATH": "/usr/bin:/bin"})
    assert "PATH=/usr/bin:/bin\n" in r.stdout, r.stderr
    r = run_as(user, [stage.kelo, "-n", "ktsecure"], env={"PATH": "/usr/bin:/bin"})
    assert r.returncode == 1 and "command not found" in r.stderr, r.stderr

    # Only "." has it: refused, and said so.
    keloers.write(f"Defaults ignore_dot\n{user.name} ALL = (root) NOPASSWD: {shared_tmp}/ktdot\n")
    r = run_as(user, [stage.kelo, "-n", "ktdot"], env={"PATH": ".:/usr/bin"}, cwd=shared_tmp)
    assert r.returncode == 1
    assert "ignoring `ktdot' found in '.'" in r.stderr
    # Without ignore_dot "." is searched last, and the rule names the file.
    keloers.write(f"{user.name} ALL = (root) NOPASSWD: {shared_tmp}/ktdot\n")
    r = run_as(user, [stage.kelo, "-n", "ktdot"], env={"PATH": ".:/usr/bin"}, cwd=shared_tmp)
    assert (r.returncode, r.stdout) == (0, "dot\n"), r.stderr


def test_path_info_off_answers_missing_like_forbidden(stage, keloers, run_as, user):
    keloers.write(f"Defaults !path_info\n{user.name} ALL = (root) NOPASSWD: /usr/bin/id\n")
    keloers.alone()
    missing = run_as(user, [stage.kelo, "-n", "ktnosuchcommand"])
    forbidden = run_as(user, [stage.kelo, "-n", "/usr/bin/whoami"])
    assert missing.returncode == forbidden.returncode == 1
    assert "command not found" not in missing.stderr
    assert missing.stderr.startswith("Sorry, user") and forbidden.stderr.startswith("Sorry, user")


def test_login_shell_and_shell(stage, keloers, run_as, users):
    caller, target = users.create(), users.create(shell="/bin/sh")
    keloers.write(f"{caller.name} ALL = ({target.name}) NOPASSWD: /bin/sh, /bin/bash\n")
    keloers.record()
    r = run_as(caller, [stage.kelo, "-n", "-i", "-u", target.name, "true"])
    assert r.returncode == 0, r.stderr
    info = keloers.command_info()
    assert (info["command"], info["cwd"]) == ("/bin/sh", str(target.home))
    r = run_as(caller, [stage.kelo, "-n", "-i", "-u", target.name, "env"])
    env = dict(line.split("=", 1) for line in r.stdout.splitlines() if "=" in line)
    assert (env["HOME"], env["USER"], env["LOGNAME"], env["SHELL"]) == \
        (str(target.home), target.name, target.name, "/bin/sh")

    # kelo alone starts a shell only with shell_noargs.
    r = run_as(caller, [stage.kelo, "-n", "-u", target.name])
    assert r.returncode == 1 and "usage:" in r.stderr
    keloers.write(f"Defaults shell_noargs\n"
                  f"{caller.name} ALL = ({target.name}) NOPASSWD: /bin/sh, /bin/bash\n")
    keloers.test_io.configure()
    r = run_as(caller, [stage.kelo, "-n", "-u", target.name])
    assert r.returncode == 0, r.stderr
    assert keloers.command_info()["command"] == caller.shell


def test_edit_mode(stage, keloers, run_as, user):
    # Edit mode refuses a file below a directory the caller may write (/tmp).
    editdir = Path(tempfile.mkdtemp(prefix="kt-edit-", dir=stage.localstatedir))
    editdir.chmod(0o755)
    try:
        edit_mode(stage, keloers, run_as, user, editdir)
    finally:
        shutil.rmtree(editdir)


def edit_mode(stage, keloers, run_as, user, editdir):
    notes = shared_file(editdir, "notes.txt", "hello\n", 0o644)
    keloers.write(f"{user.name} ALL = (root) NOPASSWD: keloedit {editdir}/*.txt\n")
    keloers.record()
    r = run_as(user, [stage.kelo, "-n", "-e", str(notes)], env={"VISUAL": "/bin/true"})
    assert r.returncode == 0, r.stderr
    info = keloers.command_info()
    assert (info["command"], info["keloedit"]) == ("/bin/true", "true")
    r = run_as(user, [stage.kelo, "-n", "-e", str(notes)],
               env={"VISUAL": "/bin/true -- /etc/shadow"})
    assert r.returncode == 1
    assert 'may not contain "--"' in r.stderr
    r = run_as(user, [stage.kelo, "-n", "-e", "/etc/hosts"], env={"VISUAL": "/bin/true"})
    assert r.returncode == 1 and "Sorry, user" in r.stderr

    # Without VISUAL and EDITOR: the first editor of the policy's list that exists.
    rule = f"{user.name} ALL = (root) NOPASSWD: keloedit {editdir}/*.txt\n"
    keloers.write(f'Defaults editor="/nonexistent/editor:/bin/true:/bin/false"\n' + rule)
    keloers.record()
    r = run_as(user, [stage.kelo, "-n", "-e", str(notes)])
    assert r.returncode == 0, r.stderr
    assert keloers.command_info()["command"] == "/bin/true"
    keloers.write(f'Defaults editor="/nonexistent/editor:/nonexistent/other"\n' + rule)
    keloers.record()
    r = run_as(user, [stage.kelo, "-n", "-e", str(notes)])
    assert r.returncode == 1
    assert 'unable to find the editor "/nonexistent/editor:/nonexistent/other"' in r.stderr


def test_fatal_error_in_the_plugin_is_a_refusal(stage, keloers, run_as, user):
    """An over-long command name is fatal inside the language library: kelo still ends cleanly."""
    keloers.write(f"{user.name} ALL = (root) NOPASSWD: ALL\n")
    keloers.alone()
    r = run_as(user, [stage.kelo, "-n", "k" * 2000])
    assert r.returncode == 1
    assert "File name too long" in r.stderr
    assert "Segmentation" not in r.stderr and r.returncode > 0


def test_over_long_and_odd_arguments(stage, keloers, run_as, user):
    keloers.write(f"{user.name} ALL = (root) NOPASSWD: /bin/echo\n")
    keloers.alone()
    long_arg = "x" * 100_000
    r = run_as(user, [stage.kelo, "-n", "/bin/echo", long_arg])
    assert (r.returncode, r.stdout) == (0, long_arg + "\n")
    r = run_as(user, [stage.kelo, "-n", "/bin/echo", "\udcff\udcfe", "a\nb"])
    assert r.returncode == 0 and r.stdout == "\udcff\udcfe a\nb\n"
    r = run_as(user, [stage.kelo, "-n", "/bin/echo"], env={f"V{i}": "x" for i in range(10_000)})
    assert r.returncode == 0, r.stderr[:500]


def test_run_as_another_user_gets_a_pty_from_a_terminal(stage, keloers, pty_spawn, users):
    caller, target = users.create(), users.create()
    keloers.write(f"{caller.name} ALL = ({target.name}, {caller.name}) NOPASSWD: /bin/true\n")
    keloers.record()
    child = pty_spawn(caller, [stage.kelo, "-n", "-u", target.name, "/bin/true"])
    child.expect(pexpect.EOF)
    assert keloers.command_info().get("use_pty") == "true"
    keloers.test_io.configure()
    child = pty_spawn(caller, [stage.kelo, "-n", "-u", caller.name, "/bin/true"])
    child.expect(pexpect.EOF)
    assert "use_pty" not in keloers.command_info()
