#!/bin/sh
# Installs the Debian packages the build and the tests need. Does nothing
# when they are all present, so it is cheap to run before every build.
# The build dependencies are the Build-Depends of debian/control; listed here
# is only what the tests, the checks and the package tools need besides.
# Installing is root's part: run by another user, it asks sudo for it, and
# only when something is missing.
set -e
cd "$(dirname "$0")/.."
packages="build-essential dpkg-dev libgtest-dev googletest xvfb xauth dbus-daemon ffmpeg util-linux \
clang clang-format clang-tidy lintian libssl-dev openssl ca-certificates locales"

# The fuzzing runtime is the one of the release's own clang, whose version
# clang's dependency names (clang-14 on Debian 12, clang-19 on Debian 13).
clang_runtime() {
    version=$(dpkg-query -W -f='${Depends}' clang 2>/dev/null | sed -n 's/^clang-\([0-9][0-9]*\).*/\1/p')
    [ -z "$version" ] || echo "libclang-rt-$version-dev"
}

missing_of() {
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || printf ' %s' "$p"
    done
}

missing=$(missing_of $packages $(clang_runtime))
# The translation tests speak German through a real German locale: newer
# glibc ignores LANGUAGE under C.UTF-8.
german_locale_missing() {
    ! locale -a 2>/dev/null | grep -qix 'de_DE.utf8'
}
german_locale_missing && missing="$missing locales"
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
    [ -n "$missing" ] && echo "Missing packages:$missing" >&2
    [ -n "$unmet" ] && echo "Missing build dependencies: $unmet" >&2
    if ! command -v sudo >/dev/null 2>&1; then
        echo "Installing them needs root: run tools/install-deps.sh as root." >&2
        exit 1
    fi
    echo "Installing them as root, through sudo:" >&2
    exec sudo sh tools/install-deps.sh
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
[ -z "$missing" ] || apt-get install -y -q --no-install-recommends $(missing_of $packages $(clang_runtime))
if german_locale_missing; then
    localedef -i de_DE -c -f UTF-8 de_DE.UTF-8 || [ $? = 1 ]
fi
[ -z "$unmet" ] || apt-get build-dep -y -q --no-install-recommends ./
# A clang installed just now brings the name of its runtime only now.
runtime=$(missing_of $(clang_runtime))
[ -z "$runtime" ] || apt-get install -y -q --no-install-recommends $runtime
