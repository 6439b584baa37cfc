"""vikelo -c -f on whole policies in the shapes sites write them
(tests/policies): each gets the verdict the policy language gives it, as the
language's own tool reports it, and as the file itself says.
"""

from __future__ import annotations

import re
import shutil
import subprocess
from pathlib import Path

import pytest

from kelotest.vikelo import run_vikelo

CORPUS = Path(__file__).resolve().parents[1] / "policies"
POLICIES = sorted(p.name for p in CORPUS.glob("*.keloers"))


@pytest.fixture(scope="module")
def corpus(tmp_path_factory) -> Path:
    """The corpus copied with its placeholder filled in, so that includes resolve."""
    dest = tmp_path_factory.mktemp("policies")
    for src in CORPUS.rglob("*"):
        target = dest / src.relative_to(CORPUS)
        if src.is_dir():
            target.mkdir(exist_ok=True)
        else:
            target.write_text(src.read_text().replace("@DIR@", str(dest)))
            shutil.copymode(src, target)
    return dest


def language_verdict(stage, path: Path) -> tuple[int, str | None]:
    """What the language makes of PATH: the parse's exit and "file:line" of its first error."""
    tool = stage.build_dir / "tests" / "tools" / "keloers_dump"
    proc = subprocess.run([str(tool), "-n", "-q", str(path)], capture_output=True, text=True)
    m = re.search(r"error at (.*):(-?\d+)$", proc.stdout.strip())
    return proc.returncode, (f"{m.group(1)}:{m.group(2)}" if m else None)


def test_the_corpus_has_both_kinds():
    expects = [(CORPUS / name).read_text().splitlines()[0] for name in POLICIES]
    assert any("expect: ok" in e for e in expects)
    assert any("expect: error" in e for e in expects)


@pytest.mark.parametrize("name", POLICIES)
def test_check_gives_the_languages_verdict(stage, corpus, name):
    path = corpus / name
    expect = path.read_text().splitlines()[0]
    rc, where = language_verdict(stage, path)

    r = run_vikelo(stage.vikelo, ["-c", "-f", str(path)])
    assert r.returncode == rc, r.stderr
    if where is None:
        assert expect == "# expect: ok"
        assert r.out_lines == [f"{path}: parsed OK"], r.stderr
    else:
        assert expect == f"# expect: error at {where}"
        file, line = where.rsplit(":", 1)
        assert r.out_lines == [f"parse error in {file} near line {line}"]
        # Each error names its file and line, as the parser reports them.
        assert any(l.startswith(f"vikelo: >>> {file}: ") and l.endswith(f" near line {line} <<<")
                   for l in r.err_lines), r.stderr
