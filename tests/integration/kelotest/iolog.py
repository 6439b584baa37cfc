"""Steering and reading the recording test I/O plugins (tests/plugins/test_io.c).

Tables in test_io.so: test_io and test_io_b (interface 1.1), test_io_1_0
(1.0: no command_info), test_io_1_5 (minor 5, called like 1.1) and
test_io_sparse (only log_ttyout and log_stdout).
"""

from __future__ import annotations

from collections.abc import Mapping

from .records import Record, read_records, write_control

TABLES = ("test_io", "test_io_b", "test_io_1_0", "test_io_1_5", "test_io_sparse")
STREAMS = ("ttyin", "ttyout", "stdin", "stdout", "stderr")


class TestIo:
    """The fixture object `test_io`: installs test_io.so in the stage."""

    __test__ = False

    def __init__(self, stage):
        self.stage = stage
        self.control = stage.testdir / "test-io.ctl"
        self.log = stage.testdir / "test-io.log"
        self.path = stage.test_plugin("test_io")
        self.configure()

    def conf_line(self, *tables: str) -> str:
        """kelo.conf lines loading TABLES (default: test_io) in that order."""
        return "".join(f"Plugin {t} {self.path.name}\n" for t in (tables or ("test_io",)))

    def configure(self, *, open_result: int | Mapping[str, int] | None = None,
                  show_version_result: int | None = None,
                  refuse: Mapping[str, tuple[str, int]] | tuple[str, int] | None = None,
                  starve: Mapping[str, tuple[str, int]] | tuple[str, int] | None = None,
                  accept: int | Mapping[str, int] | None = None) -> None:
        """Set the answers and truncate the log.

        open_result: what open returns (one value for all tables, or per table).
        refuse: (stream, n) for all tables or {table: (stream, n)}: return 0
            for the n-th chunk (from 1) of that stream.
        starve: (stream, n) like refuse, and the plugin then leaves kelo
            without memory to allocate, so that its next allocation fails.
        accept: the value returned for accepted chunks (default 1; any
            non-zero value, negative included, must count as accepted).
        """
        lines: list[tuple[str, str]] = [("log", str(self.log))]

        def per_table(key: str, value, fmt=str) -> None:
            if value is None:
                return
            if isinstance(value, Mapping):
                for table, v in value.items():
                    lines.append((f"{table}.{key}", fmt(v)))
            else:
                lines.append((key, fmt(value)))

        per_table("result.open", open_result)
        per_table("result.show_version", show_version_result)
        per_table("refuse", refuse, lambda v: f"{v[0]}:{v[1]}")
        per_table("starve", starve, lambda v: f"{v[0]}:{v[1]}")
        per_table("accept", accept)
        write_control(self.control, lines)
        self.log.unlink(missing_ok=True)

    def records(self, plugin: str | None = None) -> list[Record]:
        return [r for r in read_records(self.log) if plugin is None or r.get("plugin") == plugin]

    def calls(self, plugin: str | None = None) -> list[str]:
        """Entry names in call order, log calls collapsed to one per run of a stream."""
        out: list[str] = []
        for r in self.records(plugin):
            if not out or not (r.entry.startswith("log_") and out[-1] == r.entry):
                out.append(r.entry)
        return out

    def chunks(self, plugin: str, stream: str) -> list[bytes]:
        if stream not in STREAMS:
            raise ValueError(stream)
        return [bytes.fromhex(r["data"]) for r in self.records(plugin)
                if r.entry == f"log_{stream}"]

    def stream(self, plugin: str, stream: str) -> bytes:
        """Everything PLUGIN saw on STREAM, concatenated."""
        return b"".join(self.chunks(plugin, stream))

    def last(self, plugin: str, entry: str) -> Record:
        found = [r for r in self.records(plugin) if r.entry == entry]
        if not found:
            raise AssertionError(f"{plugin}: {entry} never called; calls: {self.calls(plugin)}")
        return found[-1]

    def cleanup(self) -> None:
        self.control.unlink(missing_ok=True)
        self.log.unlink(missing_ok=True)
