"""Self-tests of the test harness (ctest label "harness"): real users,
programs run as them on pipes, ptys and in tmux, the staged tree, and the
recording test plugins driven through their C tables exactly as kelo would
call them.
"""

from __future__ import annotations

import ctypes
import grp
import os
import pwd
import re
import stat
import subprocess
import warnings
from pathlib import Path
from ctypes import (CFUNCTYPE, POINTER, Structure, c_char_p, c_int, c_uint, c_void_p)

import pexpect
import pytest

from kelotest.policy import CONV_ERROR, CONV_INFO, CONV_PROMPT_SILENT, CONV_PROMPT_VISIBLE
from kelotest.records import escape, parse_line, unescape
from kelotest.users import Users


# --- users -----------------------------------------------------------------

def test_user_is_created_with_groups_and_removed():
    users = Users()
    try:
        g = users.group()
        u = users.create(groups=[g])
        entry = pwd.getpwnam(u.name)
        assert (entry.pw_uid, entry.pw_gid, entry.pw_dir) == (u.uid, u.gid, str(u.home))
        assert u.name in grp.getgrgid(g.gid).gr_mem
        assert u.home.is_dir() and u.home.stat().st_uid == u.uid
        assert u.home.stat().st_mode & stat.S_IXOTH
    finally:
        users.cleanup()
    with pytest.raises(KeyError):
        pwd.getpwnam(u.name)
    with pytest.raises(KeyError):
        grp.getgrnam(g.name)
    assert not u.home.exists()


def test_user_with_a_password_can_authenticate(users):
    u = users.create(password="s3cret pw")
    shadow = {line.split(":")[0]: line.split(":")[1] for line in open("/etc/shadow")}
    assert shadow[u.name].startswith("$")
    with warnings.catch_warnings():  # deprecated, still the simplest check of the hash
        warnings.simplefilter("ignore", DeprecationWarning)
        import crypt
    assert crypt.crypt("s3cret pw", shadow[u.name]) == shadow[u.name]


def test_removal_also_ends_leftover_processes():
    users = Users()
    u = users.create()
    proc = subprocess.Popen(["sleep", "300"], user=u.uid, group=u.gid, extra_groups=[u.gid])
    users.cleanup()
    assert proc.wait(timeout=10) == -9
    with pytest.raises(KeyError):
        pwd.getpwnam(u.name)


# --- run_as ----------------------------------------------------------------

def test_run_as_has_the_users_ids_groups_env_and_cwd(users, run_as):
    g1, g2 = users.group(), users.group()
    u = users.create(groups=[g1, g2])
    r = run_as(u, ["sh", "-c", "id -u; id -g; id -G; id -ru; pwd; env | sort"])
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == lines[3] == str(u.uid)
    assert lines[1] == str(u.gid)
    assert sorted(map(int, lines[2].split())) == sorted([u.gid, g1.gid, g2.gid])
    assert lines[4] == str(u.home)
    env = dict(line.split("=", 1) for line in lines[5:])
    env.pop("PWD", None), env.pop("SHLVL", None), env.pop("_", None)
    assert env == {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": str(u.home), "USER": u.name,
                   "LOGNAME": u.name, "SHELL": "/bin/bash", "LANG": "C"}


def test_run_as_env_input_and_status(users, run_as):
    u = users.create()
    r = run_as(u, ["sh", "-c", 'read line; echo "$FOO:$line"; echo oops >&2; exit 3'],
               input="typed\n", env={"FOO": "bar", "LANG": None})
    assert (r.returncode, r.stdout, r.stderr) == (3, "bar:typed\n", "oops\n")
    r = run_as(u, ["sh", "-c", 'echo "${LANG-unset}"'], env={"LANG": None})
    assert r.stdout == "unset\n"


