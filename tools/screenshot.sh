#!/bin/sh
# Remakes docs/screenshot.png: the main window of the built xklipsa, on an
# Xvfb of its own, with a fresh HOME so no settings of yours show up.
set -e
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}

# Only this script needs them, so they are not in install-deps.sh.
packages="xvfb x11-utils ffmpeg"
missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
    if [ "$(id -u)" != 0 ]; then
        echo "Missing packages:$missing (run as root to install them)" >&2
        exit 1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing
fi
[ -x "$BUILD/bin/xklipsa" ] || { echo "No $BUILD/bin/xklipsa: build it first (make build)" >&2; exit 1; }

work=$(mktemp -d)
xvfb=""
program=""
cleanup() {
    [ -n "$program" ] && kill "$program" 2>/dev/null || true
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

mkdir "$work/home"
(cd "$BUILD/bin" && exec env HOME="$work/home" LANG=C NO_AT_BRIDGE=1 ./xklipsa >/dev/null) &
program=$!
# The main window is the largest top-level window titled "xklipsa" (GTK+ also
# makes a small hidden one of that name).
find_window() {
    xwininfo -root -children 2>/dev/null | grep '"xklipsa"' |
        sed -n 's/.*  \([0-9]*\)x\([0-9]*\)+-*[0-9]*+-*[0-9]*  +\(-*[0-9]*\)+\(-*[0-9]*\)$/\1 \2 \3 \4/p' |
        sort -n -r | head -n 1
}
geometry=""
for _ in $(seq 100); do
    geometry=$(find_window)
    case "$geometry" in "" | "10 "*) sleep 0.1 ;; *) break ;; esac
done
sleep 1  # let it draw
geometry=$(find_window)
set -- $geometry
width=$1 height=$2 x=$3 y=$4
mkdir -p docs
ffmpeg -loglevel error -y -f x11grab -draw_mouse 0 -video_size "${width}x${height}" -i "$DISPLAY+$x,$y" -frames:v 1 docs/screenshot.png
echo "docs/screenshot.png: ${width}x${height}"
