#!/bin/bash
# Removes a source installation of kelo: every file "cmake --install" put
# in place, as the build folder's install_manifest.txt lists them, and the
# keloedit link beside kelo; then the folders below the prefix that are
# left empty, except the standard ones (bin, etc, lib, sbin, share, share/man
# and its sections, ...).
#
#   scripts/uninstall.sh [-n] [BUILD]
#
# BUILD is the build folder that installed it (default: build-demo, which
# scripts/demo.sh uses, else build). -n lists the files that would go and
# removes nothing. Must run as root.
#
# What an administrator made stays: the policy and kelo.conf in the
# prefix's etc, time stamps (/var/lib/kelo) and session logs
# (/var/log/kelo-io), which the Debian package uses as well. A file that
# belongs to an installed package (dpkg -S) is never removed, so the
# script is safe to run after the package has been installed too.
set -euo pipefail
exec </dev/null

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dry=false
while getopts n opt; do
    case $opt in
        n) dry=true ;;
        *) echo "usage: uninstall.sh [-n] [BUILD]" >&2 && exit 2 ;;
    esac
done
shift $((OPTIND - 1))
[ $# -le 1 ] || { echo "usage: uninstall.sh [-n] [BUILD]" >&2 && exit 2; }

if [ $# -eq 1 ]; then
    build=$1
elif [ -f "$root/build-demo/install_manifest.txt" ]; then
    build=$root/build-demo
else
    build=$root/build
fi
manifest=$build/install_manifest.txt
if [ ! -f "$manifest" ]; then
    echo "uninstall.sh: no $manifest: name the build folder that installed kelo" >&2
    exit 1
fi
if [ "$(id -u)" -ne 0 ] && ! $dry; then
    echo "uninstall.sh: must be run as root" >&2
    exit 1
fi
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
if [ -z "$prefix" ] || [ "${prefix#/}" = "$prefix" ]; then
    echo "uninstall.sh: cannot read the prefix of $build" >&2
    exit 1
fi
prefix=${prefix%/}

# The folders below the prefix that stay even when empty.
standard() {
    case ${1#"$prefix"/} in
        bin | etc | games | include | lib | man | sbin | share | src) return 0 ;;
        share/man | share/man/man[1-9] | share/info) return 0 ;;
    esac
    return 1
}

remove() {
    # remove PATH: unless a package owns it.
    if dpkg-query -S "$1" >/dev/null 2>&1; then
        echo "kept (it belongs to a package): $1"
        return
    fi
    echo "removed: $1"
    $dry || rm -f -- "$1"
}

files=()
while IFS= read -r f; do
    [ -n "$f" ] && files+=("$f")
done <"$manifest"
for f in "${files[@]}"; do
    case $f in
        "$prefix"/* | /etc/pam.d/*) ;;
        *) echo "uninstall.sh: $f lies outside $prefix: left alone" >&2 && continue ;;
    esac
    if [ -e "$f" ] || [ -L "$f" ]; then
        remove "$f"
    fi
    # keloedit is a link to kelo that the install makes beside it.
    if [ "${f##*/}" = kelo ] && [ "$(readlink "${f%/*}/keloedit" 2>/dev/null)" = kelo ]; then
        remove "${f%/*}/keloedit"
    fi
done

# Folders the installation made, emptied now, deepest first.
for f in "${files[@]}"; do
    d=${f%/*}
    while [ "${d#"$prefix"/}" != "$d" ] && ! standard "$d"; do
        printf '%s\n' "$d"
        d=${d%/*}
    done
done | sort -u -r | while IFS= read -r d; do
    if [ -d "$d" ] && [ -z "$(ls -A "$d")" ]; then
        echo "removed: $d/"
        $dry || rmdir -- "$d"
    fi
done
