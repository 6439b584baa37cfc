#!/bin/bash
# The Debian package from end to end, on this machine, as an administrator
# meets it: build it twice with scripts/build-deb.sh (the second time under
# a higher version), install the first, use the installed programs (kelo
# run by a member of the group kelo on a terminal, with a password through
# PAM; keloreplay; man), edit the policy, upgrade to the second build (the
# edit survives), try the maintainer scripts' policy handling, remove,
# purge, and find nothing left but the system group the package created.
#
#   tests/package/test_package.sh [-o OUT]
#
# It installs into /usr, /etc and /var: run it as root, on a machine with no
# kelo package and none of the package's files. Runs of several clones wait
# for each other (a lock in /run/lock). Everything it adds goes again when
# it ends, also when it fails: the package, the policy and state, its
# users, and the group kelo unless that was there before. OUT (default
# build-pkgtest$KELO_BUILD_SUFFIX in the tree) keeps the two builds.
# The last line is "package: N passed, M failed".
set -uo pipefail
exec </dev/null
umask 022

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
out=$root/build-pkgtest${KELO_BUILD_SUFFIX:-}
while getopts o: opt; do
    case $opt in
        o) out=$OPTARG ;;
        *) echo "usage: test_package.sh [-o OUT]" >&2 && exit 2 ;;
    esac
done

if [ "$(id -u)" -ne 0 ]; then
    echo "test_package.sh: must be run as root" >&2
    exit 1
fi

passed=0
failed=0
ok() {
    echo "ok: $*"
    passed=$((passed + 1))
}
not_ok() {
    echo "FAILED: $*" >&2
    failed=$((failed + 1))
}
# check WHAT EXPRESSION: one assertion, a shell expression (evaluated here).
check() {
    if eval "$2"; then ok "$1"; else not_ok "$1"; fi
}
# must WHAT EXPRESSION: a step the rest depends on; the test ends without it.
must() {
    if eval "$2"; then
        ok "$1"
    else
        not_ok "$1"
        echo "package: $passed passed, $failed failed"
        exit 1
    fi
}
# dpkg, waiting while another process (an apt-get of another clone) holds its lock.
run_dpkg() {
    local i err
    for i in $(seq 60); do
        if err=$(dpkg "$@" 2>&1); then
            printf '%s\n' "$err"
            return 0
        fi
        case $err in
            *"lock"*) sleep 2 ;;
            *) printf '%s\n' "$err" >&2 && return 1 ;;
        esac
    done
    printf '%s\n' "$err" >&2
    return 1
}
status_of() { dpkg-query -W -f='${db:Status-Status}' kelo 2>/dev/null; }

# The package's own files outside dpkg's list: the maintainer scripts'.
SCRIPT_PATHS="/etc/keloers /etc/keloers.dpkg-tmp /var/lib/kelo /var/log/kelo-io /var/log/kelo.log"
# Files named after the package anywhere it may write. Not /usr/local,
# where no package writes (a source installation's), nor the PAM service
# files of staged test builds (kelo-<prefix>), which are others'.
kelo_files() {
    find /etc /usr /var -xdev \( -path /usr/local -o -path /var/cache -o -path /var/tmp \
        -o -path /var/log/journal -o -path /var/lib/apt \) -prune \
        -o -name '*kelo*' ! -path '/etc/pam.d/kelo-*' -print | sort
}

mkdir -p /run/lock
exec 9>/run/lock/kelo-package-test.lock
if ! flock -w 1800 9; then
    echo "test_package.sh: another package test holds the lock" >&2
    exit 1
fi
if [ -n "$(status_of)" ] && [ "$(status_of)" != not-installed ]; then
    echo "test_package.sh: a kelo package is on this machine ($(status_of)); not touching it" >&2
    exit 1
fi
# A source installation's PAM service file (the README's first command
# installs one under /usr/local's name) is set aside for the test, outside
# /etc/pam.d where PAM would read it, and put back afterwards.
pam_aside=
restore_pam() {
    if [ -n "$pam_aside" ]; then
        mv -f "$pam_aside/kelo" /etc/pam.d/kelo && rmdir "$pam_aside"
    fi
}
if [ -e /etc/pam.d/kelo ] && ! dpkg -S /etc/pam.d/kelo >/dev/null 2>&1; then
    pam_aside=$(mktemp -d /tmp/kelo-pam-aside.XXXXXX) || exit 1
    mv /etc/pam.d/kelo "$pam_aside/kelo" || exit 1
    trap restore_pam EXIT
