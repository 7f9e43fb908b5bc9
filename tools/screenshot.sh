#!/bin/sh
# Remakes docs/screenshot.png: the main window of the built xklipsa, on an
# Xvfb of its own, with a fresh HOME so no settings of yours show up, caught
# part-way through a slow download from the test services. Like
# tools/demo.sh it runs them in a private network where the service hosts
# point at them, so it needs root.
set -e
cd "$(dirname "$0")/.."
top=$(pwd)
BUILD=${BUILD:-build}
case "$BUILD" in /*) ;; *) BUILD="$top/$BUILD" ;; esac

[ "$(id -u)" = 0 ] || { echo "Run as root: the test services run in a private network" >&2; exit 1; }
# Only this script needs them, so they are not in install-deps.sh.
packages="xvfb x11-utils xdotool ffmpeg"
missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing
fi
for program in bin/xklipsa tests/fake_services; do
    [ -x "$BUILD/$program" ] || { echo "No $BUILD/$program: build it first (make build)" >&2; exit 1; }
done

work=$(mktemp -d)
xvfb=""
cleanup() {
    [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$work/display" 2>/dev/null &
xvfb=$!
for _ in $(seq 100); do
    [ -s "$work/display" ] && break
    sleep 0.1
done
DISPLAY=":$(cat "$work/display")"
export DISPLAY

resolver=$(sed -n 's/^KLIPSA_RESOLVER_HOST:STRING=//p' "$BUILD/CMakeCache.txt")
printf '127.0.0.1 localhost youtube.com www.youtube.com %s\n' "$resolver" > "$work/hosts"
mkdir "$work/home"
mkdir -p docs

# The X server's socket is a file, so the programs reach it from the private network.
unshare --net --mount sh -e -c '
    work=$1 build=$2 shot=$3
    ip link set lo up
    mount --bind "$work/hosts" /etc/hosts
    "$build/tests/fake_services" 80 youtube.com >/dev/null &
    services=$!
    (cd "$build/bin" && exec env HOME="$work/home" LANG=C NO_AT_BRIDGE=1 ./xklipsa >/dev/null) &
    program=$!
    trap "kill $program $services 2>/dev/null || true" EXIT
    # The main window is the largest top-level window titled "xklipsa" (GTK+
    # also makes a small hidden one of that name).
    find_window() {
        xwininfo -root -children 2>/dev/null | grep "\"xklipsa\"" |
            sed -n "s/^ *\(0x[0-9a-f]*\) .*  \([0-9]*\)x\([0-9]*\)+-*[0-9]*+-*[0-9]*  +\(-*[0-9]*\)+\(-*[0-9]*\)\$/\2 \3 \4 \5 \1/p" |
            sort -n -r | head -n 1
    }
    geometry=""
    for _ in $(seq 100); do
        geometry=$(find_window)
        case "$geometry" in "" | "10 "*) sleep 0.1 ;; *) break ;; esac
    done
    [ -n "$geometry" ] || { echo "xklipsa showed no window" >&2; exit 1; }
    sleep 1  # let it draw
    set -- $(find_window)
    width=$1 height=$2 x=$3 y=$4 window=$5
    # Without a window manager the keys go where the input focus is set.
    xdotool windowfocus --sync "$window"
    xdotool type --delay 10 "http://www.youtube.com/watch?v=capped"
    xdotool key Return
    # Long enough for the rate and the time left to show.
    sleep 6
    set -- $(find_window)
    width=$1 height=$2 x=$3 y=$4
    ffmpeg -loglevel error -y -f x11grab -draw_mouse 0 -video_size "${width}x${height}" -i "$DISPLAY+$x,$y" \
        -frames:v 1 "$shot"
    echo "$shot: ${width}x${height}"
' screenshot "$work" "$BUILD" "$top/docs/screenshot.png"
