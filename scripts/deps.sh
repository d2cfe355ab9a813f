#!/bin/sh
# Installs the Debian packages the build, the tests and the shipped scripts need.
# Idempotent: does nothing when every package is already present.
set -eu
PKGS="cmake ninja-build g++ pkg-config qt6-base-dev qt6-translations-l10n libgl-dev libcurl4-openssl-dev nlohmann-json3-dev openssl \
libcpp-httplib-dev libssl-dev libgtest-dev jq curl shellcheck xvfb xauth openbox libx11-dev libxtst-dev fonts-dejavu-core python3-aiosmtpd \
clang-14 libclang-rt-14-dev llvm-14 \
firebird3.0-utils firebird3.0-server-core firebird3.0-server"
missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
SUDO=""
[ "$(id -u)" = 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
case "$missing" in
  *firebird3.0-server\ *|*firebird3.0-server)
    # A known SYSDBA password for the local test server instead of a random one.
    echo "firebird3.0-server shared/firebird/sysdba_password/first_install password masterkey" | $SUDO debconf-set-selections ;;
esac
$SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
$SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends $missing
