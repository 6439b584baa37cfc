"""The keloers policy plugin in the stage: its policy file and kelo.conf.

kelo finds keloers.so with no kelo.conf at all; to see what the policy
hands kelo, the recording I/O plugin is loaded after it (its open records
the command information).
"""

from __future__ import annotations

import os
from pathlib import Path

# What a caller sets to steer a privileged command: the loader, the C
# library's locale and conversion paths, shells, interpreters and tools.
HOSTILE_ENV = {
    "BASH_ENV": "/tmp/evil", "ENV": "/tmp/evil", "IFS": "/", "BASH_FUNC_ls%%": "() { id; }",
    "PERL5LIB": "/tmp", "PERL5OPT": "-Mevil", "PYTHONPATH": "/tmp", "PYTHONSTARTUP": "/tmp/x",
    "RUBYOPT": "-revil", "NODE_OPTIONS": "--require /tmp/x", "LESSOPEN": "|/tmp/x %s",
    "GIT_SSH_COMMAND": "/tmp/x", "TMPDIR": "/tmp/x", "SHELLOPTS": "xtrace", "PS4": "$(id)",
    "JAVA_TOOL_OPTIONS": "-javaagent:/tmp/x", "BAD-NAME": "1", "FUNC": "() { id; }",
    "LD_PRELOAD": "/tmp/x.so", "LD_AUDIT": "/tmp/x.so", "GCONV_PATH": "/tmp",
    "GLIBC_TUNABLES": "glibc.malloc.check=3", "LD_LIBRARY_PATH": "/tmp", "LOCPATH": "/tmp",
    "NLSPATH": "/tmp/%N", "LANGUAGE": "../../../tmp/x",
}


class Keloers:
    """The fixture object `keloers`."""

    def __init__(self, stage, test_io):
        self.stage = stage
        self.test_io = test_io

    def write(self, text: str, mode: int = 0o440, path: Path | None = None) -> Path:
        """Write the policy file (root:root, MODE); it is put back at teardown."""
        return self.stage.write_file(path or self.stage.keloers_path, text, mode)

    def record(self) -> None:
        """kelo.conf loading keloers_policy, then the recording I/O plugin."""
        self.stage.write_conf("Plugin keloers_policy keloers.so\n" + self.test_io.conf_line())
        self.test_io.configure()

    def alone(self) -> None:
        """No kelo.conf: kelo loads its default list from keloers.so."""
        self.stage.remove_conf()

    def command_info(self) -> dict[str, str]:
        """What check_policy handed kelo, as seen by the I/O plugin's open."""
        return self.test_io.last("test_io", "open").vector_dict("command_info")

    def opened(self) -> bool:
        return any(r.entry == "open" for r in self.test_io.records("test_io"))


def shared_file(directory: Path, name: str, text: str, mode: int = 0o755) -> Path:
    """A root-owned file in a shared directory (a program or a data file)."""
    path = Path(directory) / name
    path.write_text(text)
    os.chown(path, 0, 0)
    os.chmod(path, mode)
    return path
