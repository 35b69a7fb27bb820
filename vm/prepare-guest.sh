#!/bin/sh
# Fetches and unpacks what the guest needs into a cache folder, then builds
# its initramfs. Nothing is installed on the host: the kernel package that
# linux-image-amd64 depends on and busybox-static are only downloaded
# (apt-get download) and unpacked into the cache.
#
#   vm/prepare-guest.sh CACHE
#
# Leaves CACHE/vmlinuz and CACHE/initrd.cpio.gz; prints one line. Exits 77
# (and says why) when the kernel package cannot be had.
set -eu
CACHE=${1:?usage: prepare-guest.sh CACHE}
HERE=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$CACHE"
CACHE=$(cd "$CACHE" && pwd)
# Tests boot guests side by side: one of them prepares, the others wait for it.
exec 9>"$CACHE/.lock"
flock 9

KPKG=$(apt-cache depends linux-image-amd64 2>/dev/null |
  awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
if [ -z "$KPKG" ]; then
  apt-get update -qq >/dev/null 2>&1 || true
  KPKG=$(apt-cache depends linux-image-amd64 2>/dev/null |
    awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
fi
if [ -z "$KPKG" ]; then
  echo "prepare-guest: no kernel package: apt-cache knows no linux-image-amd64" >&2
  exit 77
fi
V=${KPKG#linux-image-}
STAMP="$CACHE/ready-$V-$(cksum "$HERE/init" "$HERE/prepare-guest.sh" | cksum | cut -d' ' -f1)"
if [ -f "$STAMP" ] && [ -f "$CACHE/vmlinuz" ] && [ -f "$CACHE/initrd.cpio.gz" ]; then
  echo "prepare-guest: kernel $V (cached)"
  exit 0
fi

mkdir -p "$CACHE/debs"
cd "$CACHE/debs"
# The exact package names: apt-get download takes a name with '*' as a pattern.
if ! ls "${KPKG}"_*.deb >/dev/null 2>&1; then
  apt-get download "$KPKG" >/dev/null 2>&1 || { apt-get update -qq >/dev/null 2>&1 || true;
    apt-get download "$KPKG" >/dev/null 2>&1; } || {
    echo "prepare-guest: cannot download $KPKG" >&2; exit 77; }
fi
if ! ls busybox-static_*.deb >/dev/null 2>&1; then
  apt-get download busybox-static >/dev/null 2>&1 || {
    echo "prepare-guest: cannot download busybox-static" >&2; exit 77; }
fi

K="$CACHE/kernel"
BB="$CACHE/busybox"
rm -rf "$K" "$BB" "$CACHE/rootfs"
mkdir -p "$K" "$BB"
M=./lib/modules/$V
# Only the kernel image and the driver folders the guest loads.
dpkg-deb --fsys-tarfile "$CACHE"/debs/"${KPKG}"_*.deb | tar -x -C "$K" ./boot/vmlinuz-"$V" \
  "$M/modules.builtin" "$M/modules.order" "$M/kernel/drivers/usb" "$M/kernel/drivers/scsi" \
  "$M/kernel/drivers/virtio" "$M/kernel/drivers/block" "$M/kernel/drivers/char" \
  "$M/kernel/net/9p" "$M/kernel/fs" "$M/kernel/lib" "$M/kernel/crypto" "$M/kernel/block"
dpkg-deb -x "$CACHE"/debs/busybox-static_*.deb "$BB"
BUSYBOX="$BB/bin/busybox"
"$BUSYBOX" depmod -b "$K" "$V"

# The initramfs: busybox, the modules below with their dependencies, /init.
R="$CACHE/rootfs"
mkdir -p "$R/bin" "$R/proc" "$R/sys" "$R/dev" "$R/host" "$R/share" "$R/tmp" "$R/run" \
  "$R/lib/modules/$V"
cp "$BUSYBOX" "$R/bin/"
for a in $("$BUSYBOX" --list); do
  [ "$a" = busybox ] || ln -sf busybox "$R/bin/$a"
done
# vfat and its code pages: a mounted volume on a foreign disk (the wild scenario).
MODULES="xhci-pci usb-storage uas sd_mod sg loop 9pnet_virtio 9p virtio_pci virtio_console vfat
  nls_cp437 nls_ascii"
KM="$K/lib/modules/$V"
want=""
for m in $MODULES; do
  line=$(grep -E "/$m\.ko(\.[a-z]+)?:" "$KM/modules.dep") || {
    echo "prepare-guest: module $m not in $KPKG" >&2; exit 1; }
  want="$want ${line%%:*} ${line#*:}"
done
for f in $(echo $want | tr ' ' '\n' | sort -u); do
  mkdir -p "$R/lib/modules/$V/$(dirname "$f")"
  cp "$KM/$f" "$R/lib/modules/$V/$f"
done
cp "$KM"/modules.dep "$KM"/modules.alias "$KM"/modules.builtin "$KM"/modules.order \
  "$KM"/modules.symbols "$R/lib/modules/$V/"
cp "$HERE/init" "$R/init"
chmod +x "$R/init"
(cd "$R" && find . | "$BUSYBOX" cpio -o -H newc 2>/dev/null | gzip -1 >"$CACHE/initrd.cpio.gz")
cp "$K/boot/vmlinuz-$V" "$CACHE/vmlinuz"
rm -rf "$R" "$K/lib/modules/$V/kernel"
rm -f "$CACHE"/ready-*
touch "$STAMP"
echo "prepare-guest: kernel $V ready"