def test_run_as_cannot_reach_root_files(users, run_as, shared_tmp):
    secret = shared_tmp / "secret"
    secret.write_text("x")
    os.chmod(secret, 0o600)
    r = run_as(users.create(), ["cat", str(secret)])
    assert r.returncode != 0 and "Permission denied" in r.stderr


# --- pty_spawn -------------------------------------------------------------

def test_pty_shows_typed_input_and_belongs_to_the_user(users, pty_spawn):
    u = users.create()
    child = pty_spawn(u, ["sh", "-c", 'tty; stat -c "%U %a" "$(tty)"; read x; echo "got:$x"'])
    child.expect(r"(/dev/pts/\d+)\r\n")
    assert child.readline().strip() == f"{u.name} 620"
    child.sendline("hello there")
    child.expect_exact("hello there\r\n")  # the terminal's echo
    child.expect_exact("got:hello there")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0


def test_pty_size_and_silent_read(users, pty_spawn):
    u = users.create()
    child = pty_spawn(u, ["bash", "-c", 'stty size; read -s -p "pw: " x; echo; echo "len=${#x}"'],
                      dimensions=(30, 100))
    child.expect_exact("30 100")
    child.expect_exact("pw: ")
    child.sendline("secret")
    child.expect_exact("len=6")
    assert "secret" not in child.before


# --- tmux ------------------------------------------------------------------

def test_tmux_captures_the_screen_of_the_users_shell(users, tmux):
    u = users.create()
    t = tmux(u, ["bash", "--norc", "--noprofile"], width=100, height=30)
    t.type_line("PS1='$ '; id -un; echo $((6 * 7)); stty size")
    screen = t.wait_for("30 100")
    assert u.name in screen.splitlines()
    assert "42" in screen.splitlines()
    t.resize(90, 20)
    t.type_line("clear; stty size")
    t.wait_for(re.compile(r"^20 90$", re.M))
    t.type_line("exit 4")
    assert t.exit_status() == 4


def test_tmux_keys_reach_the_program(users, tmux):
    u = users.create()
    t = tmux(u, "cat -v")
    t.send_keys("C-a", "x", "Enter")
    t.wait_for("^Ax")
    t.send_keys("C-c")
    assert t.exit_status() == -2  # SIGINT from the terminal


# --- stage -----------------------------------------------------------------

def test_staged_kelo_is_setuid_root_and_reachable(stage, users, run_as):
    st = stage.kelo.stat()
    assert st.st_uid == 0 and st.st_mode & stat.S_ISUID
    r = run_as(users.create(), ["test", "-x", str(stage.kelo)])
    assert r.returncode == 0
    for f in ("/var/run/utmp", "/var/log/wtmp"):
        s = os.stat(f)
        assert s.st_uid == 0 and s.st_gid == grp.getgrnam("utmp").gr_gid


def test_write_conf_is_root_owned_and_restored(stage_paths):
    from kelotest.stage import Stage
    before = stage_paths.conf_path.read_bytes() if stage_paths.conf_path.exists() else None
    s = Stage(stage_paths)
    s.write_conf("Plugin a b.so\n")
    st = stage_paths.conf_path.stat()
    assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (0, 0, 0o644)
    assert stage_paths.conf_path.read_text() == "Plugin a b.so\n"
    s.restore()
    after = stage_paths.conf_path.read_bytes() if stage_paths.conf_path.exists() else None
    assert after == before


def test_install_plugin_is_root_owned_0644(stage, test_policy):
    st = test_policy.path.stat()
    assert test_policy.path.parent == stage.libexecdir
    assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (0, 0, 0o644)


# --- a stage of the run's own ----------------------------------------------

def outside(path) -> Path:
    """PATH as the process that started this run sees it (ctest, a shell)."""
    return Path(f"/proc/{os.getppid()}/root") / Path(path).relative_to("/")


def mounted(path) -> bool:
    """Whether something is mounted at PATH in this run's namespace."""
    points = [line.split()[4] for line in open("/proc/self/mountinfo")]
    return str(path) in points


