#!/bin/bash
# Runs every test: installs the dependencies, checks the format, builds a
# warnings-as-errors build staged under /opt/kelo-ci and runs clang-tidy's
# checks (.clang-tidy) on it, unit tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, the fuzzers for a bounded time, the Debian
# package (built, installed, upgraded, removed and purged on this machine,
# which it leaves as it was), and the whole ctest suite (unit, integration
# and the hostile-caller suite) of the main build. The fuzzers run in the
# background, beside the package and the main suite (they touch nothing of
# the machine and run at a lower priority); their output follows the main
# suite's. The hostile-caller suite's report of every case is written to
# hostile-report.txt in the main build folder. The output ends with the
# time of each stage, every skipped test with its reason, and what failed.
# Exits non-zero on any failure.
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
# A test that hangs ends here; most tests set a shorter time of their own.
test_timeout=900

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
    stage_name=""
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
stage "sanitizer build (build-asan$sfx): unit tests"
run "configure build-asan" cmake -S . -B "build-asan$sfx" -G Ninja -DKELO_SANITIZE=ON -DKELO_WERROR=OFF \
    -DCMAKE_INSTALL_PREFIX="$stage_dir-asan/usr/local" \
    -DKELO_LOCALSTATEDIR="$stage_dir-asan/var" &&
    run "build build-asan" cmake --build "build-asan$sfx" -j "$jobs" &&
    run "unit tests under sanitizers" env ASAN_OPTIONS=detect_leaks=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "build-asan$sfx" -L unit -j "$jobs" --timeout "$test_timeout" \
    --output-on-failure

# Without KELO_FUZZ_TIME the cached time is dropped, so the build's default applies.
if [ -n "${KELO_FUZZ_TIME:-}" ]; then
    fuzz_time=(-DKELO_FUZZ_TIME="$KELO_FUZZ_TIME")
else
    fuzz_time=(-UKELO_FUZZ_TIME)
fi
# Each fuzzer runs for a fixed time however busy the machine is; beside the
# stages below, niced, it leaves them the processors they wait for.
fuzz_pid=""
fuzz_log="build-fuzz$sfx/fuzz-run.log"
fuzz_status="build-fuzz$sfx/fuzz-run.status"
stage "fuzzers (build-fuzz$sfx): build; they run in the background, ${KELO_FUZZ_TIME:-default} seconds each"
if run "configure build-fuzz" env CC=clang CXX=clang++ cmake -S . -B "build-fuzz$sfx" -G Ninja \
    -DKELO_FUZZ=ON "${fuzz_time[@]}" &&
    run "build fuzzers" cmake --build "build-fuzz$sfx" -j "$jobs" --target kelo_fuzzers; then
    rm -f "$fuzz_status"
    (
        start=$SECONDS
        nice -n 10 ctest --test-dir "build-fuzz$sfx" -L fuzz -j "$jobs" --timeout "$test_timeout" \
            --output-on-failure >"$fuzz_log" 2>&1
        echo "$? $((SECONDS - start))" >"$fuzz_status"
    ) &
    fuzz_pid=$!
fi

# It installs into /usr and /etc, so no other test of kelo runs beside it.
stage "Debian package (build-pkgtest$sfx): build, install, upgrade, remove, purge"
if [ "${KELO_TEST_SKIP_PACKAGE:-}" = 1 ]; then
    echo "test.sh: skipped (KELO_TEST_SKIP_PACKAGE=1)"
else
    run "package" bash tests/package/test_package.sh -o "build-pkgtest$sfx"
fi

stage "all tests of build-ci$sfx (unit, integration, hostile; report: build-ci$sfx/hostile-report.txt)"
if $main_built; then
    # The integration and hostile modules wait on terminals and processes
    # far more than they compute: twice as many run as there are processors.
    run "tests of build-ci" ctest --test-dir "build-ci$sfx" -j "$((jobs * 2))" \
        --timeout "$test_timeout" --output-on-failure
else
    echo "test.sh: build-ci did not build; its tests cannot run" >&2
fi

if [ -n "$fuzz_pid" ]; then
    stage "fuzzers, run in the background (their output)"
    wait "$fuzz_pid"
    cat "$fuzz_log"
    read -r fuzz_rc fuzz_took <"$fuzz_status" || fuzz_rc=1
    echo "(the fuzzers ran for ${fuzz_took:-?} s beside the stages above)"
    [ "${fuzz_rc:-1}" -eq 0 ] || { echo "test.sh: FAILED: fuzzers" >&2 && failed+=("fuzzers"); }
fi
stage_end

printf '\n==== time of each stage ====\n'
printf '%s\n' "${times[@]}"
printf '%5d s  in all\n' "$SECONDS"

# Every skip says why, in the form "kelo-skip: TEST: REASON" (the unit tests'
# listener and the pytest fixtures print it); a test that cannot set up fails.
printf '\n==== skipped tests ====\n'
skips=$(for d in "build-asan$sfx" "build-ci$sfx"; do
    log=$d/Testing/Temporary/LastTest.log
    [ -f "$log" ] && grep -a '^kelo-skip: ' "$log" | sed "s|^kelo-skip: |$d: |"
done | sort)
if [ -n "$skips" ]; then
    printf '%d skipped:\n' "$(printf '%s\n' "$skips" | wc -l)"
    printf '%s\n' "$skips" | sed 's/^/  /'
else
    echo "none"
fi

if [ ${#failed[@]} -gt 0 ]; then
    printf '\ntest.sh: FAILED: %s\n' "${failed[*]}" >&2
    exit 1
fi
printf '\ntest.sh: every stage passed\n'
