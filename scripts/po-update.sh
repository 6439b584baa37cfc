#!/bin/sh
# Brings the message catalogues up to date with the sources: regenerates
# po/kelo.pot and po/keloers.pot (po/extract.cmake), merges each into every
# po/DOMAIN-LANG.po, and lists per catalogue the messages still to
# translate: new ones (untranslated) and changed ones (fuzzy, shown with
# the previous English text). Translate those, remove the "fuzzy" marks,
# and run it again until it lists nothing; the po tests check the same.
#
# Exits 0 when every catalogue is complete, 1 when something is left to
# translate, 2 when a tool fails. Needs cmake and gettext.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
version=$(sed -n 's/^project(kelo VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

cmake -DXGETTEXT=xgettext -DSOURCE_DIR="$root" -DOUTPUT_DIR="$root/po" \
    -DPACKAGE_VERSION="$version" -P po/extract.cmake || {
    echo "po-update.sh: extracting the messages failed" >&2
    exit 2
}

left=0
for po in po/*.po; do
    [ -e "$po" ] || continue
    name=$(basename "$po" .po)
    domain=${name%%-*}
    if [ ! -f "po/$domain.pot" ]; then
        echo "po-update.sh: $po: no template po/$domain.pot" >&2
        exit 2
    fi
    msgmerge --quiet --update --backup=none --previous "$po" "po/$domain.pot" || exit 2
    stats=$(LC_ALL=C msgfmt --check --statistics --output-file=/dev/null "$po" 2>&1) || {
        printf '%s: msgfmt --check fails:\n%s\n' "$po" "$stats" >&2
        exit 2
    }
    echo "$po: $stats"
    todo=$(msgattrib --untranslated --no-obsolete --no-wrap "$po" | sed '1,/^$/d')
    fuzzy=$(msgattrib --only-fuzzy --no-obsolete --no-wrap "$po" | sed '1,/^$/d')
    if [ -n "$todo" ]; then
        printf '\n  untranslated in %s:\n\n%s\n\n' "$po" "$todo"
        left=1
    fi
    if [ -n "$fuzzy" ]; then
        printf '\n  fuzzy (changed) in %s:\n\n%s\n\n' "$po" "$fuzzy"
        left=1
    fi
done
exit $left
