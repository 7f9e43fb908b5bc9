#!/bin/sh
# Proves that a fresh machine of a Debian release builds and passes every test:
# makes a bare root of SUITE (bookworm or trixie) with debootstrap, holding only
# git and make besides the base system, clones the committed tree into it and
# runs the README's test command there as root, as a new user's machine would.
# Then it builds the Debian packages there, has lintian check them, installs
# them, runs both programs (xklipsa until its window shows, under Xvfb) and
# purges them again.
#
#   sudo sh tools/check-release.sh trixie
#
# The root lives in build-release/SUITE/root and is made anew on each run; the
# packages debootstrap fetched are kept in build-release/SUITE/base.tgz, and
# those apt fetches inside in build-release/SUITE/archives, so a second run
# fetches nothing again. MIRROR names another mirror.
set -eu
suite=${1:-}
case "$suite" in
bookworm | trixie) ;;
*)
    echo "usage: $0 bookworm|trixie" >&2
    exit 2
    ;;
esac
if [ "$(id -u)" != 0 ]; then
    echo "$0: debootstrap, chroot and mount need root; run it with sudo" >&2
    exit 1
fi
top=$(cd "$(dirname "$0")/.." && pwd)
mirror=${MIRROR:-http://deb.debian.org/debian}
work=$top/build-release/$suite
root=$work/root
started=$(date +%s)

say() { echo "check-release $suite: $*"; }

if ! command -v debootstrap >/dev/null 2>&1; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends debootstrap
fi

# Only what the chroot's own mounts hold is taken down; they were made with
# slave propagation, so nothing of the host's goes with them.
unmount_root() {
    if [ -d "$root" ]; then
        grep -o " $root[^ ]*" /proc/self/mounts | sort -r | while read -r point; do
            umount -l "$point"
        done
    fi
}
trap unmount_root EXIT
trap 'exit 130' INT TERM

unmount_root
rm -rf "$root"
mkdir -p "$work"
if [ ! -f "$work/base.tgz" ]; then
    say "fetching the base system from $mirror"
    rm -rf "$work/fetch"
    debootstrap --variant=minbase --include=git,make --make-tarball="$work/base.tgz.part" \
        "$suite" "$work/fetch" "$mirror"
    rm -rf "$work/fetch"
    mv "$work/base.tgz.part" "$work/base.tgz"
fi
say "making a bare root in $root"
debootstrap --variant=minbase --include=git,make --unpack-tarball="$work/base.tgz" \
    "$suite" "$root" "$mirror" >"$work/debootstrap.log" 2>&1 || {
    tail -n 20 "$work/debootstrap.log" >&2
    exit 1
}
# Packages installed in the root must not start services.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
cp /etc/resolv.conf "$root/etc/resolv.conf"

# The tests make their own mount namespaces and make "/" private there, which
# needs "/" to be a mount point: the root is bound onto itself for that.
mount --bind "$root" "$root"
mount --make-rslave "$root"
mount -t proc proc "$root/proc"
mount -t sysfs sysfs "$root/sys"
mount --rbind /dev "$root/dev"
mount --make-rslave "$root/dev"
mount -t tmpfs tmpfs "$root/tmp"
mount -t tmpfs tmpfs "$root/run"
mkdir -p "$work/archives/partial"
mount --bind "$work/archives" "$root/var/cache/apt/archives"

commit=$(git -C "$top" rev-parse HEAD)
[ -z "$(git -C "$top" status --porcelain --untracked-files=no)" ] ||
    say "note: uncommitted changes are not part of the check"
git clone -q --no-checkout "$top" "$root/src/klipsa"
git -C "$root/src/klipsa" checkout -q "$commit"
say "testing $(git -C "$top" log -1 --format='%h %s' "$commit")"

status=0
env -i HOME=/root LANG=C.UTF-8 TERM=dumb PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    chroot "$root" sh -c 'cd /src/klipsa && make test' || status=$?
tested=$(($(date +%s) - started))
if [ "$status" = 0 ]; then
    say "make test passed in $((tested / 60)) min $((tested % 60)) s"
else
    say "make test FAILED (status $status) after $((tested / 60)) min $((tested % 60)) s"
    exit "$status"
fi

cat >"$root/tmp/check-packages" <<'PACKAGES'
set -eu
cd /src/klipsa
make deb
lintian --fail-on error,warning dist/*.deb
echo "lintian: no error or warning"
export DEBIAN_FRONTEND=noninteractive
apt-get install -y -q --no-install-recommends ./dist/klipsa_*.deb ./dist/xklipsa_*.deb x11-utils >/dev/null
klipsa --version
xklipsa --version
home=$(mktemp -d)
Xvfb :57 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
sleep 2
HOME=$home DISPLAY=:57 xklipsa >"$home/out" 2>&1 &
window=$!
shown=""
for _ in $(seq 50); do
    if DISPLAY=:57 xwininfo -name xklipsa >/dev/null 2>&1; then shown=yes; break; fi
    sleep 0.2
done
kill "$window" "$xvfb" 2>/dev/null || true
wait "$window" 2>/dev/null || true
if [ -z "$shown" ]; then
    echo "xklipsa showed no window:"; cat "$home/out"; exit 1
fi
echo "xklipsa showed its window"
apt-get purge -y -q klipsa xklipsa >/dev/null
if dpkg-query -W -f='${Status}\n' klipsa xklipsa 2>/dev/null | grep -q installed; then
    echo "the packages are still installed"; exit 1
fi
for left in /usr/bin/klipsa /usr/bin/xklipsa /usr/lib/xklipsa /usr/share/applications/xklipsa.desktop; do
    [ ! -e "$left" ] || { echo "left after the purge: $left"; exit 1; }
done
echo "purged, nothing left"
PACKAGES
env -i HOME=/root LANG=C.UTF-8 TERM=dumb PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    chroot "$root" sh /tmp/check-packages || status=$?
elapsed=$(($(date +%s) - started))
if [ "$status" = 0 ]; then
    say "passed in $((elapsed / 60)) min $((elapsed % 60)) s"
else
    say "packages FAILED (status $status) after $((elapsed / 60)) min $((elapsed % 60)) s"
fi
exit "$status"
