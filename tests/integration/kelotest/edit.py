"""Edit mode as the tests drive it: a script editor that records what it was
given, a caller and a target who owns the files, a directory neither may
write, and a session that runs keloedit through the recording policy.
Test modules import the fixtures they use from here.
"""

from __future__ import annotations

import os
from pathlib import Path

import pytest

# The editor: logs its ids and each argument with the copy's owner and mode,
# runs EDIT_HOOK (a shell command, as the caller, between reading and
# writing back), logs its file-size limits and sets the soft one to
# EDIT_FSIZE if that is given, then does what EDIT_ACTION says to every
# copy, and exits EDIT_STATUS.
EDITOR = r"""#!/bin/sh
log="$EDIT_LOG"
echo "ids $(id -u) $(id -g)" >> "$log"
[ -z "$EDIT_HOOK" ] || sh -c "$EDIT_HOOK"
if [ -n "$EDIT_FSIZE" ]; then
    echo "fsize $(ulimit -S -f) $(ulimit -H -f)" >> "$log"
    ulimit -S -f "$EDIT_FSIZE"
fi
for f in "$@"; do
    echo "arg $f $(stat -c '%u %a' "$f") $(cat "$f" | tr '\n' '|')" >> "$log"
done
case "$EDIT_ACTION" in
append) for f in "$@"; do echo "added by editor" >> "$f"; done ;;
replace) for f in "$@"; do printf 'replaced\n' > "$f"; done ;;
grow) for f in "$@"; do head -c 200000 /dev/zero | tr '\0' x > "$f"; done ;;
fifo) for f in "$@"; do rm -f "$f"; mkfifo "$f"; done ;;
gone) for f in "$@"; do rm -f "$f"; done ;;
esac
exit "${EDIT_STATUS:-0}"
"""


@pytest.fixture
def editor(shared_tmp) -> Path:
    path = shared_tmp / "editor.sh"
    path.write_text(EDITOR)
    os.chmod(path, 0o755)
    return path


@pytest.fixture
def people(users):
    """The invoking user and the target who owns the files."""
    return users.create(), users.create()


@pytest.fixture
def files_dir(shared_tmp, people) -> Path:
    """A root-owned directory that neither user may write."""
    d = shared_tmp / "files"
    d.mkdir(mode=0o755)
    os.chmod(d, 0o755)
    return d


def target_file(path: Path, owner, content: str = "original\n", mode: int = 0o600) -> Path:
    path.write_text(content)
    os.chown(path, owner.uid, owner.gid)
    os.chmod(path, mode)
    return path


class Session:
    def __init__(self, stage, run_as, test_policy, editor, caller, target):
        self.stage, self.run_as, self.policy = stage, run_as, test_policy
        self.editor, self.caller, self.target = editor, caller, target
        self.log = caller.home / "editor.log"

    def run(self, *paths, action="append", status=0, argv_out=None, as_kelo_e=False, hook="",
            fsize="", preexec_fn=None):
        # The policy's answer in edit mode: the editor, "--", the files.
        if argv_out is None:
            argv_out = [str(self.editor), "--", *map(str, paths)]
        self.policy.configure(argv_out=argv_out)
        self.stage.write_conf(self.policy.conf_line())
        self.log.unlink(missing_ok=True)
        prog = [self.stage.kelo, "-e"] if as_kelo_e else [self.stage.keloedit]
        env = {"EDIT_LOG": str(self.log), "EDIT_ACTION": action, "EDIT_STATUS": str(status),
               "EDIT_HOOK": hook, "EDIT_FSIZE": fsize}
        return self.run_as(self.caller, [*prog, "-u", self.target.name, *map(str, paths)],
                           env=env, preexec_fn=preexec_fn)

    def editor_log(self) -> list[str]:
        return self.log.read_text().splitlines() if self.log.exists() else []

    def editor_args(self) -> list[list[str]]:
        return [line.split(" ", 4)[1:] for line in self.editor_log() if line.startswith("arg ")]


@pytest.fixture
def session(stage, run_as, test_policy, editor, people):
    caller, target = people
    return Session(stage, run_as, test_policy, editor, caller, target)
