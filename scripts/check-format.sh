#!/bin/sh
# Fails, naming the files, when a C or C++ source of the tree differs from
# what the committed .clang-format makes of it. With --fix, rewrites them.
# The files are checked on every processor at once.
set -eu
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 4)
if [ "${1:-}" = "--fix" ]; then
    git ls-files -z '*.c' '*.cpp' '*.h' |
        xargs -0 -r -n 1 -P "$jobs" sh -c '[ ! -f "$1" ] || clang-format -i "$1"' sh
    exit 0
fi
bad=$(git ls-files -z '*.c' '*.cpp' '*.h' |
    xargs -0 -r -n 1 -P "$jobs" sh -c '[ ! -f "$1" ] || clang-format "$1" | cmp -s - "$1" || echo "$1"' sh)
if [ -n "$bad" ]; then
    echo "check-format.sh: not formatted (run scripts/check-format.sh --fix):" >&2
    printf '  %s\n' $bad >&2
    exit 1
fi