fi
for p in $SCRIPT_PATHS /etc/kelo.conf /etc/pam.d/kelo /usr/bin/kelo; do
    if [ -e "$p" ] || [ -L "$p" ]; then
        echo "test_package.sh: $p exists; the test would install over it and remove it" >&2
        exit 1
    fi
done

had_group=false
getent group kelo >/dev/null && had_group=true
tag=$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')
member=kpm$tag
outsider=kpo$tag
password=pw-$tag-$RANDOM
work=$(mktemp -d /tmp/kelo-package-test.XXXXXX) || exit 1
chmod 755 "$work"
before=$work/before
kelo_files >"$before"

cleanup() {
    local s
    s=$(status_of)
    if [ -n "$s" ] && [ "$s" != not-installed ]; then
        run_dpkg -P kelo >/dev/null || echo "test_package.sh: cleanup: dpkg -P kelo failed" >&2
    fi
    for u in "$member" "$outsider"; do
        getent passwd "$u" >/dev/null && userdel -r "$u" >/dev/null 2>&1
    done
    # shellcheck disable=SC2086
    rm -rf $SCRIPT_PATHS /var/log/kelo.log.*
    if ! $had_group && getent group kelo >/dev/null; then
        groupdel kelo
    fi
    rm -rf "$work"
    restore_pam
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# ---- build: the tree as it is, then the same under a higher version ----
version=$(cd "$root" && dpkg-parsechangelog -S Version)
next=$version+1
build() {
    local log=$work/build-$1.log
    shift
    "$root/scripts/build-deb.sh" "$@" >"$log" 2>&1 || { tail -n 30 "$log" >&2 && return 1; }
}
# Both at once, in folders of their own: much of a build is lintian and
# dpkg-source, which use one processor each.
build first -o "$out/first" &
first_build=$!
build second -o "$out/second" -V "$next" &
second_build=$!
must "build-deb.sh builds $version, lintian clean" 'wait $first_build'
must "build-deb.sh builds $next" 'wait $second_build'
echo "lintian on $version:"
sed 's/^/  | /' "$out/first/lintian.txt"
arch=$(dpkg --print-architecture)
deb1=$out/first/kelo_${version}_$arch.deb
deb2=$out/second/kelo_${next}_$arch.deb
has_vikelo=false
grep -q ' \./usr/sbin/vikelo$' <<<"$(dpkg-deb -c "$deb1")" && has_vikelo=true
$has_vikelo || echo "note: no vikelo in this build; its checks are left out"

# ---- install ----
must "dpkg -i $version" 'run_dpkg -i "$deb1" >"$work/dpkg.log"'
check "installed and configured" '[ "$(status_of)" = installed ]'

# Lines "path type mode owner group" on standard input, as the programs
# and Debian expect them; a link is only "path link".
expect_modes() {
    local path type mode owner group bad=0 got
    while read -r path type mode owner group; do
        [ -n "$path" ] || continue
        if [ "$type" = link ]; then
            [ -L "$path" ] || { echo "  $path: not a link" >&2 && bad=1; }
            continue
        fi
        got=$(stat -c '%F %a %U %G' "$path" 2>/dev/null | sed 's/^regular file/regular-file/')
        if [ "$got" != "$type $mode $owner $group" ]; then
            echo "  $path: '$got', expected '$type $mode $owner $group'" >&2
            bad=1
        fi
    done
    return $bad
}
installed_modes="
/usr/bin/kelo regular-file 4755 root root
/usr/bin/keloedit link
/usr/bin/keloreplay regular-file 755 root root
/usr/libexec/kelo directory 755 root root
/usr/libexec/kelo/keloers.so regular-file 644 root root
/usr/libexec/kelo/kelo_noexec.so regular-file 644 root root
/etc/kelo.conf regular-file 644 root root
/etc/pam.d/kelo regular-file 644 root root
/etc/keloers regular-file 440 root root
/etc/keloers.d directory 755 root root
/etc/logrotate.d/kelo regular-file 644 root root
/usr/lib/tmpfiles.d/kelo.conf regular-file 644 root root
/var/lib/kelo directory 700 root root
/var/log/kelo-io directory 700 root root
/usr/share/kelo/keloers regular-file 644 root root
/usr/share/man/man8/kelo.8.gz regular-file 644 root root
/usr/share/man/man8/keloedit.8.gz link
/usr/share/man/man8/keloreplay.8.gz regular-file 644 root root
/usr/share/man/man5/keloers.5.gz regular-file 644 root root
/usr/share/man/man5/kelo.conf.5.gz regular-file 644 root root
/usr/share/bash-completion/completions/kelo regular-file 644 root root
/usr/share/bash-completion/completions/keloedit link
/usr/share/zsh/vendor-completions/_kelo regular-file 644 root root
"
check "files, modes and owners" 'expect_modes <<<"$installed_modes"'
if $has_vikelo; then
    check "vikelo installed" 'expect_modes <<<"/usr/sbin/vikelo regular-file 755 root root"'
fi
check "the policy is the packaged default" 'cmp -s /etc/keloers /usr/share/kelo/keloers'
conffiles=$(dpkg-query -W -f='${Conffiles}\n' kelo | awk 'NF {print $1}' | sort | tr '\n' ' ')
check "the configuration files are dpkg's conffiles" \
    '[ "$conffiles" = "/etc/kelo.conf /etc/logrotate.d/kelo /etc/pam.d/kelo " ]'
gid=$(getent group kelo | cut -d: -f3)
check "group kelo is a system group" '[ -n "$gid" ] && [ "$gid" -lt 1000 ]'

# ---- use it ----
must "test users" 'useradd -m -s /bin/bash -G kelo "$member" && useradd -m -s /bin/bash "$outsider" &&
    printf "%s:%s\n%s:%s\n" "$member" "$password" "$outsider" "$password" | chpasswd'
# as_user USER PASSWORD COMMAND...: on a terminal; output in $run, status in $rc.
as_user() {
    run=$(/usr/bin/python3 "$here/pty_run.py" "$@")
    rc=$?
    printf '%s\n' "$run" | sed 's/^/  | /'
}

# (grep -q reads from a string: a pipe it leaves early fails under pipefail.)
check "kelo -V names the package's paths" 'grep -q -- \
    "--layout=package --prefix=/usr --sysconfdir=/etc --localstatedir=/var" <<<"$(/usr/bin/kelo -V 2>&1)"'
as_user "$member" "$password" /usr/bin/kelo /usr/bin/id -un
check "a member of kelo runs a command as root after giving his password" \
    '[ $rc -eq 0 ] && grep -q "<typed>" <<<"$run" && grep -qx root <<<"$run"'
as_user "$outsider" "$password" /usr/bin/kelo /usr/bin/id -un
check "a user outside kelo is refused" '[ $rc -ne 0 ] && ! grep -qx root <<<"$run"'
as_user "$member" "wrong-$password" /usr/bin/kelo -k /usr/bin/id -un
check "a wrong password is refused" '[ $rc -ne 0 ] && ! grep -qx root <<<"$run"'
check "keloreplay -V" '/usr/bin/keloreplay -V >/dev/null'
man_page() { MANPAGER=cat PAGER=cat MANWIDTH=100 LC_ALL=C.UTF-8 man "$@" 2>&1 | head -n 1; }
check "man kelo" 'grep -q "^KELO(8)" <<<"$(man_page kelo)"'
check "man 5 keloers" 'grep -q "^KELOERS(5)" <<<"$(man_page 5 keloers)"'
check "man keloedit" 'grep -q "^KELO(8)" <<<"$(man_page keloedit)"'
check "the logrotate file parses" 'logrotate -d /etc/logrotate.d/kelo >/dev/null 2>&1'
if $has_vikelo; then
    check "vikelo -c accepts the installed policy" '/usr/sbin/vikelo -c >/dev/null'
fi

# ---- edit the policy, then upgrade ----
{
    cat /etc/keloers
    echo
    echo "# Added by the package test: record this member's sessions."
    echo "Defaults:$member log_output"
} >"$work/edited"
install -m 0440 -o root -g root "$work/edited" /etc/keloers
edited_sum=$(md5sum </etc/keloers)
as_user "$member" "$password" /usr/bin/kelo -k /usr/bin/echo "recorded-$tag"
check "the edited policy records the member's session" \
    '[ $rc -eq 0 ] && grep -q "recorded-$tag" <<<"$(/usr/bin/keloreplay -l user "$member")"'

must "dpkg -i $next over $version" 'run_dpkg -i "$deb2" >"$work/dpkg.log"'
check "upgraded to $next" \
    '[ "$(dpkg-query -W -f="\${Version}" kelo)" = "$next" ] && [ "$(status_of)" = installed ]'
check "the edited policy survives the upgrade" '[ "$(md5sum </etc/keloers)" = "$edited_sum" ]'
check "with its owner and mode" 'expect_modes <<<"/etc/keloers regular-file 440 root root"'
check "the session recorded before the upgrade is still listed" \
    'grep -q "recorded-$tag" <<<"$(/usr/bin/keloreplay -l user "$member")"'
as_user "$member" "$password" /usr/bin/kelo -k /usr/bin/id -un
check "kelo works after the upgrade" '[ $rc -eq 0 ] && grep -qx root <<<"$run"'

# ---- the maintainer scripts' handling of the policy ----
# postinst configure as dpkg calls it: "" for a new installation, else the
# version configured before.
postinst=/var/lib/dpkg/info/kelo.postinst
cp -p /usr/share/kelo/keloers /usr/share/kelo/keloers.md5sums "$work/"
configure() {
    "$postinst" configure "$1" >"$work/postinst.out" 2>&1
    rc=$?
}

rm -f /etc/keloers
configure "$next"
check "a policy the administrator removed is not brought back" \
    '[ $rc -eq 0 ] && [ ! -e /etc/keloers ]'
configure ""
check "a new installation gets the default policy, mode 0440" \
    '[ $rc -eq 0 ] && cmp -s /etc/keloers /usr/share/kelo/keloers &&
    expect_modes <<<"/etc/keloers regular-file 440 root root"'

printf '# the default of an older version\nroot ALL=(ALL) ALL\n' >"$work/old"
install -m 0440 "$work/old" /etc/keloers
md5sum <"$work/old" | cut -d' ' -f1 >>/usr/share/kelo/keloers.md5sums
configure "$next"
check "an unedited older default follows the new one" \
    '[ $rc -eq 0 ] && cmp -s /etc/keloers /usr/share/kelo/keloers'
{
    cat "$work/old"
    echo "# edited"
} >"$work/old-edited"
install -m 0440 "$work/old-edited" /etc/keloers
configure "$next"
check "an edited policy is left alone" '[ $rc -eq 0 ] && cmp -s /etc/keloers "$work/old-edited"'

# A source installation's kelo before the package's in PATH would run instead of it.
mkdir -p "$work/source-install/bin"
printf '#!/bin/sh\n' >"$work/source-install/bin/kelo"
chmod 0755 "$work/source-install/bin/kelo"
PATH="$work/source-install/bin:/usr/sbin:/usr/bin:/sbin:/bin" configure "$next"
check "postinst warns of a kelo earlier in PATH than the package's" \
    '[ $rc -eq 0 ] && grep -q "$work/source-install/bin/kelo comes before /usr/bin/kelo in PATH" \
    "$work/postinst.out"'
PATH="/usr/sbin:/usr/bin:/sbin:/bin:$work/source-install/bin" configure "$next"
check "and not of one after it" '[ $rc -eq 0 ] && ! grep -q "comes before" "$work/postinst.out"'

if $has_vikelo; then
    echo "this is no policy" >/usr/share/kelo/keloers
    rm -f /etc/keloers
    configure ""
    check "a default that vikelo -c rejects is refused" \
        '[ $rc -ne 0 ] && [ ! -e /etc/keloers ] && [ ! -e /etc/keloers.dpkg-tmp ] &&
        grep -q "vikelo -c rejects" "$work/postinst.out"'
fi
cp -p "$work/keloers" "$work/keloers.md5sums" /usr/share/kelo/
install -m 0440 "$work/edited" /etc/keloers

# ---- remove, then purge ----
must "dpkg -r kelo" 'run_dpkg -r kelo >"$work/dpkg.log"'
check "removed: only the configuration and the state are left" \
    '[ "$(status_of)" = config-files ] && [ ! -e /usr/bin/kelo ] &&
    [ ! -e /usr/libexec/kelo ] && [ -e /etc/kelo.conf ] && [ -e /etc/pam.d/kelo ] &&
    [ -e /etc/keloers ] && [ -d /var/log/kelo-io ]'
must "dpkg -P kelo" 'run_dpkg -P kelo >"$work/dpkg.log"'
check "purged: dpkg knows no kelo" '[ -z "$(status_of)" ] || [ "$(status_of)" = not-installed ]'
left=$(comm -13 "$before" <(kelo_files) | tr '\n' ' ')
for p in $SCRIPT_PATHS; do
    if [ -e "$p" ] || [ -L "$p" ]; then left="$left$p "; fi
done
check "purged: nothing of kelo is left${left:+ (left: $left)}" '[ -z "$left" ]'
if $had_group; then
    echo "note: the group kelo was there before the test"
else
    check "purged: the system group kelo stays, as Debian keeps system groups" \
        'getent group kelo >/dev/null'
fi

echo "package: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