def test_what_a_run_writes_into_the_stage_stays_in_its_namespace(stage):
    assert mounted(stage.prefix) and mounted(stage.localstatedir)
    stage.write_conf("Plugin a b.so\n")
    stage.write_file(stage.vardir / "mark", "x")
    assert not outside(stage.vardir / "mark").exists()
    seen = outside(stage.conf_path)
    assert not seen.exists() or seen.read_text() != "Plugin a b.so\n"


def test_syslog_listens_where_only_the_run_sees_it(syslogd):
    ours = os.stat("/dev/log")
    assert stat.S_ISSOCK(ours.st_mode)
    machine = outside("/dev/log")
    assert not machine.exists() or not os.path.samestat(os.stat(machine), ours)
    marker = "kelo-harness-" + os.urandom(4).hex()
    import syslog
    syslog.openlog("kelo-harness", 0, syslog.LOG_AUTH)
    syslog.syslog(syslog.LOG_NOTICE, marker)
    syslog.closelog()
    [line] = syslogd.wait_for(marker)
    assert line.startswith("auth.notice ")


def test_pam_unix_keeps_no_fail_delay_in_the_runs_own_pam_d(stage):
    unix_auth = re.compile(r"^\s*auth\s.*\bpam_unix\.so\b.*$", re.M)
    lines = unix_auth.findall(Path("/etc/pam.d/common-auth").read_text())
    assert lines and all("nodelay" in line.split() for line in lines)
    assert mounted("/etc/pam.d")
    assert stage.pam_file.exists()


LOCKED_ETC = """
set -e
mount -t tmpfs tmpfs "$1"
mkdir "$1/up" "$1/work" "$1/etc"
mount -t overlay overlay -o lowerdir=/etc,upperdir="$1/up",workdir="$1/work" "$1/etc"
echo "left behind" > "$1/etc/passwd.lock"
echo "left behind" > "$1/etc/group.lock"
mount --bind "$1/etc" /etc
shift
exec "$@"
"""


def with_stale_account_lock(argv, tmp_path, timeout):
    """ARGV where /etc/passwd.lock is left behind: in a mount namespace of its own
    whose /etc is an overlay, so that the machine's /etc is never touched."""
    return subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                           LOCKED_ETC, "sh", str(tmp_path), *map(str, argv)],
                          capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL)


def test_a_stale_account_lock_fails_the_users_fixture(tmp_path):
    code = ("import kelotest.users as u; u.LOCK_WAIT = 1\n"
            "try:\n    u.Users().create()\nexcept RuntimeError as e:\n"
            "    print(e); raise SystemExit(3)\n")
    r = with_stale_account_lock(["/usr/bin/python3", "-c", code], tmp_path, timeout=60)
    assert r.returncode == 3, r.stderr
    assert "stayed locked" in r.stdout
    # The machine's /etc never saw that lock (another test's useradd may hold its own).
    try:
        assert Path("/etc/passwd.lock").read_text() != "left behind\n"
    except FileNotFoundError:
        pass


def test_a_stale_account_lock_fails_a_unit_test_suite_instead_of_skipping_it(stage,
                                                                           tmp_path):
    unit = stage.build_dir / "tests" / "unit" / "details" / "details_unit"
    r = with_stale_account_lock([unit, "--gtest_filter=ExecSetup.SeparateRealAndEffectiveIds"],
                                tmp_path, timeout=120)
    assert r.returncode != 0, r.stdout
    assert "[  SKIPPED ]" not in r.stdout
    assert "the set-up of its suite failed" in r.stdout


# --- the log format ----------------------------------------------------------

@pytest.mark.parametrize("text", ["plain", "tab\there", "new\nline", "back\\slash",
                                  "\x01\x7f", "é", "a=b=c", ""])
