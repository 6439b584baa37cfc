#!/usr/bin/python3
"""Checks the message catalogues of po/ against the sources.

  check_catalogues.py templates --fresh DIR --committed DIR
      fails, naming the messages, when a template of DIR (regenerated from
      the sources) and the committed one differ in their messages or in
      whether a message is a C format.

  check_catalogues.py translations --fresh DIR --po DIR --work DIR
      merges every committed DOMAIN-LANG.po with the regenerated template
      of DOMAIN and fails, naming the messages, when one is untranslated or
      fuzzy, when msgfmt --check rejects it, or when a language lacks the
      catalogue of a domain.

Both print what to do about it: scripts/po-update.sh.
"""

from __future__ import annotations

import argparse
import re
import subprocess
import sys
from dataclasses import dataclass, field
from pathlib import Path

DOMAINS = ("kelo", "keloers")
HINT = "run scripts/po-update.sh, then translate what it lists"


@dataclass
class Entry:
    msgctxt: str | None = None
    msgid: str = ""
    msgid_plural: str | None = None
    flags: set[str] = field(default_factory=set)
    msgstr: list[str] = field(default_factory=list)
    obsolete: bool = False

    @property
    def key(self) -> tuple[str | None, str, str | None]:
        return (self.msgctxt, self.msgid, self.msgid_plural)

    @property
    def c_format(self) -> bool:
        return "c-format" in self.flags


def unquote(text: str) -> str:
    """The value of one C string as PO files write it."""
    body = text.strip()
    assert body.startswith('"') and body.endswith('"'), body
    escapes = {"n": "\n", "t": "\t", '"': '"', "\\": "\\", "r": "\r", "a": "\a", "b": "\b",
               "f": "\f", "v": "\v"}
    return re.sub(r'\\(.)', lambda m: escapes.get(m.group(1), m.group(1)), body[1:-1])


def parse(path: Path) -> list[Entry]:
    """The entries of a PO or POT file, the header among them."""
    entries: list[Entry] = []
    cur = Entry()
    target: tuple[str, int] | None = None
    started = False

    def finish() -> None:
        nonlocal cur, target, started
        if started:
            entries.append(cur)
        cur, target, started = Entry(), None, False

    for raw in path.read_text(encoding="utf-8").splitlines():
        line = raw
        if line.startswith("#~"):
            cur.obsolete = True
            line = line[2:].lstrip()
            if not line:
                continue
        if not line.strip():
            finish()
            continue
        if line.startswith("#,"):
            if started:
                finish()
            cur.flags |= {f.strip() for f in line[2:].split(",") if f.strip()}
            continue
        if line.startswith("#"):
            if started:
                finish()
            continue
        m = re.match(r'(msgctxt|msgid_plural|msgid|msgstr(?:\[(\d+)\])?)\s+(".*")$', line)
        if m:
            word, index, value = m.group(1), m.group(2), unquote(m.group(3))
            if word in ("msgctxt", "msgid") and started and target and target[0] == "msgstr":
                finish()
            started = True
            if word == "msgctxt":
                cur.msgctxt, target = value, ("msgctxt", 0)
            elif word == "msgid":
                cur.msgid, target = value, ("msgid", 0)
            elif word == "msgid_plural":
                cur.msgid_plural, target = value, ("msgid_plural", 0)
            else:
                i = int(index) if index is not None else 0
                while len(cur.msgstr) <= i:
                    cur.msgstr.append("")
                cur.msgstr[i] = value
                target = ("msgstr", i)
            continue
        if line.lstrip().startswith('"') and target is not None:
            value = unquote(line)
            kind, i = target
            if kind == "msgctxt":
                cur.msgctxt = (cur.msgctxt or "") + value
            elif kind == "msgid":
                cur.msgid += value
            elif kind == "msgid_plural":
                cur.msgid_plural = (cur.msgid_plural or "") + value
            else:
                cur.msgstr[i] += value
            continue
        raise SystemExit(f"{path}: cannot read line: {raw!r}")
    finish()
    return entries


