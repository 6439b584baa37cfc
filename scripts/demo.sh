#!/bin/bash
# Builds kelo with the default prefix (/usr/local), installs it, and shows
# the main job: an ordinary user running a command as root through the
# set-user-id front end, decided by the keloers policy plugin from a
# policy file. The demo policy allows "id" (as root, and as nobody); a
# refused command is shown with its reason. The demo user and policy are
# removed again at the end (the installed programs stay).
set -euo pipefail
exec </dev/null
umask 022

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
prefix=/usr/local
conf=$prefix/etc/kelo.conf
policy=$prefix/etc/keloers
demo_user=kelodemo
jobs=$(nproc 2>/dev/null || echo 4)

if [ "$(id -u)" -ne 0 ]; then
    echo "demo.sh: must be run as root (it installs a set-user-id program)" >&2
    exit 1
fi

say() { printf '\n\033[1m%s\033[0m\n' "$*"; }
show() {
    printf '%s$ %s\n' "$demo_user" "$*"
    setpriv --reuid="$demo_user" --regid="$demo_user" --init-groups --reset-env -- "$@" || \
        printf '(exit status %d)\n' "$?"
}

scripts/install-deps.sh

say "Building and installing into $prefix"
cmake -S . -B build-demo -G Ninja -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
cmake --build build-demo -j "$jobs"
cmake --install build-demo >/dev/null
ls -l "$prefix/bin/kelo"

saved=()
save() {
    # save FILE: keep the administrator's FILE aside; cleanup puts it back.
    if [ -e "$1" ]; then
        local copy
        copy=$(mktemp "$1.demo.XXXXXX")
        cp -p "$1" "$copy"
        saved+=("$1=$copy")
    fi
}
cleanup() {
    rm -f "$conf" "$policy"
    local entry
    for entry in "${saved[@]}"; do
        mv -f "${entry#*=}" "${entry%%=*}"
    done
    if getent passwd "$demo_user" >/dev/null; then
        userdel --remove "$demo_user" 2>/dev/null || true
    fi
}
save "$conf"
save "$policy"
trap cleanup EXIT
getent passwd "$demo_user" >/dev/null || useradd --create-home --shell /bin/sh "$demo_user"

say "A policy file for the keloers plugin, which kelo loads when there is no kelo.conf"
rm -f "$conf"
printf '%s\n' "# Demo policy: $demo_user may run id, as root or as nobody, without a password." \
    "Defaults env_reset" "$demo_user ALL = (root, nobody) NOPASSWD: /usr/bin/id" >"$policy"
chown root:root "$policy"
chmod 0440 "$policy"
cat "$policy"

say "Who is the demo user?"
show id
say "Version, as the demo user and as root"
show "$prefix/bin/kelo" -V
"$prefix/bin/kelo" -V
say "What the policy lets the demo user do"
show "$prefix/bin/kelo" -l
say "The demo user runs id through kelo: as root, then as nobody"
show "$prefix/bin/kelo" id
show "$prefix/bin/kelo" -u nobody id
say "Anything else is refused, with the reason; kelo -l says why"
show "$prefix/bin/kelo" cat /etc/shadow
show "$prefix/bin/kelo" -l cat /etc/shadow

say "Not shown here"
echo "Password authentication is not built yet: only NOPASSWD rules can be used."
if [ -x "$prefix/bin/keloreplay" ]; then
    echo "Session replay: $prefix/bin/keloreplay (needs an I/O logging plugin to record)."
else
    echo "Session recording and replay (keloreplay) are not built yet."
fi
if [ -x "$prefix/sbin/vikelo" ]; then
    echo "The policy-file editor is installed: $prefix/sbin/vikelo."
fi
say "Cleaning up the demo user and policy"