def test_escape_round_trip(text):
    assert unescape(escape(text)) == text
    assert "\t" not in escape(text) and "\n" not in escape(text)


def test_parse_line_vectors_and_nulls():
    r = parse_line("conv\tpid=1\tv#=3\tv=a=b\tv!\tv=x\\ty\tn#!\ts!\tz=")
    assert r.entry == "conv"
    assert r["v"] == ["a=b", None, "x\ty"]
    assert r["n"] is None and r["s"] is None and r["z"] == ""


# --- the recording plugins, called through their tables ----------------------

CONV_T = CFUNCTYPE(c_int, c_int, c_void_p, c_void_p)
# plugin_printf is variadic; the plugins only ever pass one string argument.
PRINTF_T = CFUNCTYPE(c_int, c_int, c_char_p, c_char_p)
VEC = POINTER(c_char_p)


class ConvMessage(Structure):
    _fields_ = [("msg_type", c_int), ("timeout", c_int), ("msg", c_char_p)]


class ConvReply(Structure):
    _fields_ = [("reply", c_void_p)]


class PolicyPlugin(Structure):
    _fields_ = [("type", c_uint), ("version", c_uint),
                ("open", CFUNCTYPE(c_int, c_uint, CONV_T, PRINTF_T, VEC, VEC, VEC)),
                ("close", CFUNCTYPE(None, c_int, c_int)),
                ("show_version", CFUNCTYPE(c_int, c_int)),
                ("check_policy", CFUNCTYPE(c_int, c_int, VEC, VEC, POINTER(VEC), POINTER(VEC),
                                           POINTER(VEC))),
                ("list", c_void_p), ("validate", c_void_p), ("invalidate", c_void_p),
                ("init_session", c_void_p)]


LOG_T = CFUNCTYPE(c_int, c_char_p, c_uint)


class IoPlugin(Structure):
    _fields_ = [("type", c_uint), ("version", c_uint),
                ("open", CFUNCTYPE(c_int, c_uint, CONV_T, PRINTF_T, VEC, VEC, VEC, c_int, VEC, VEC)),
                ("close", CFUNCTYPE(None, c_int, c_int)),
                ("show_version", CFUNCTYPE(c_int, c_int)),
                ("log_ttyin", LOG_T), ("log_ttyout", LOG_T), ("log_stdin", LOG_T),
                ("log_stdout", LOG_T), ("log_stderr", LOG_T)]


def vec(*items: str):
    arr = (c_char_p * (len(items) + 1))(*[s.encode() for s in items], None)
    return ctypes.cast(arr, VEC), arr


def from_vec(v) -> list[str]:
    out, i = [], 0
    while v[i] is not None:
        out.append(v[i].decode())
        i += 1
    return out


class Services:
    """A stand-in for kelo's conversation and printf, answering prompts in turn."""

    def __init__(self, answers=()):
        self.answers = list(answers)
        self.seen: list[tuple[int, int, str | None]] = []
        self.printed: list[tuple[int, str]] = []
        libc = ctypes.CDLL(None)
        libc.strdup.restype = c_void_p
        libc.strdup.argtypes = [c_char_p]

        def conv(n, msgs, replies):
            m = ctypes.cast(msgs, POINTER(ConvMessage))
            r = ctypes.cast(replies, POINTER(ConvReply))
            for i in range(n):
                text = m[i].msg.decode() if m[i].msg is not None else None
                self.seen.append((m[i].msg_type, m[i].timeout, text))
                if m[i].msg_type & 0xff in (CONV_PROMPT_SILENT, CONV_PROMPT_VISIBLE):
                    r[i].reply = libc.strdup(self.answers.pop(0).encode())
            return 0

        def printf(msg_type, fmt, arg):
            text = fmt.decode().replace("%s", arg.decode() if arg else "", 1)
            self.printed.append((msg_type, text))
            return len(text)

        self.conv = CONV_T(conv)
        self.printf = PRINTF_T(printf)


