#!/bin/sh
# Builds and runs the matcher benchmark: bench/match/run.sh [build-dir] [rules ...]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-bench}
[ $# -gt 0 ] && shift
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target bench_match >/dev/null
exec "$(find "$build" -name bench_match -type f -perm -u+x | head -n 1)" "$@"
