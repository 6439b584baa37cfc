#!/bin/sh
# check_man_pages.sh PAGE...: fails when a page cannot be indexed (lexgrog),
# when man or groff print any warning while formatting it, or when a
# build variable was left unreplaced.
set -u
status=0
fail() {
    echo "$page: $*" >&2
    status=1
}
for page in "$@"; do
    if [ ! -f "$page" ]; then
        fail "missing"
        continue
    fi
    if ! out=$(lexgrog "$page" 2>&1); then
        fail "lexgrog cannot read its NAME section: $out"
    fi
    if grep -n '@[A-Z_]*@' "$page" >&2; then
        fail "unreplaced build variable"
    fi
    err=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings=all -E UTF-8 -l "$page" 2>&1 >/dev/null)
    [ -z "$err" ] || fail "man --warnings: $err"
    err=$(LC_ALL=C.UTF-8 groff -man -Tutf8 -wall -z "$page" 2>&1)
    [ -z "$err" ] || fail "groff -wall: $err"
done
exit $status
