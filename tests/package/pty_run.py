"""Runs a command as a user on a new pseudo-terminal, typing a password
whenever one is asked for, as the person at that terminal would.

    pty_run.py USER PASSWORD COMMAND [ARG...]

Prints what the terminal showed (prompts included, with "<typed>" where
the password went) and exits with the command's status. The command runs
through runuser, so the terminal is the controlling terminal of a session
of USER's own, as after a login.
"""

from __future__ import annotations

import sys

import pexpect

PROMPT = r"[Pp]assword[^\r\n]*:"


def main(argv: list[str]) -> int:
    if len(argv) < 4:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    user, password, command = argv[1], argv[2], argv[3:]
    child = pexpect.spawn("runuser", ["-u", user, "--", *command], encoding="utf-8",
                          codec_errors="replace", timeout=60, dimensions=(24, 200),
                          env={"PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "LANG": "C.UTF-8",
                               "TERM": "xterm"})
    shown = []
    typed = 0
    while True:
        i = child.expect([PROMPT, pexpect.EOF])
        shown.append(child.before)
        if i == 1:
            break
        shown.append(child.after + "<typed>")
        typed += 1
        if typed > 3:
            child.terminate(force=True)
            print("".join(shown) + "\npty_run.py: asked for a password again and again",
                  file=sys.stderr)
            return 99
        child.sendline(password)
    child.close()
    print("".join(shown).replace("\r\n", "\n"), end="")
    if child.signalstatus is not None:
        return 128 + child.signalstatus
    return child.exitstatus


if __name__ == "__main__":
    sys.exit(main(sys.argv))
