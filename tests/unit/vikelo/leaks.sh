#!/bin/sh
# vikelo's paths as a program, from start to exit: checking a policy file,
# and editing one with an editor that leaves it as it was (/bin/true) and
# with one that makes it new (/usr/bin/touch), so that it is parsed again
# and installed. Run with the leak checker on (ASAN_OPTIONS, set by the
# test), a sanitizer build fails here on anything vikelo allocated and can
# no longer reach; any build fails when a path does not end as it should.
set -u
vikelo=$1
if [ "$(id -u)" != 0 ]; then
    echo "editing needs root" >&2
    exit 77
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failed=0

run() {
    want=$1
    shift
    if ! "$vikelo" "$@" </dev/null >"$dir/out" 2>&1; then
        echo "vikelo $*: failed" >&2
        cat "$dir/out" >&2
        failed=1
    elif grep -q Sanitizer "$dir/out" ||
        { [ -n "$want" ] && ! grep -q "$want" "$dir/out"; } ||
        { [ -z "$want" ] && [ -s "$dir/out" ]; }; then
        echo "vikelo $*: expected \"$want\" (nothing at all when empty), no sanitizer report:" >&2
        cat "$dir/out" >&2
        failed=1
    fi
}

for editor in /bin/true /usr/bin/touch; do
    printf 'Defaults !lecture, editor=%s\nroot ALL = (ALL) ALL\n' "$editor" >"$dir/policy"
    chmod 0440 "$dir/policy"
    run "parsed OK" -c -f "$dir/policy"
    if [ "$editor" = /bin/true ]; then
        run "unchanged" -f "$dir/policy"
    else
        run "" -f "$dir/policy"
    fi
    run "parsed OK" -c -f "$dir/policy"
done
exit $failed