def test_policy_plugin_records_calls_and_returns_what_it_is_told(test_policy):
    test_policy.configure(
        results={"check_policy": 1, "open": 1},
        command_info_add=["use_pty=true", "timeout=5"],
        user_env_out=["PATH=/bin", "ODD=tab\there"],
        conv={"check_policy": [(CONV_PROMPT_SILENT, 7, "Password: "), (CONV_INFO, 0, None),
                               (CONV_PROMPT_VISIBLE | 0x1000, 0, "Name? ")]},
        printf={"open": [(CONV_ERROR, "warn\n")]})
    lib = ctypes.CDLL(str(test_policy.path))
    table = PolicyPlugin.in_dll(lib, "test_policy")
    assert (table.type, table.version) == (1, 0x10001)
    svc = Services(answers=["hunter2", "bob"])
    settings, _a = vec("runas_user=#0", "progname=kelo")
    info, _b = vec("user=me", "uid=1")
    env, _c = vec("PATH=/usr/bin:/bin", "HOME=/root")
    assert table.open(0x10001, svc.conv, svc.printf, settings, info, env) == 1
    argv, _d = vec("true", "arg with space")
    env_add, _e = vec("FOO=1")
    out_info, out_argv, out_env = VEC(), VEC(), VEC()
    assert table.check_policy(2, argv, env_add, ctypes.byref(out_info), ctypes.byref(out_argv),
                              ctypes.byref(out_env)) == 1
    assert from_vec(out_info) == ["command=/usr/bin/true", "runas_uid=0", "runas_gid=0",
                                  "use_pty=true", "timeout=5"]
    assert from_vec(out_argv) == ["true", "arg with space"]
    assert from_vec(out_env) == ["PATH=/bin", "ODD=tab\there"]
    table.close(3 << 8, 0)

    assert svc.printed == [(CONV_ERROR, "warn\n")]
    assert svc.seen == [(CONV_PROMPT_SILENT, 7, "Password: "), (CONV_INFO, 0, None),
                        (CONV_PROMPT_VISIBLE | 0x1000, 0, "Name? ")]
    assert test_policy.entry_calls() == ["open", "check_policy", "close"]
    opened = test_policy.last("open")
    assert opened.int("version") == 0x10001
    assert opened["settings"] == ["runas_user=#0", "progname=kelo"]
    assert opened.vector_dict("user_env") == {"PATH": "/usr/bin:/bin", "HOME": "/root"}
    checked = test_policy.last("check_policy")
    assert checked.int("argc") == 2 and checked["argv"] == ["true", "arg with space"]
    assert checked["env_add"] == ["FOO=1"]
    conv = test_policy.last("conv")
    assert conv["replies"] == ["hunter2", None, "bob"] and conv.int("result") == 0
    assert test_policy.last("printf").int("result") == 5
    closed = test_policy.last("close")
    assert (closed.int("exit_status"), closed.int("error")) == (768, 0)


def test_policy_plugin_refusal_nulls_and_untrusted_control(test_policy):
    test_policy.configure(results={"check_policy": -2}, null=["argv_out"])
    lib = ctypes.CDLL(str(test_policy.path))
    table = PolicyPlugin.in_dll(lib, "test_policy_minimal")
    assert not (table.list or table.validate or table.invalidate or table.init_session)
    svc = Services()
    e, _k = vec()
    assert table.open(0x10001, svc.conv, svc.printf, e, e, e) == 1
    out = [VEC(), VEC(), VEC()]
    argv, _a = vec("/bin/echo")
    assert table.check_policy(1, argv, e, *map(ctypes.byref, out)) == -2
    assert not out[1] and from_vec(out[0])[0] == "command=/bin/echo"
    assert test_policy.last("check_policy_result")["argv_out"] is None

    # A control file others can write must not steer the plugin.
    os.chmod(test_policy.control, 0o666)
    test_policy.log.unlink()
    assert table.open(0x10001, svc.conv, svc.printf, e, e, e) == 1
    assert not test_policy.log.exists()


