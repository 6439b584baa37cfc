#!/bin/bash
# Builds kelo with the default prefix (/usr/local), installs it, and shows
# the whole loop: an ordinary user running commands as root through the
# set-user-id front end, decided by the keloers policy plugin from a policy
# file that vikelo checks, with their output recorded by the keloers I/O
# plugin; keloreplay lists the recorded sessions, replays them and verifies
# their chain of seals, also after a byte of one was changed. The demo
# policy allows "id" and "uname" (as root, and as nobody) without a password
# and "whoami" after the user's password (through PAM, read with -S since the
# demo has no terminal); a refused command is shown with its reason. The
# demo user, policy, time stamps and session logs are removed again at the
# end (the installed programs stay; scripts/uninstall.sh removes them).
set -euo pipefail
exec </dev/null
umask 022

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
prefix=/usr/local
conf=$prefix/etc/kelo.conf
policy=$prefix/etc/keloers
demo_user=kelodemo
# The demo's sessions go to a directory of their own, so that removing them
# never touches the machine's real session logs in /var/log/kelo-io.
demo_logs=/var/log/kelo-demo-io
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
# typed INPUT COMMAND...: show COMMAND with INPUT on its standard input.
typed() {
    local input=$1
    shift
    printf '%s$ echo ... | %s\n' "$demo_user" "$*"
    printf '%s\n' "$input" |
        setpriv --reuid="$demo_user" --regid="$demo_user" --init-groups --reset-env -- "$@" || \
        printf '(exit status %d)\n' "$?"
    echo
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
    rm -rf "$demo_logs"
    local entry
    for entry in "${saved[@]}"; do
        mv -f "${entry#*=}" "${entry%%=*}"
    done
    if getent passwd "$demo_user" >/dev/null; then
        setpriv --reuid="$demo_user" --regid="$demo_user" --init-groups --reset-env -- \
            "$prefix/bin/kelo" -K 2>/dev/null || true
        rm -rf "/var/lib/kelo/$demo_user"
        userdel --remove "$demo_user" 2>/dev/null || true
    fi
    # The time-stamp directory, when it was the demo that made it.
    if ! $had_vardir; then
        rm -rf /var/lib/kelo
    fi
}
had_vardir=false
[ -e /var/lib/kelo ] && had_vardir=true
save "$conf"
save "$policy"
trap cleanup EXIT
getent passwd "$demo_user" >/dev/null || useradd --create-home --shell /bin/sh "$demo_user"
demo_password=$(head -c 12 /dev/urandom | base64 | tr -d '/+=')
printf '%s:%s\n' "$demo_user" "$demo_password" | chpasswd

say "A policy file for the keloers plugin, which kelo loads when there is no kelo.conf"
rm -f "$conf"
rm -rf "$demo_logs"
printf '%s\n' "# Demo policy: $demo_user may run id and uname, as root or as nobody, without a" \
    "# password, and whoami as root after giving the password; what the commands" \
    "# write is recorded." \
    "Defaults env_reset" "Defaults log_output" "Defaults iolog_dir=$demo_logs" \
    "$demo_user ALL = (root, nobody) NOPASSWD: /usr/bin/id, /usr/bin/uname" \
    "$demo_user ALL = (root) /usr/bin/whoami" >"$policy"
chown root:root "$policy"
chmod 0440 "$policy"
cat "$policy"
say "vikelo checks it with the full policy language"
printf '# %s\n' "$prefix/sbin/vikelo -c"
"$prefix/sbin/vikelo" -c

say "Who is the demo user?"
show id
say "Version, as the demo user and as root"
show "$prefix/bin/kelo" -V
"$prefix/bin/kelo" -V
say "What the policy lets the demo user do"
show "$prefix/bin/kelo" -l
say "The demo user runs id and uname through kelo: as root, then as nobody"
show "$prefix/bin/kelo" id
show "$prefix/bin/kelo" -u nobody id
show "$prefix/bin/kelo" uname -srm
say "Anything else is refused, with the reason; kelo -l says why"
show "$prefix/bin/kelo" cat /etc/shadow
show "$prefix/bin/kelo" -l cat /etc/shadow

say "whoami needs the demo user's password, checked by PAM: a wrong one, then the right one"
typed "not-the-password" "$prefix/bin/kelo" -S whoami
typed "$demo_password" "$prefix/bin/kelo" -S whoami
say "The success is remembered for a while (a time stamp): no password is asked"
show "$prefix/bin/kelo" -n whoami
say "until the user says to forget it"
show "$prefix/bin/kelo" -k
show "$prefix/bin/kelo" -n whoami

say "The sessions were recorded: keloreplay lists them"
printf '# %s\n' "$prefix/bin/keloreplay -d $demo_logs -l user $demo_user"
"$prefix/bin/keloreplay" -d "$demo_logs" -l user "$demo_user"
ls -l "$demo_logs/00/00/01"
say "and replays them with their timing"
for dir in "$demo_logs"/[0-9A-Z][0-9A-Z]/[0-9A-Z][0-9A-Z]/[0-9A-Z][0-9A-Z]; do
    id=$(printf '%s' "${dir#"$demo_logs"/}" | tr -d /)
    printf '# %s\n' "$prefix/bin/keloreplay -d $demo_logs -m 1 $id"
    "$prefix/bin/keloreplay" -d "$demo_logs" -m 1 "$id"
done
say "Every session is sealed into a chain of SHA-256 digests; keloreplay -c verifies it"
printf '# %s\n' "$prefix/bin/keloreplay -d $demo_logs -c"
"$prefix/bin/keloreplay" -d "$demo_logs" -c
say "One byte of the first session changed, and a later one removed, are named"
printf 'x' | dd of="$demo_logs/00/00/01/stdout" bs=1 seek=20 conv=notrunc status=none
rm -r "$demo_logs/00/00/02"
printf '# %s\n' "$prefix/bin/keloreplay -d $demo_logs -c"
"$prefix/bin/keloreplay" -d "$demo_logs" -c || printf '(exit status %d)\n' "$?"

say "Not shown here"
echo "Interactive sessions (kelo on a terminal) record typed input with LOG_INPUT; what is"
echo "typed while the terminal does not echo (a password prompt) is withheld from the log."
say "Cleaning up the demo user, policy, time stamps and session logs"
echo "The programs stay installed under $prefix; bash scripts/uninstall.sh removes them."
