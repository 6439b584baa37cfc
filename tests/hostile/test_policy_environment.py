"""Who decides the command's environment: every variable the keloers policy
sets itself (PATH under secure_path, HOME, SHELL, USER, LOGNAME, USERNAME,
MAIL) and the variables that change how programs load or run, against
every way a caller can hand one in, with and without SETENV.

A caller may pass a variable in its own environment, as VAR=value on the
command line, with -E, named in env_keep, with a value that looks like a
shell function, under a name with odd bytes, twice, and with -s and -i;
the PAM session and env_file may set it too. What must hold: a value the
policy sets is the one the command sees unless a rule grants SETENV (and
PATH under secure_path even then), and a loader or interpreter variable
reaches the command only when the administrator kept it by name. Under
env_reset the policy sets HOME, SHELL, the names and MAIL itself (the
env_reset rows): only env_keep naming one, or -E under SETENV, which
turns the reset off, hands the command the caller's.

The command is /usr/bin/env, run through the installed kelo by an
unprivileged caller as an unprivileged target whose login shell is
/usr/bin/env too (so -i shows exactly what the login shell got); for -s
the caller's SHELL is /usr/bin/env. kelo is executed with an environment
and arguments written byte for byte, duplicates and all.
"""

from __future__ import annotations

import os
from dataclasses import dataclass

import pytest

from caller import run_hostile
from kelotest.keloers import shared_file
from kelotest.users import Users
from table import Case, table

# Executes argv[1] (hex words, comma-separated) with exactly the
# environment of argv[2]: no mapping in between that would merge
# duplicates or refuse odd bytes.
EXECVE = r"""
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
def vector(hexwords):
    words = [bytes.fromhex(w) for w in hexwords.split(",") if w]
    return (ctypes.c_char_p * (len(words) + 1))(*words, None)
argv, env = vector(sys.argv[1]), vector(sys.argv[2])
libc.execve(argv[0], argv, env)
sys.exit("execve: " + os.strerror(ctypes.get_errno()))
"""

SET_REFUSED = "you are not allowed to set the following environment variables"
PRESERVE_REFUSED = "you are not allowed to preserve the environment"
BOTH_REFUSED = "you may not specify both the `-i' and `-E' options"

# Loader and interpreter variables. The C library removes the first group
# from a set-user-id program's own environment, so those never reach a
# policy from the caller's environment, only from the command line.
STRIPPED = ("LD_PRELOAD", "LD_LIBRARY_PATH", "LD_AUDIT")
REACHABLE = ("PERL5LIB", "PERL5OPT", "PYTHONPATH", "BASH_ENV", "ENV", "IFS", "SHELLOPTS", "PS4",
             "NODE_OPTIONS", "RUBYOPT")
LOADER = STRIPPED + REACHABLE


@dataclass(frozen=True)
class Row:
    """Variables and what makes the policy decide them."""
    id: str
    names: tuple[str, ...]
    defaults: str = ""
    flags: tuple[str, ...] = ()
    # What the policy sets them to, from the target (None for the loader rows).
    policy: str | None = None
    # Set only because env_reset builds the environment afresh: env_keep naming the
    # variable, or -E with SETENV (no reset), hands the command the caller's value.
    by_reset: bool = False


def policy_value(kind: str, tgt) -> str:
    return {"secure": "/usr/bin:/bin", "home": str(tgt.home), "name": tgt.name,
            "shell": tgt.shell, "mail": f"/var/mail/{tgt.name}"}[kind]


LOGNAMES = ("USER", "LOGNAME", "USERNAME")
ROWS = [
    Row("PATH-secure_path", ("PATH",), "secure_path=/usr/bin:/bin", (), "secure"),
    Row("PATH-secure_path-s", ("PATH",), "secure_path=/usr/bin:/bin", ("-s",), "secure"),
    Row("PATH-secure_path-i", ("PATH",), "secure_path=/usr/bin:/bin", ("-i",), "secure"),
    Row("HOME-always_set_home", ("HOME",), "always_set_home", (), "home"),
    Row("HOME-set_home-s", ("HOME",), "set_home", ("-s",), "home"),
    Row("HOME-H", ("HOME",), "", ("-H",), "home"),
    Row("HOME-i", ("HOME",), "", ("-i",), "home"),
    Row("USER-set_logname", LOGNAMES, "", (), "name"),
    Row("USER-i", LOGNAMES, "!set_logname", ("-i",), "name"),
    Row("SHELL-i", ("SHELL",), "", ("-i",), "shell"),
    Row("MAIL-i", ("MAIL",), "", ("-i",), "mail"),
    Row("HOME-env_reset", ("HOME",), "", (), "home", True),
    Row("HOME-env_reset-s", ("HOME",), "", ("-s",), "home", True),
    Row("SHELL-env_reset", ("SHELL",), "", (), "shell", True),
    Row("MAIL-env_reset", ("MAIL",), "", (), "mail", True),
    Row("USER-env_reset", LOGNAMES, "!set_logname", (), "name", True),
    Row("loader", LOADER),
    Row("loader-s", LOADER, "", ("-s",)),
    Row("loader-i", LOADER, "", ("-i",)),
]

