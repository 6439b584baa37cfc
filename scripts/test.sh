#!/bin/bash
# Runs every test: installs the dependencies, checks the format, builds a
# warnings-as-errors build staged under /opt/kelo-ci and runs clang-tidy's
# checks (.clang-tidy) on it, unit tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, the fuzzers for a bounded
# time, the Debian package (built, installed, upgraded, removed and purged
# on this machine, which it leaves as it was), and finally the whole ctest
# suite (unit, integration and the hostile-caller suite) of the main build,
# whose summary ends the output. The hostile-caller suite's report of every
# case is written to hostile-report.txt in the main build folder. Exits
# non-zero on any failure.
#
# Must run as root (integration tests create users and install a set-user-id
# binary). Works from a clone in any directory, without standard input.
# KELO_FUZZ_TIME (seconds per fuzzer; unset: the default of tests/fuzz/CMakeLists.txt)
# bounds the fuzzing stage.
# KELO_STAGE (default /opt/kelo-ci) is where the main build is staged, and
# KELO_BUILD_SUFFIX (default empty) is appended to the build folders' names,
# so that several clones can run their tests on one machine at once.
# KELO_TEST_SKIP_PACKAGE=1 leaves out the Debian package stage (which installs
# into /usr and /etc of the machine), for a developer whose machine other test
# runs share; CI never sets it.
set -uo pipefail
exec </dev/null
umask 022

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root" || exit 1
jobs=$(nproc 2>/dev/null || echo 4)
stage_dir=${KELO_STAGE:-/opt/kelo-ci}
sfx=${KELO_BUILD_SUFFIX:-}
failed=()

# Each stage's time is printed when the next one starts, and all of them at the end.
times=()
stage_name=""
stage_start=0
stage_end() {
    if [ -n "$stage_name" ]; then
        local took=$((SECONDS - stage_start))
        printf '(%s: %d s)\n' "$stage_name" "$took"
        times+=("$(printf '%5d s  %s' "$took" "$stage_name")")
    fi
}
stage() {
    stage_end
    stage_name=$*
    stage_start=$SECONDS
    printf '\n==== %s ====\n' "$*"
}
run() {
    # run NAME COMMAND...: a failing step is remembered, later steps still run.
    local name=$1
    shift
    if ! "$@"; then
        echo "test.sh: FAILED: $name" >&2
        failed+=("$name")
        return 1
    fi
}

if [ "$(id -u)" -ne 0 ]; then
    echo "test.sh: must be run as root" >&2
    exit 1
fi

stage "dependencies"
scripts/install-deps.sh || exit 1

stage "source format"
run "format" scripts/check-format.sh

stage "main build (build-ci$sfx, staged under $stage_dir)"
main_built=true
run "configure build-ci" cmake -S . -B "build-ci$sfx" -G Ninja -DKELO_WERROR=ON \
    -DCMAKE_INSTALL_PREFIX="$stage_dir/usr/local" -DKELO_LOCALSTATEDIR="$stage_dir/var" &&
    run "build build-ci" cmake --build "build-ci$sfx" -j "$jobs" || main_built=false

stage "clang-tidy (build-ci$sfx)"
if $main_built; then
    run "clang-tidy" scripts/check-tidy.sh "build-ci$sfx"
fi

# The programs keep what they allocate until they exit or exec, by design; the
# tests of such code say so (KEEPS_MEMORY) and all other unit tests are leak-checked.
# Warnings are errors in build-ci only: under the sanitizers GCC reports
# uninitialized uses inside the standard library that are not there.
stage "sanitizer build (build-asan): unit tests"
run "configure build-asan" cmake -S . -B "build-asan$sfx" -G Ninja -DKELO_SANITIZE=ON -DKELO_WERROR=OFF \
    -DCMAKE_INSTALL_PREFIX="$stage_dir-asan/usr/local" \
    -DKELO_LOCALSTATEDIR="$stage_dir-asan/var" &&
    run "build build-asan" cmake --build "build-asan$sfx" -j "$jobs" &&
    run "unit tests under sanitizers" env ASAN_OPTIONS=detect_leaks=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "build-asan$sfx" -L unit -j "$jobs" --output-on-failure

# Without KELO_FUZZ_TIME the cached time is dropped, so the build's default applies.
if [ -n "${KELO_FUZZ_TIME:-}" ]; then
    fuzz_time=(-DKELO_FUZZ_TIME="$KELO_FUZZ_TIME")
else
    fuzz_time=(-UKELO_FUZZ_TIME)
fi
stage "fuzzers (build-fuzz, ${KELO_FUZZ_TIME:-default} seconds each)"
run "configure build-fuzz" env CC=clang CXX=clang++ cmake -S . -B "build-fuzz$sfx" -G Ninja \
    -DKELO_FUZZ=ON "${fuzz_time[@]}" &&
    run "build fuzzers" cmake --build "build-fuzz$sfx" -j "$jobs" --target kelo_fuzzers &&
    run "fuzzers" ctest --test-dir "build-fuzz$sfx" -L fuzz -j "$jobs" --output-on-failure

# It installs into /usr and /etc, so it runs alone, never beside other tests.
stage "Debian package (build-pkgtest$sfx): build, install, upgrade, remove, purge"
if [ "${KELO_TEST_SKIP_PACKAGE:-}" = 1 ]; then
    echo "test.sh: skipped (KELO_TEST_SKIP_PACKAGE=1)"
else
    run "package" bash tests/package/test_package.sh -o "build-pkgtest$sfx"
fi

if [ ${#failed[@]} -gt 0 ]; then
    echo "test.sh: failed before the last step: ${failed[*]}" >&2
fi

# Last, so that ctest's summary ends the output; nothing is printed after it.
stage "all tests of build-ci (unit, integration, hostile; report: build-ci$sfx/hostile-report.txt)"
if ! $main_built; then
    echo "test.sh: build-ci did not build; its tests cannot run" >&2
    exit 1
fi
ctest --test-dir "build-ci$sfx" -j "$jobs" --output-on-failure
rc=$?
stage_end
printf '\n==== time of each stage ====\n'
printf '%s\n' "${times[@]}"
printf '%5d s  in all\n' "$SECONDS"
[ $rc -eq 0 ] && [ ${#failed[@]} -eq 0 ]
