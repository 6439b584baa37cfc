"""Steering and reading the recording test policy plugin (tests/plugins/test_policy.c).

    def test_x(stage, users, run_as, test_policy):
        test_policy.configure(command_info_add=["use_pty=true"],
                              conv={"check_policy": [(CONV_PROMPT_SILENT, 0, "Password: ")]})
        stage.write_conf(test_policy.conf_line())
        run_as(user, [stage.kelo, "id"])
        assert test_policy.calls() == ["open", "conv", "check_policy", ...]
"""

from __future__ import annotations

from collections.abc import Iterable, Mapping, Sequence

from .records import Record, read_records, write_control

# Message kinds and flags of the conversation interface.
CONV_PROMPT_SILENT = 0x0001
CONV_PROMPT_VISIBLE = 0x0002
CONV_ERROR = 0x0003
CONV_INFO = 0x0004
CONV_PROMPT_MASKED = 0x0005
CONV_ALLOW_NO_TTY = 0x1000

ENTRIES = ("open", "show_version", "check_policy", "list", "validate", "invalidate",
           "init_session")

# Tables exported by test_policy.so.
FULL = "test_policy"
MINIMAL = "test_policy_minimal"  # no list, validate, invalidate, init_session
MINOR_1_5 = "test_policy_1_5"    # version 1.5, otherwise the full plugin


class TestPolicy:
    """The fixture object `test_policy`: installs test_policy.so in the stage."""

    __test__ = False  # not a test class, despite the name

    def __init__(self, stage):
        self.stage = stage
        self.control = stage.testdir / "test-policy.ctl"
        self.log = stage.testdir / "test-policy.log"
        self.path = stage.test_plugin("test_policy")
        self.configure()

    def conf_line(self, symbol: str = FULL) -> str:
        """The kelo.conf line loading this plugin under table SYMBOL."""
        return f"Plugin {symbol} {self.path.name}\n"

    def configure(self, *, results: Mapping[str, int] | None = None,
                  command_info: Sequence[str] | None = None,
                  command_info_add: Sequence[str] = (),
                  argv_out: Sequence[str] | None = None,
                  user_env_out: Sequence[str] | None = None,
                  null: Iterable[str] = (),
                  conv: Mapping[str, Sequence[tuple]] | None = None,
                  printf: Mapping[str, Sequence[tuple[int, str]]] | None = None,
                  editor: str | None = None) -> None:
        """Set the plugin's answers and truncate its log.

        results: entry name -> value returned (default 1 for every entry).
        command_info: the whole vector check_policy returns; by default it is
            command= (argv[0] searched in the caller's PATH), runas_uid= and
            runas_gid= of the -u/-g target (root by default), keloedit=true
            in edit mode, plus command_info_add.
        argv_out / user_env_out: the vectors returned (default: the argv as
            received, in edit mode editor -- files; the caller's environment
            plus env_add).
        null: any of "command_info", "argv_out", "user_env_out" to return null.
        conv: entry -> [(msg_type, timeout, text or None), ...], issued as one
            conversation call at that entry; printf: entry -> [(type, text)].
        """
        lines: list[tuple[str, str]] = [("log", str(self.log))]
        for entry, value in (results or {}).items():
            if entry not in ENTRIES:
                raise ValueError(f"unknown entry {entry}")
            lines.append((f"result.{entry}", str(value)))
        for key, values in (("command_info", command_info), ("argv_out", argv_out),
                            ("user_env_out", user_env_out)):
            for v in values or ():
                lines.append((key, v))
        lines += [("command_info_add", v) for v in command_info_add]
        for name in null:
            lines.append((f"null_{name}", "1"))
        for entry, msgs in (conv or {}).items():
            for msg in msgs:
                msg_type, timeout, text = (*msg, None)[:3]
                spec = f"{msg_type:#x}:{timeout}" + ("" if text is None else f":{text}")
                lines.append((f"conv.{entry}", spec))
        for entry, items in (printf or {}).items():
            for msg_type, text in items:
                lines.append((f"printf.{entry}", f"{msg_type:#x}:{text}"))
        if editor is not None:
            lines.append(("editor", editor))
        write_control(self.control, lines)
        self.log.unlink(missing_ok=True)

    def records(self) -> list[Record]:
        return read_records(self.log)

    def calls(self) -> list[str]:
        """Entry names in call order (conv and printf records included)."""
        return [r.entry for r in self.records()]

    def entry_calls(self) -> list[str]:
        """Only the plugin's own entry points, in call order."""
        return [r.entry for r in self.records() if r.entry in ENTRIES or r.entry == "close"]

    def last(self, entry: str) -> Record:
        found = [r for r in self.records() if r.entry == entry]
        if not found:
            raise AssertionError(f"{entry} was never called; calls: {self.calls()}")
        return found[-1]

    def all(self, entry: str) -> list[Record]:
        return [r for r in self.records() if r.entry == entry]

    def cleanup(self) -> None:
        self.control.unlink(missing_ok=True)
        self.log.unlink(missing_ok=True)


def vector_dict(items: Sequence[str] | None) -> dict[str, str]:
    """A key=value vector as a dict."""
    out: dict[str, str] = {}
    for item in items or ():
        key, _, value = item.partition("=")
        out.setdefault(key, value)
    return out