def test_io_plugins_record_chunks_and_refuse_the_nth(test_io):
    test_io.configure(refuse={"test_io_b": ("ttyout", 2)}, accept={"test_io": -1})
    lib = ctypes.CDLL(str(test_io.path))
    svc = Services()
    s, _a = vec("progname=kelo")
    ci, _b = vec("command=/bin/cat")
    argv, _c = vec("cat")
    results = {}
    for name in ("test_io", "test_io_b", "test_io_1_5", "test_io_sparse"):
        t = IoPlugin.in_dll(lib, name)
        assert t.open(0x10001, svc.conv, svc.printf, s, s, ci, 1, argv, s) == 1
        results[name] = [t.log_ttyout(b"ab\x00c", 4), t.log_ttyout(b"\xffxyz", 4)]
        if t.log_stdout:
            t.log_stdout(b"out", 3)
        assert t.show_version(1) == 1
        t.close(0, 2)
    sparse = IoPlugin.in_dll(lib, "test_io_sparse")
    assert not sparse.log_ttyin and not sparse.log_stdin and not sparse.log_stderr
    assert IoPlugin.in_dll(lib, "test_io_1_5").version == 0x10005
    assert results["test_io"] == [-1, -1]
    assert results["test_io_b"] == [1, 0]
    assert test_io.chunks("test_io_b", "ttyout") == [b"ab\x00c", b"\xffxyz"]
    assert test_io.stream("test_io", "stdout") == b"out"
    assert test_io.last("test_io", "open")["command_info"] == ["command=/bin/cat"]
    assert test_io.last("test_io_sparse", "close").int("error") == 2
    assert test_io.calls("test_io") == ["open", "log_ttyout", "log_stdout", "show_version",
                                        "close"]
    assert ("test_io_b: test I/O plugin, interface 1.1\n") in [t for _, t in svc.printed]


def test_io_plugin_1_0_open_has_no_command_info(test_io):
    class Io10(Structure):
        _fields_ = [("type", c_uint), ("version", c_uint),
                    ("open", CFUNCTYPE(c_int, c_uint, CONV_T, PRINTF_T, VEC, VEC, c_int, VEC,
                                       VEC))]
    lib = ctypes.CDLL(str(test_io.path))
    t = Io10.in_dll(lib, "test_io_1_0")
    assert t.version == 0x10000
    svc = Services()
    s, _a = vec("a=b")
    argv, _b = vec("x", "y")
    assert t.open(0x10000, svc.conv, svc.printf, s, s, 2, argv, s) == 1
    rec = test_io.last("test_io_1_0", "open")
    assert "command_info" not in rec and rec["argv"] == ["x", "y"] and rec["iface"] == "1.0"


def test_broken_tables_are_what_they_claim(stage):
    lib = ctypes.CDLL(str(stage.test_plugin("broken_plugins")))
    head = lambda name: PolicyPlugin.in_dll(lib, name)  # noqa: E731
    assert head("broken_type").type == 3
    assert head("broken_major").version >> 16 == 2
    assert IoPlugin.in_dll(lib, "broken_io_major").version >> 16 == 0
    assert not head("broken_no_check").check_policy


# --- the harness drives the real front end ------------------------------------

def test_kelo_runs_a_command_through_the_test_policy(stage, users, run_as, test_policy):
    stage.write_conf(test_policy.conf_line())
    u = users.create()
    r = run_as(u, [stage.kelo, "id", "-u"])
    assert (r.returncode, r.stdout) == (0, "0\n"), r.stderr
    assert test_policy.entry_calls() == ["open", "check_policy", "init_session", "close"]
    assert test_policy.last("open").vector_dict("user_info")["user"] == u.name
    assert test_policy.last("close").int("exit_status") == 0
