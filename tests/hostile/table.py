"""Cases of the hostile-caller suite as rows of a table.

Each row names what a hostile caller tries and what must happen, and the
function that tries it. The function asks for fixtures by its parameter
names, like a test; the row's own arguments are passed by keyword. It may
return a short text of what it saw, which goes into the report beside the
outcome:

    CASES = [
        Case("startup/argc-0", "exec kelo with an empty argument vector",
             'runs as "kelo" with the implied shell', empty_argv),
        Case("startup/fd-1-closed", "start kelo with descriptor 1 closed",
             "1 becomes /dev/null; the command runs", closed_fds, closed=(1,)),
    ]
    test_startup = table(CASES)
"""

from __future__ import annotations

import inspect
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import Any

import pytest


@dataclass(frozen=True)
class Case:
    id: str
    tries: str
    must: str
    fn: Callable[..., str | None]
    args: dict[str, Any] = field(default_factory=dict)

    def __init__(self, id: str, tries: str, must: str, fn: Callable[..., str | None],
                 **args: Any):
        object.__setattr__(self, "id", id)
        object.__setattr__(self, "tries", tries)
        object.__setattr__(self, "must", must)
        object.__setattr__(self, "fn", fn)
        object.__setattr__(self, "args", args)


def table(cases: Sequence[Case]):
    """One test over CASES, a row each; the row's fixtures are looked up by name."""
    ids = [c.id for c in cases]
    duplicates = {i for i in ids if ids.count(i) > 1}
    if duplicates:
        raise ValueError(f"case ids used twice: {sorted(duplicates)}")

    @pytest.mark.parametrize("case", cases, ids=ids)
    def run_case(case: Case, request: pytest.FixtureRequest) -> None:
        wanted = [p for p in inspect.signature(case.fn).parameters if p not in case.args]
        fixtures = {name: request.getfixturevalue(name) for name in wanted}
        observed = case.fn(**fixtures, **case.args)
        if observed:
            request.node.user_properties.append(("observed", str(observed)))

    return run_case
