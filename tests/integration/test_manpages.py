"""The manual pages as installed: man finds each one under the prefix's
share/man (keloedit through its link to kelo's page), and the paths the
pages name are the ones this build was configured with."""

from __future__ import annotations

import subprocess

import pytest

PAGES = [("8", "kelo"), ("8", "keloedit"), ("8", "vikelo"), ("8", "keloreplay"),
         ("5", "keloers"), ("5", "kelo.conf")]


def _man(stage, section: str, name: str) -> str:
    proc = subprocess.run(["man", "-M", str(stage.prefix / "share" / "man"), section, name],
                          env={"PATH": "/usr/bin:/bin", "LC_ALL": "C.UTF-8", "MANWIDTH": "200",
                               "MANPAGER": "cat", "PAGER": "cat"},
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


@pytest.mark.parametrize("section,name", PAGES)
def test_man_shows_the_installed_page(stage, section, name):
    text = _man(stage, section, name)
    title = "KELO" if name == "keloedit" else name.upper()
    assert text.startswith(f"{title}({section})")
    assert "\nNAME\n" in text and "\nSEE ALSO\n" in text
    assert str(stage.sysconfdir) in text or str(stage.iologdir) in text


def test_pages_name_the_configured_paths(stage):
    kelo = _man(stage, "8", "kelo")
    for path in (stage.conf_path, stage.keloers_path, stage.libexecdir / "kelo_noexec.so",
                 stage.vardir, stage.iologdir, stage.pam_file):
        assert str(path) in kelo
    assert "@" + "KELO_" not in kelo
