#!/bin/sh
# Runs clang-tidy with the committed .clang-tidy on the front end, the
# support library and the plugins with their programs (src/, common/,
# compat/, plugins/), using the compile commands of the build folder given
# (default build-ci). Fails, naming the findings, when any check reports
# one.
set -eu
cd "$(dirname "$0")/.."
build=${1:-build-ci}
if [ ! -f "$build/compile_commands.json" ]; then
    echo "check-tidy.sh: no $build/compile_commands.json: configure that build first" >&2
    exit 1
fi
jobs=$(nproc 2>/dev/null || echo 4)
out=$(mktemp)
trap 'rm -f "$out"' EXIT
rc=0
git ls-files 'src/*.cpp' 'common/*.cpp' 'compat/*.cpp' 'plugins/*.cpp' |
    xargs -P "$jobs" -n 1 clang-tidy -p "$build" --quiet \
        --header-filter='/(src|common|compat|plugins)/' >"$out" 2>/dev/null || rc=$?
if [ "$rc" -ne 0 ] || grep -q 'warning:\|error:' "$out"; then
    grep -A3 'warning:\|error:' "$out" >&2 || true
    echo "check-tidy.sh: clang-tidy reported findings" >&2
    exit 1
fi
echo "check-tidy.sh: no findings"
