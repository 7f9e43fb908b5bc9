#!/bin/sh
# Proves that a fresh machine of a Debian release builds and passes every test:
# makes a bare root of SUITE (bookworm or trixie) with debootstrap, holding only
# git and make besides the base system, clones the committed tree into it and
# runs the README's test command there as root, as a new user's machine would.
#
#   sudo sh tools/check-release.sh trixie
#
# The root lives in build-release/SUITE/root and is made anew on each run; the
# packages debootstrap fetched are kept in build-release/SUITE/base.tgz, so a
# second run does not fetch the base system again. MIRROR names another mirror.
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

commit=$(git -C "$top" rev-parse HEAD)
[ -z "$(git -C "$top" status --porcelain --untracked-files=no)" ] ||
    say "note: uncommitted changes are not part of the check"
git clone -q --no-checkout "$top" "$root/src/klipsa"
git -C "$root/src/klipsa" checkout -q "$commit"
say "testing $(git -C "$top" log -1 --format='%h %s' "$commit")"

status=0
env -i HOME=/root LANG=C.UTF-8 TERM=dumb PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    chroot "$root" sh -c 'cd /src/klipsa && make test' || status=$?
elapsed=$(($(date +%s) - started))
if [ "$status" = 0 ]; then
    say "passed in $((elapsed / 60)) min $((elapsed % 60)) s"
else
    say "FAILED (status $status) after $((elapsed / 60)) min $((elapsed % 60)) s"
fi
exit "$status"
