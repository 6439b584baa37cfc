"""vikelo, the policy-file editor, against bad input.

============================================================================
THE PLACE FOR VIKELO'S CASES. vikelo is not built from this tree yet; when
it is, its bad input goes here, one row each, run as root (vikelo's caller)
and, for -c, as an unprivileged test user:

  - over-long editor names and paths (VISUAL, EDITOR, the policy path);
  - an editor that is missing, not executable, or a directory;
  - an include that points at a directory, a device or a FIFO;
  - a policy file that is a symbolic link;
  - a live file replaced while the editor runs;
  - a full file system while the copy is written;
  - SIGINT, SIGTERM, SIGHUP and SIGKILL at every step of an edit;
  - an unprivileged caller, with and without -c.

Each must give a clear message and leave the live files exactly as they
were (the old or the new content, owner and mode), with no copy left that
could break the next run.
============================================================================

Until then the one row below says in the report which of the two it is.
"""

from __future__ import annotations

import pytest

from table import Case, table


def not_yet(stage):
    if not stage.vikelo.exists():
        pytest.skip(f"vikelo is not part of this build ({stage.vikelo} is not installed)")
    pytest.skip("vikelo is built, but its hostile cases are not written yet: see "
                "tests/hostile/test_vikelo.py")


CASES = [
    Case("vikelo/bad-input", "the bad input listed in tests/hostile/test_vikelo.py",
         "a clear message; the live policy files exactly as they were; no copy left behind",
         not_yet),
]

test_vikelo = table(CASES)
