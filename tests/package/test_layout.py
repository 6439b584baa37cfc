"""The layout switch: one cache variable moves every compiled-in path.

Each case configures the tree in a folder of its own and reads what the
configuration generated: the paths header the programs are compiled with,
the manual pages and completions, the PAM service, and the destination of
every install rule. A configuration is all it takes, so no build is made.
"""

from __future__ import annotations

import os
import re
import subprocess
from pathlib import Path

import pytest

SOURCE = Path(os.environ.get("KELO_SOURCE_DIR", Path(__file__).resolve().parents[2]))
CMAKE = os.environ.get("KELO_CMAKE", "cmake")
GENERATOR = os.environ.get("KELO_CMAKE_GENERATOR", "Ninja")

LAYOUTS = {
    # The source build, the design's own paths.
    "local": {
        "args": [],
        "prefix": "/usr/local",
        "libexec": "/usr/local/libexec",
        "pam": "kelo",
        "header": {
            "_PATH_KELO_CONF": "/usr/local/etc/kelo.conf",
            "_PATH_KELOERS": "/usr/local/etc/keloers",
            "_PATH_KELO_PLUGIN_DIR": "/usr/local/libexec/",
            "_PATH_KELO_NOEXEC": "/usr/local/libexec/kelo_noexec.so",
            "_PATH_KELO_IO_LOGDIR": "/var/log/kelo-io",
            "_PATH_KELO_VARDIR": "/var/lib/kelo",
            "LOCALEDIR": "/usr/local/share/locale",
        },
        "roots": ["/usr/local/", "/etc/pam.d"],
        # The package's files, which a local build must never name.
        "foreign": [r"(?<!/usr/local)/etc/kelo(\.conf|ers)", r"(?<!/local)/usr/libexec",
                    r"(?<!/local)/usr/share/locale"],
    },
    # A distribution package: nothing under /usr/local.
    "package": {
        "args": ["-DKELO_LAYOUT=package"],
        "prefix": "/usr",
        # The plugins in a directory of the package's own, not loose in /usr/libexec.
        "libexec": "/usr/libexec/kelo",
        "pam": "kelo",
        "header": {
            "_PATH_KELO_CONF": "/etc/kelo.conf",
            "_PATH_KELOERS": "/etc/keloers",
            "_PATH_KELO_PLUGIN_DIR": "/usr/libexec/kelo/",
            "_PATH_KELO_NOEXEC": "/usr/libexec/kelo/kelo_noexec.so",
            "_PATH_KELO_IO_LOGDIR": "/var/log/kelo-io",
            "_PATH_KELO_VARDIR": "/var/lib/kelo",
            "LOCALEDIR": "/usr/share/locale",
        },
        "roots": ["/usr/bin", "/usr/sbin", "/usr/libexec/kelo", "/usr/share/", "/etc/pam.d"],
        # A search path in an example may list /usr/local/bin; no file may live there.
        "foreign": [r"/usr/local/(etc|libexec|lib|share)\b"],
    },
}


def configure(build: Path, *args: str) -> subprocess.CompletedProcess:
    return subprocess.run([CMAKE, "-S", str(SOURCE), "-B", str(build), "-G", GENERATOR,
                           "-DKELO_TESTS=OFF", *args],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=240)


def cache(build: Path) -> dict[str, str]:
    out = {}
    for line in (build / "CMakeCache.txt").read_text().splitlines():
        m = re.match(r"([A-Za-z_0-9]+):[A-Z]+=(.*)", line)
        if m:
            out[m[1]] = m[2]
    return out


def header_paths(build: Path) -> dict[str, str]:
    text = (build / "common" / "kelo_config.h").read_text()
    return dict(re.findall(r'^#define (\S+) "([^"]*)"$', text, re.M))


def install_destinations(build: Path) -> set[str]:
    """Every folder an install rule writes to, links included."""
    dests = set()
    for script in build.rglob("cmake_install.cmake"):
        text = script.read_text()
        dests.update(re.findall(r'file\(INSTALL DESTINATION "([^"]+)"', text))
        dests.update(os.path.dirname(p)
                     for p in re.findall(r'CREATE_LINK \S+ "\$ENV\{DESTDIR\}([^"]+)"', text))
    return dests


@pytest.fixture(scope="module", params=sorted(LAYOUTS))
def configured(request, tmp_path_factory):
    layout = LAYOUTS[request.param]
    build = tmp_path_factory.mktemp(f"layout-{request.param}")
    proc = configure(build, *layout["args"])
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return layout, build


def test_the_programs_are_compiled_with_the_layout_paths(configured):
    layout, build = configured
    header = header_paths(build)
    for name, path in layout["header"].items():
        assert header.get(name) == path, name
    assert cache(build)["CMAKE_INSTALL_PREFIX"] == layout["prefix"]
    assert cache(build)["KELO_PAM_SERVICE"] == layout["pam"]


def test_everything_is_installed_inside_the_layout(configured):
    layout, build = configured
    dests = install_destinations(build)
    prefix = layout["prefix"]
    for need in (f"{prefix}/bin", layout["libexec"], "/etc/pam.d", f"{prefix}/share/man/man5",
                 f"{prefix}/share/man/man8", f"{prefix}/share/bash-completion/completions",
                 f"{prefix}/share/zsh/vendor-completions"):
        assert need in dests
    strays = [d for d in dests if not any(d.startswith(root) for root in layout["roots"])]
    assert strays == []


def test_pages_and_completions_name_the_layout_paths(configured):
    layout, build = configured
    header = layout["header"]
    pam_file = f"/etc/pam.d/{layout['pam']}"
    pages = {p.name: p.read_text() for p in (build / "docs" / "man").iterdir()}
    kelo = pages["kelo.8"]
    for path in (header["_PATH_KELO_CONF"], header["_PATH_KELOERS"], header["_PATH_KELO_NOEXEC"],
                 header["_PATH_KELO_VARDIR"], header["_PATH_KELO_IO_LOGDIR"], pam_file):
        assert path in kelo
    assert header["_PATH_KELOERS"] in pages["keloers.5"]
    assert header["_PATH_KELO_PLUGIN_DIR"] in pages["kelo.conf.5"]
    completions = {p.name: p.read_text() for p in (build / "docs" / "completion").iterdir()}
    assert header["_PATH_KELO_IO_LOGDIR"] in completions["keloreplay"]
    assert header["_PATH_KELO_IO_LOGDIR"] in completions["_keloreplay"]
    for name, text in {**pages, **completions}.items():
        assert "@" + "KELO_" not in text, name
        for foreign in layout["foreign"]:
            assert not re.search(foreign, text), (name, re.search(foreign, text))

def test_a_package_is_not_installed_under_another_prefix(tmp_path):
    proc = configure(tmp_path / "b", "-DKELO_LAYOUT=package", "-DCMAKE_INSTALL_PREFIX=/usr/local")
    assert proc.returncode != 0
    assert "KELO_LAYOUT=package installs under /usr" in proc.stderr


def test_an_unknown_layout_is_refused(tmp_path):
    proc = configure(tmp_path / "b", "-DKELO_LAYOUT=opt")
    assert proc.returncode != 0
    assert "KELO_LAYOUT must be local or package" in proc.stderr
