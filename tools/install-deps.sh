#!/bin/sh
# Installs the Debian packages the build and the tests need. Does nothing
# when they are all present, so it is cheap to run before every build.
# The build dependencies are the Build-Depends of debian/control; listed here
# is only what the tests, the checks and the package tools need besides.
set -e
cd "$(dirname "$0")/.."
packages="build-essential dpkg-dev libgtest-dev googletest xvfb xauth dbus-daemon ffmpeg util-linux \
clang libclang-rt-14-dev lintian openssl"
missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
# dpkg-checkbuilddeps comes with dpkg-dev; until that is there, the build
# dependencies count as missing.
unmet="the Build-Depends of debian/control"
if command -v dpkg-checkbuilddeps >/dev/null 2>&1; then
    if report=$(dpkg-checkbuilddeps 2>&1); then
        unmet=""
    else
        unmet=$(printf '%s\n' "$report" | sed -n 's/.*Unmet build dependencies: //p')
        if [ -z "$unmet" ]; then
            printf '%s\n' "$report" >&2
            exit 1
        fi
    fi
fi
[ -z "$missing" ] && [ -z "$unmet" ] && exit 0
if [ "$(id -u)" != 0 ]; then
    [ -n "$missing" ] && echo "Missing packages:$missing (run as root to install them)" >&2
    [ -n "$unmet" ] && echo "Missing build dependencies: $unmet (run as root to install them)" >&2
    exit 0
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
[ -z "$missing" ] || apt-get install -y -q --no-install-recommends $missing
[ -z "$unmet" ] || apt-get build-dep -y -q --no-install-recommends ./
