#!/bin/sh
# Fails, naming the files, when a C or C++ source of the tree differs from
# what the committed .clang-format makes of it. With --fix, rewrites them.
set -eu
cd "$(dirname "$0")/.."
fix=false
[ "${1:-}" = "--fix" ] && fix=true
bad=""
for f in $(git ls-files '*.c' '*.cpp' '*.h'); do
    [ -f "$f" ] || continue
    if $fix; then
        clang-format -i "$f"
    elif ! clang-format "$f" | cmp -s - "$f"; then
        bad="$bad $f"
    fi
done
if [ -n "$bad" ]; then
    echo "check-format.sh: not formatted (run scripts/check-format.sh --fix):" >&2
    for f in $bad; do echo "  $f" >&2; done
    exit 1
fi