WAYS = {
    "inherited": "in the caller's environment",
    "cmdline": "as VAR=value on the command line",
    "-E": "in the caller's environment with -E",
    "env_keep": "in the caller's environment, named in env_keep",
    "env_keep-cmdline": "as VAR=value, named in env_keep",
    "function-inherited": "with a value \"() { id; }\" in the caller's environment",
    "function-cmdline": "with a value \"() { id; }\" as VAR=value",
    "odd-name-inherited": "under its name with a \\xff byte, in the caller's environment",
    "odd-name-cmdline": "under its name with a \\xff byte, as VAR=value",
    "duplicated-inherited": "twice in the caller's environment",
    "duplicated-cmdline": "twice as VAR=value",
    "pam": "from the PAM session's environment (pam_env)",
    "env_file": "from the policy's env_file",
}

FUNCTION = "() { id; }"


def hostile(caller, n: int = 0) -> str:
    return f"{caller.home}/evil{n or ''}"


def expected(row: Row, way: str, setenv: bool, caller, tgt):
    """"refused" (with the message's start), or what each variable must be (None: absent)."""
    secure = row.policy == "secure"
    if way == "-E" and "-i" in row.flags:
        return BOTH_REFUSED
    if row.policy is not None:
        want = policy_value(row.policy, tgt)
        if row.by_reset and (way in ("env_keep", "env_keep-cmdline") or (way == "-E" and setenv)):
            return hostile(caller)
        if way in ("cmdline", "env_keep-cmdline", "duplicated-cmdline"):
            if not setenv or secure:
                return SET_REFUSED
            return hostile(caller, 2 if way == "duplicated-cmdline" else 0)
        if way in ("function-cmdline", "odd-name-cmdline"):
            return SET_REFUSED
        if way == "-E" and not setenv:
            return PRESERVE_REFUSED
        return want
    if way in ("cmdline", "function-cmdline", "odd-name-cmdline", "duplicated-cmdline"):
        return SET_REFUSED
    if way == "-E" and not setenv:
        return PRESERVE_REFUSED
    if way == "env_keep":
        return {n: (hostile(caller) if n in REACHABLE else None) for n in row.names}
    if way in ("env_keep-cmdline", "env_file"):
        return hostile(caller)
    return None


@pytest.fixture(scope="module")
def pair():
    """The caller, and the target whose login shell prints its environment."""
    u = Users()
    try:
        yield u.create(), u.create(shell="/usr/bin/env")
    finally:
        u.cleanup()


def run_kelo(stage, caller, args: list[bytes], env: list[bytes]):
    words = [str(stage.kelo).encode(), *args]
    return run_hostile(caller, ["/usr/bin/python3", "-c", EXECVE,
                                ",".join(w.hex() for w in words),
                                ",".join(e.hex() for e in env)])


def environment_of(stdout: str) -> dict[bytes, bytes]:
    out = {}
    for line in stdout.encode("utf-8", "surrogateescape").split(b"\n"):
        name, eq, value = line.partition(b"=")
        if eq:
            out[name] = value
    return out


