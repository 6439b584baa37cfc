#!/bin/bash
# Builds kelo with the default prefix (/usr/local), installs it, and shows
# the main job: an ordinary user running a command as root through the
# set-user-id front end under a policy plugin. The demo policy allows
# exactly "id"; the demo user, plugin and configuration are removed again
# at the end (the installed programs stay).
set -euo pipefail
exec </dev/null
umask 022

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
prefix=/usr/local
conf=$prefix/etc/kelo.conf
libexec=$prefix/libexec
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

saved_conf=""
cleanup() {
    rm -f "$libexec/demo_policy.so"
    if [ -n "$saved_conf" ]; then
        mv -f "$saved_conf" "$conf"
    else
        rm -f "$conf"
    fi
    if getent passwd "$demo_user" >/dev/null; then
        userdel --remove "$demo_user" 2>/dev/null || true
    fi
}
if [ -e "$conf" ]; then
    saved_conf=$(mktemp "$conf.demo.XXXXXX")
    cp -p "$conf" "$saved_conf"
fi
trap cleanup EXIT

say "A demo policy plugin that allows exactly \"id\", as root or the -u target"
install -o root -g root -m 0644 build-demo/tests/plugins/permit_policy.so "$libexec/demo_policy.so"
printf 'Plugin demo_policy demo_policy.so\n' >"$conf"
chown root:root "$conf"
chmod 0644 "$conf"
cat "$conf"
getent passwd "$demo_user" >/dev/null || useradd --create-home --shell /bin/sh "$demo_user"

say "Who is the demo user?"
show id
say "Version, as the demo user and as root"
show "$prefix/bin/kelo" -V
"$prefix/bin/kelo" -V
say "The demo user runs id through kelo: as root, then as nobody"
show "$prefix/bin/kelo" id
show "$prefix/bin/kelo" -u nobody id
say "Anything else is refused by the policy"
show "$prefix/bin/kelo" cat /etc/shadow

say "Not shown here"
if [ -e "$libexec/keloers.so" ]; then
    echo "The keloers policy plugin is installed in $libexec; this demo does not configure it."
else
    echo "The policy-file plugin (keloers.so, configured by $prefix/etc/keloers) is not built"
    echo "yet; without a configuration file kelo would load it by default."
fi
if [ -x "$prefix/bin/keloreplay" ]; then
    echo "Session replay: $prefix/bin/keloreplay (needs an I/O logging plugin to record)."
else
    echo "Session recording and replay (keloreplay) are not built yet."
fi
if [ -x "$prefix/sbin/vikelo" ]; then
    echo "The policy-file editor is installed: $prefix/sbin/vikelo."
fi
say "Cleaning up the demo user, plugin and configuration"
