#!/bin/sh
# Installs every package needed to build kelo and run its tests on Debian 12.
# Idempotent and non-interactive; the package lists are refreshed only when
# something is actually missing.
set -eu

PACKAGES="
cmake ninja-build g++ gcc clang clang-format clang-tidy libclang-rt-14-dev make pkg-config
flex bison libfl-dev zlib1g-dev libssl-dev libpam0g-dev libpam-modules gettext
libgtest-dev googletest
python3 python3-pytest python3-pexpect
tmux opendoas hyperfine util-linux procps passwd login bsdutils locales rsyslog
vim-tiny vim gzip time file coreutils findutils sed grep git ca-certificates less
man-db groff-base bash-completion zsh libcap2-bin
debhelper devscripts lintian fakeroot dpkg-dev build-essential adduser logrotate
rsyslog-relp rsyslog-gnutls rsyslog-pgsql postgresql-15 libpq-dev gnutls-bin iproute2 nftables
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
# rsyslog-pgsql would ask (dbconfig-common) to set up a database: the tests
# make their own. No packaged service (rsyslog, PostgreSQL) may start
# either: the tests run private daemons, so a policy-rc.d refuses them
# while the packages install, unless the machine has one already.
echo "rsyslog-pgsql rsyslog-pgsql/dbconfig-install boolean false" | debconf-set-selections
made_policy=false
if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod 0755 /usr/sbin/policy-rc.d
    made_policy=true
fi
rc=0
apt-get update -qq || rc=$?
# shellcheck disable=SC2086
[ $rc -ne 0 ] || apt-get install -y -qq --no-install-recommends $missing </dev/null || rc=$?
if $made_policy; then
    rm -f /usr/sbin/policy-rc.d
fi
exit $rc