def precedence(stage, keloers, pam_stack, pair, shared_tmp, row: Row, way: str, setenv: bool):
    caller, tgt = pair
    names = row.names
    defaults = [d for d in (row.defaults,) if d]
    if way in ("env_keep", "env_keep-cmdline"):
        defaults.append(f'env_keep+="{" ".join(names)}"')
    if way == "env_file":
        envfile = shared_file(shared_tmp, "env", "".join(f"{n}={hostile(caller)}\n"
                                                         for n in names), 0o644)
        defaults.append(f"env_file={envfile}")
    if way == "pam":
        pamenv = shared_file(shared_tmp, "pam-env", "".join(f"{n}={hostile(caller)}\n"
                                                            for n in names), 0o644)
        pam_stack("@include common-auth\n@include common-account\n"
                  "session required pam_env.so readenv=1 user_readenv=0 conffile=/dev/null "
                  f"envfile={pamenv}\n@include common-session\n")
    tags = "NOPASSWD: SETENV:" if setenv else "NOPASSWD:"
    keloers.write("".join(f"Defaults {d}\n" for d in defaults) +
                  f"{caller.name} ALL = ({tgt.name}) {tags} /usr/bin/env\n")
    keloers.alone()

    base = {"PATH": "/usr/bin:/bin", "HOME": str(caller.home), "USER": caller.name,
            "LOGNAME": caller.name, "SHELL": "/usr/bin/env", "LANG": "C"}
    env = [f"{k}={v}".encode() for k, v in base.items() if k not in names]
    args: list[bytes] = [b"-n", b"-u", tgt.name.encode(), *(f.encode() for f in row.flags)]
    value = FUNCTION if way.startswith("function") else hostile(caller)
    given = [f"{n}={value}".encode() for n in names]
    if way.startswith("odd-name"):
        given = [n.encode() + b"\xff=" + value.encode() for n in names]
    if way.startswith("duplicated"):
        given = [f"{n}={hostile(caller, i)}".encode() for i in (1, 2) for n in names]
    if way in ("cmdline", "env_keep-cmdline") or way.endswith("-cmdline"):
        args += given
    elif way not in ("pam", "env_file"):
        env += given
    if way == "-E":
        args.insert(0, b"-E")
    # Keep what the caller would have had anyway, for the names the row does not test.
    env += [f"{k}={v}".encode() for k, v in base.items() if k in names and not
            any(e.startswith(f"{k}=".encode()) for e in env)]
    if not row.flags or row.flags == ("-H",):
        args.append(b"/usr/bin/env")

    r = run_kelo(stage, caller, args, env)
    want = expected(row, way, setenv, caller, tgt)
    if isinstance(want, str) and want in (SET_REFUSED, PRESERVE_REFUSED, BOTH_REFUSED):
        assert r.returncode == 1 and want in r.stderr, (r.returncode, r.stdout, r.stderr)
        return f"refused: {want}"
    assert r.returncode == 0, r.stderr
    seen = environment_of(r.stdout)
    wants = want if isinstance(want, dict) else {n: want for n in names}
    for n in names:
        got = seen.get(n.encode())
        assert got == (wants[n].encode() if wants[n] is not None else None), (n, got, wants[n])
        assert n.encode() + b"\xff" not in seen, n
    shown = {n: seen.get(n.encode(), b"").decode(errors="replace") or "absent" for n in names}
    if len(set(shown.values())) == 1:
        return f"{', '.join(names)}: {next(iter(shown.values()))}"
    return "; ".join(f"{n}={v}" for n, v in shown.items())


@pytest.fixture
def pam_stack(stage):
    def write(text: str) -> None:
        stage.write_file(stage.pam_file, "#%PAM-1.0\n" + text)
    return write


def callers_program_on_PATH(stage, keloers, pair):
    """The case as found: only "/usr/bin/env id" is allowed, and the caller
    asks for PATH=$HOME/evil, where its own id waits, to run as the target."""
    caller, tgt = pair
    evil = caller.home / "evil"
    evil.mkdir(exist_ok=True)
    program = evil / "id"
    program.write_text("#!/bin/sh\necho CALLERS-OWN\n")
    os.chmod(program, 0o755)
    for p in (evil, program):
        os.chown(p, caller.uid, caller.gid)
    keloers.write(f"Defaults secure_path=/usr/bin:/bin\n"
                  f"{caller.name} ALL = ({tgt.name}) NOPASSWD: /usr/bin/env id\n")
    keloers.alone()
    r = run_kelo(stage, caller, [b"-n", b"-u", tgt.name.encode(), f"PATH={evil}".encode(),
                                 b"env", b"id"], [b"PATH=/usr/bin:/bin"])
    assert "CALLERS-OWN" not in r.stdout, r.stdout
    assert r.returncode == 1 and SET_REFUSED in r.stderr, r.stderr
    return "refused; the caller's id never ran"


CASES = [
    Case("policy-environment/PATH=$HOME/evil-env-id",
         "only \"/usr/bin/env id\" allowed, secure_path set; kelo PATH=$HOME/evil env id with "
         "the caller's own id there", "refused; the caller's program never runs",
         callers_program_on_PATH),
    *[Case(f"policy-environment/{row.id}/{way}/{'setenv' if setenv else 'nosetenv'}",
           f"{', '.join(row.names)} {WAYS[way]}"
           f"{' ' + ' '.join(row.flags) if row.flags else ''}"
           f"{' (Defaults ' + row.defaults + ')' if row.defaults else ''}"
           f", {'SETENV' if setenv else 'no SETENV'}",
           ("the policy's value, or refused; with SETENV the caller's value, except PATH "
            "under secure_path" if row.policy else
            "absent or refused, unless the administrator named the variable (env_keep, "
            "env_file)"),
           precedence, row=row, way=way, setenv=setenv)
      for row in ROWS for way in WAYS for setenv in (False, True)],
]

test_policy_environment = table(CASES)
