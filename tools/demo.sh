#!/bin/sh
# Runs a program of build/bin against the test services, inside a private
# network where the service hosts point at them (needs root):
#   tools/demo.sh xklipsa          try the graphical program by hand
#   tools/demo.sh klipsa URL...    e.g. http://www.youtube.com/watch?v=abc123
# Pages to try: http://www.youtube.com/watch?v=abc123 (also ids slash, amp,
# gone, notitle, nodata, and capped for a slow download to stop and resume)
# and http://videos.example.net/clip/cats.
# The script ends with the program's exit status.
set -e
top=$(cd "$(dirname "$0")/.." && pwd)
bin=$top/build/bin
[ -x "$bin/${1:-xklipsa}" ] || { echo "build first: make build" >&2; exit 1; }
resolver=$(sed -n 's/^KLIPSA_RESOLVER_HOST:STRING=//p' "$top/build/CMakeCache.txt")
hosts=$(mktemp)
printf '127.0.0.1 localhost youtube.com www.youtube.com videos.example.net %s\n' "$resolver" > "$hosts"
exec unshare --net --mount sh -c '
    ip link set lo up
    mount --bind "$1" /etc/hosts
    "$2/tests/fake_services" 80 youtube.com >/dev/null &
    sleep 0.3
    cd "$3"
    shift 3
    status=0
    "./$@" || status=$?
    kill $! 2>/dev/null
    exit $status' demo "$hosts" "$top/build" "$bin" "${@:-xklipsa}"
