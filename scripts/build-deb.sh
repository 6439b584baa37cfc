#!/bin/bash
# Builds the Debian package of this tree: its files as they are now (tracked
# and new ones, not ignored), copied into OUT, built there by
# dpkg-buildpackage from debian/ (debhelper, cmake with Ninja), then checked
# by lintian, which must report no error and no warning that
# debian/*lintian-overrides does not justify.
#
#   scripts/build-deb.sh [-o OUT] [-V VERSION]
#
# OUT (default build-deb$KELO_BUILD_SUFFIX in the tree) receives
# kelo_VERSION_ARCH.deb, the source package, the .changes and lintian's
# report (lintian.txt). -V builds the same tree under another version (a
# changelog entry is added to the copy), as a test of an upgrade needs.
# As root it first installs what the build needs (scripts/install-deps.sh).
set -euo pipefail
exec </dev/null

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=$root/build-deb${KELO_BUILD_SUFFIX:-}
version=

usage() {
    echo "usage: build-deb.sh [-o OUT] [-V VERSION]" >&2
    exit 2
}
while getopts o:V: opt; do
    case $opt in
        o) out=$OPTARG ;;
        V) version=$OPTARG ;;
        *) usage ;;
    esac
done
shift $((OPTIND - 1))
[ $# -eq 0 ] || usage

if [ "$(id -u)" -eq 0 ]; then
    "$root/scripts/install-deps.sh" >/dev/null
fi

mkdir -p "$out"
out=$(cd "$out" && pwd)
name=kelo
src_version=$(cd "$root" && dpkg-parsechangelog -S Version)
work=$out/$name-${version:-$src_version}
rm -rf "$out/$name"-*/ "$out/$name"_* "$out/$name-dbgsym"_* "$out/lintian.txt"
mkdir -p "$work"

# The tree as it is, without build folders or anything else git ignores.
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$root" && git ls-files -z -c -o --exclude-standard |
        while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
        tar --null -T - -cf -) | tar -xf - -C "$work"
else
    (cd "$root" && tar --exclude='./build*' --exclude=./.git -cf - .) | tar -xf - -C "$work"
fi

if [ -n "$version" ]; then
    entry=$(printf '%s (%s) unstable; urgency=medium\n\n  * Rebuild of %s as %s.\n\n -- %s  %s\n\n' \
        "$name" "$version" "$src_version" "$version" \
        "$(cd "$root" && dpkg-parsechangelog -S Maintainer)" "$(date -R)")
    { printf '%s\n\n' "$entry"; cat "$root/debian/changelog"; } >"$work/debian/changelog"
fi

jobs=$(nproc 2>/dev/null || echo 2)
echo "build-deb.sh: building $name ${version:-$src_version} in $work"
(cd "$work" && DEB_BUILD_OPTIONS="parallel=$jobs ${DEB_BUILD_OPTIONS:-}" \
    dpkg-buildpackage -us -uc -sa) >"$out/build.log" 2>&1 || {
    tail -n 40 "$out/build.log" >&2
    echo "build-deb.sh: dpkg-buildpackage failed; the whole log is $out/build.log" >&2
    exit 1
}

changes=$(ls "$out/${name}_${version:-$src_version}"_*.changes)
# lintian would rather not run as root; nobody does, where it may read OUT.
as_user=()
if [ "$(id -u)" -eq 0 ] && runuser -u nobody -- test -r "$changes"; then
    as_user=(runuser -u nobody -- env HOME=/nonexistent)
fi
# The report shows the overridden tags with their reasons, which lintian's
# own --fail-on would count; the verdict is read from the report instead.
if ! "${as_user[@]}" lintian --fail-on none --display-info --show-overrides "$changes" \
    >"$out/lintian.txt" 2>&1; then
    cat "$out/lintian.txt" >&2
    echo "build-deb.sh: lintian failed" >&2
    exit 1
fi
cat "$out/lintian.txt"
if grep -q '^[EW]: ' "$out/lintian.txt"; then
    echo "build-deb.sh: lintian reports an error or a warning without an override" >&2
    exit 1
fi
rm -rf "$work"
ls "$out"/*.deb