def messages(path: Path) -> dict:
    return {e.key: e for e in parse(path) if e.msgid != "" and not e.obsolete}


def show(key) -> str:
    ctxt, msgid, plural = key
    text = repr(msgid)[1:-1]
    if plural is not None:
        text += " / " + repr(plural)[1:-1]
    return f'"{text}"' + (f" (context {ctxt!r})" if ctxt is not None else "")


def check_templates(fresh: Path, committed: Path) -> int:
    status = 0
    for domain in DOMAINS:
        name = f"{domain}.pot"
        if not (committed / name).exists():
            print(f"po/{name}: missing from the tree")
            status = 1
            continue
        new, old = messages(fresh / name), messages(committed / name)
        problems = []
        for key in new.keys() - old.keys():
            problems.append(f"  missing from po/{name}: {show(key)}")
        for key in old.keys() - new.keys():
            problems.append(f"  no longer in the sources: {show(key)}")
        for key in new.keys() & old.keys():
            if new[key].c_format != old[key].c_format:
                state = "is" if new[key].c_format else "is no longer"
                problems.append(f"  {state} a C format now: {show(key)}")
        if problems:
            status = 1
            print(f"po/{name} does not hold the messages of the sources:")
            print("\n".join(sorted(problems)))
    if status:
        print(HINT)
    return status


def check_translations(fresh: Path, po_dir: Path, work: Path, tools) -> int:
    status = 0
    work.mkdir(parents=True, exist_ok=True)
    langs: dict[str, set[str]] = {}
    for po in sorted(po_dir.glob("*.po")):
        m = re.fullmatch(r"(kelo|keloers)-([A-Za-z_@]+)\.po", po.name)
        if not m:
            print(f"po/{po.name}: not named DOMAIN-LANG.po")
            status = 1
            continue
        domain, lang = m.groups()
        langs.setdefault(lang, set()).add(domain)
        merged = work / po.name
        subprocess.run([tools.msgmerge, "--quiet", "--output-file", str(merged), str(po),
                        str(fresh / f"{domain}.pot")], check=True)
        check = subprocess.run([tools.msgfmt, "--check", "--statistics", "--output-file=/dev/null",
                                str(merged)], capture_output=True, text=True,
                               env={"LC_ALL": "C"})
        stats = check.stderr.strip()
        print(f"po/{po.name}: {stats.splitlines()[-1] if stats else '(no statistics)'}")
        if check.returncode != 0:
            print(f"po/{po.name}: msgfmt --check fails:\n{stats}")
            status = 1
        bad = []
        for e in messages(merged).values():
            if "fuzzy" in e.flags:
                bad.append(f"  fuzzy: {show(e.key)}")
            elif not e.msgstr or any(s == "" for s in e.msgstr):
                bad.append(f"  untranslated: {show(e.key)}")
        if bad:
            status = 1
            print(f"po/{po.name} is not complete:")
            print("\n".join(bad))
    for lang, have in sorted(langs.items()):
        for domain in DOMAINS:
            if domain not in have:
                print(f"po/{domain}-{lang}.po: missing (the language has po/"
                      f"{sorted(have)[0]}-{lang}.po)")
                status = 1
    if status:
        print(HINT)
    return status


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("what", choices=("templates", "translations"))
    ap.add_argument("--fresh", type=Path, required=True)
    ap.add_argument("--committed", type=Path)
    ap.add_argument("--po", type=Path)
    ap.add_argument("--work", type=Path)
    ap.add_argument("--msgmerge", default="msgmerge")
    ap.add_argument("--msgfmt", default="msgfmt")
    a = ap.parse_args()
    if a.what == "templates":
        return check_templates(a.fresh, a.committed)
    return check_translations(a.fresh, a.po, a.work, a)


if __name__ == "__main__":
    sys.exit(main())
