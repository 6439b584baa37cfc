#!/bin/sh
# Installs every package needed to build kelo and run its tests on Debian 12.
# Idempotent and non-interactive; the package lists are refreshed only when
# something is actually missing.
set -eu

PACKAGES="
cmake ninja-build g++ gcc clang clang-format clang-tidy libclang-rt-14-dev make pkg-config
flex bison libfl-dev zlib1g-dev libisal-dev libmd-dev libpam0g-dev libpam-modules gettext
libgtest-dev googletest
python3 python3-pytest python3-pexpect
tmux opendoas hyperfine util-linux procps passwd login bsdutils locales rsyslog
vim-tiny vim gzip time file coreutils findutils sed grep git ca-certificates less
man-db groff-base bash-completion zsh libcap2-bin
libldap-dev slapd ldap-utils openssl iproute2 nftables
debhelper devscripts lintian fakeroot dpkg-dev build-essential adduser logrotate
rsyslog-relp rsyslog-gnutls postgresql-15 postgresql-client-15 libpq-dev gnutls-bin
"

if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps.sh: must be run as root" >&2
    exit 1
fi

missing=""
for pkg in $PACKAGES; do
    status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
    case "$status" in
        *" installed") ;;
        *) missing="$missing $pkg" ;;
    esac
done

if [ -z "$missing" ]; then
    echo "install-deps.sh: all build and test dependencies are installed"
    exit 0
fi

echo "install-deps.sh: installing:$missing"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# The tests run slapd, rsyslog and PostgreSQL servers of their own; the
# packaged ones must not start (slapd would take port 389) while they
# install. A policy-rc.d that says 101 keeps every service from starting;
# one that is already there is left alone.
rcd=/usr/sbin/policy-rc.d
made_rcd=false
if [ ! -e "$rcd" ]; then
    printf '#!/bin/sh\nexit 101\n' > "$rcd"
    chmod 0755 "$rcd"
    made_rcd=true
fi
status=0
# shellcheck disable=SC2086
apt-get install -y -qq --no-install-recommends $missing </dev/null || status=$?
if $made_rcd; then
    rm -f "$rcd"
fi
exit $status
