#!/bin/sh
# Installs the Debian packages the build and the tests need. Does nothing
# when they are all present, so it is cheap to run before every build.
set -e
packages="build-essential cmake pkg-config gettext libcurl4-openssl-dev libre2-dev \
libgtk2.0-dev libglade2-dev libgtest-dev googletest xvfb xauth ffmpeg util-linux \
clang libclang-rt-14-dev"
missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" != 0 ]; then
    echo "Missing packages:$missing (run as root to install them)" >&2
    exit 0
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends $missing
