"""scripts/uninstall.sh on a source installation laid out as cmake --install
leaves one: a build folder's cache and install manifest, the installed
files, the keloedit link, and what else lives in the prefix.
"""

from __future__ import annotations

import os
import subprocess
from pathlib import Path

import pytest

SOURCE = Path(os.environ.get("KELO_SOURCE_DIR", Path(__file__).resolve().parents[2]))
SCRIPT = SOURCE / "scripts" / "uninstall.sh"

INSTALLED = ["bin/kelo", "bin/keloreplay", "sbin/vikelo", "libexec/keloers.so",
             "libexec/kelo_noexec.so", "share/locale/de/LC_MESSAGES/kelo.mo",
             "share/man/man8/kelo.8", "share/bash-completion/completions/kelo",
             "share/zsh/vendor-completions/_kelo"]


@pytest.fixture
def installation(tmp_path):
    prefix = tmp_path / "usr" / "local"
    build = tmp_path / "build"
    build.mkdir()
    (build / "CMakeCache.txt").write_text(f"CMAKE_INSTALL_PREFIX:PATH={prefix}\n")
    for rel in INSTALLED:
        (prefix / rel).parent.mkdir(parents=True, exist_ok=True)
        (prefix / rel).write_text(rel)
    (prefix / "bin" / "keloedit").symlink_to("kelo")
    # What the installation did not put there.
    (prefix / "etc").mkdir()
    (prefix / "etc" / "keloers").write_text("root ALL = ALL\n")
    (prefix / "bin" / "other-tool").write_text("x")
    (prefix / "share" / "man" / "man1").mkdir(parents=True)
    outside = tmp_path / "elsewhere"
    outside.write_text("x")
    (build / "install_manifest.txt").write_text(
        "\n".join([*(str(prefix / rel) for rel in INSTALLED), str(outside)]) + "\n")
    return build, prefix, outside


def uninstall(*args):
    return subprocess.run(["bash", str(SCRIPT), *map(str, args)], capture_output=True,
                          text=True, stdin=subprocess.DEVNULL, timeout=60)


@pytest.mark.skipif(os.geteuid() != 0, reason="uninstall.sh runs as root")
def test_removes_what_was_installed_and_keeps_the_rest(installation):
    build, prefix, outside = installation
    r = uninstall(build)
    assert r.returncode == 0, r.stderr
    for rel in [*INSTALLED, "bin/keloedit"]:
        assert not (prefix / rel).exists() and not (prefix / rel).is_symlink(), rel
    assert f"removed: {prefix}/bin/keloedit" in r.stdout
    # Folders the installation made go when empty; the standard ones stay.
    for gone in ("libexec", "share/locale", "share/bash-completion", "share/zsh"):
        assert not (prefix / gone).exists(), gone
    for kept in ("bin", "sbin", "share/man/man8", "share/man/man1", "etc"):
        assert (prefix / kept).is_dir(), kept
    assert (prefix / "etc" / "keloers").exists()
    assert (prefix / "bin" / "other-tool").exists()
    assert outside.exists() and "lies outside" in r.stderr


def test_dry_run_removes_nothing(installation):
    build, prefix, _ = installation
    r = uninstall("-n", build)
    assert r.returncode == 0, r.stderr
    assert f"removed: {prefix}/bin/kelo\n" in r.stdout
    assert all((prefix / rel).exists() for rel in INSTALLED)


def test_a_build_folder_without_a_manifest_is_refused(tmp_path):
    r = uninstall(tmp_path)
    assert r.returncode == 1
    assert "no " in r.stderr and "install_manifest.txt" in r.stderr
