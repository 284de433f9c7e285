#!/bin/sh
# Installs the Debian packages the suite builds, tests and runs with.
# This is the one list of packages: add new dependencies here only.
set -eu

PACKAGES="
build-essential
cmake
ninja-build
ccache
pkg-config
libgtest-dev
libgmock-dev
libbenchmark-dev
clang
clang-format
cppcheck
lld
mold
libclang-rt-14-dev
openssl
libssl-dev
libcurl4-openssl-dev
libxml2-dev
libcjson-dev
libevent-dev
libusb-1.0-0-dev
python3
python3-cryptography
iproute2
iptables
procps
util-linux
tinyproxy
squid
dante-server
microsocks
curl
qtbase5-dev
qtbase5-dev-tools
libqt5svg5-dev
psmisc
fonts-dejavu-core
fonts-wqy-microhei
lighttpd
xvfb
libmbedtls-dev
python3-scapy
openbox
trayer
xdotool
x11-utils
dbus-daemon
imagemagick
iperf3
tshark
tcpdump
graphviz
stress-ng
"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
        missing="$missing $p"
    fi
done

if [ -z "$missing" ]; then
    exit 0
fi

echo "Installing missing packages:$missing"
SUDO=""
if [ "$(id -u)" != "0" ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y --no-install-recommends $missing
