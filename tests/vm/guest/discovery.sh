#!/bin/sh
# In the guest (vm/run-guest.sh): the backend's MBR reading against the
# kernel's own partition numbering on loop devices (the guest's kernel has the
# MSDOS parser the build machines lack), then discovery, identify and sense;
# then tarvo --diagnose on the real stack, and the bench it writes, which
# tarvo-sim must list as the window lists the real disks.
status=0
fail() { echo "diagnose: FAILED: $*"; status=1; }
"$VM_BUILD/tests/linux/tarvo_linux_tests" --gtest_filter='Tables/PartitionNumbering.*' || status=1
"$VM_BUILD/tests/vm/tarvo_vm_guest_tests" --gtest_filter='Discovery.*' || status=1

T="$VM_BUILD/app/tarvo"
TS="$VM_BUILD/app/tarvo-sim"
if [ ! -x "$T" ] || [ ! -x "$TS" ]; then
  echo "diagnose: skipped: this build has no tarvo and tarvo-sim (no Qt)"
  exit $status
fi
XDG_RUNTIME_DIR=$(mktemp -d)
export XDG_RUNTIME_DIR
S="$VM_SHARE"

. "$VM_SOURCE/tests/vm/guest/common.sh"
# Little-endian bytes of a 32-bit number, for an MBR entry.
le32() {
  v=$1
  for _ in 1 2 3 4; do
    printf "\\$(printf %03o $((v & 255)))"
    v=$((v >> 8))
  done
}
# mbr_entry DISK SLOT TYPE START SECTORS: one primary entry and the signature.
mbr_entry() {
  { printf '\0\0\0\0\'"$(printf %03o "$3")"'\0\0\0'; le32 "$4"; le32 "$5"; } |
    dd of="/dev/$1" bs=1 seek=$((446 + 16 * $2)) conv=notrunc status=none
  printf '\125\252' | dd of="/dev/$1" bs=1 seek=510 conv=notrunc status=none
}
# Volumes for the bench to carry: one on the Desk Drive, two on the Old Drive.
desk=$(disk_of HVC001)
old=$(disk_of HVC003)
if [ -n "$desk" ] && [ -n "$old" ]; then
  mbr_entry "$desk" 0 12 2048 131072
  mbr_entry "$old" 0 7 2048 65536
  mbr_entry "$old" 1 12 67584 65536
  blockdev --rereadpt "/dev/$desk" "/dev/$old" || fail "the kernel did not reread the tables"
  for _ in $(seq 100); do
    [ -e "/sys/class/block/${desk}1" ] && [ -e "/sys/class/block/${old}2" ] && break
    sleep 0.1
  done
else
  fail "no disk for HVC001 or HVC003"
fi

"$T" --diagnose --bench-out "$S/diagnosed.json" >"$S/diagnose.txt" 2>&1 ||
  fail "tarvo --diagnose: status $?"
cat "$S/diagnose.txt"
# The four Halvern disks are listed; the foreign drive behind a Halvern-looking
# bridge and QEMU's own disk each get a line saying why not.
[ "$(grep -c ': listed as [0-9]*: ' "$S/diagnose.txt")" = 4 ] || fail "four listed disks wanted"
grep -q 'not listed: the drive'"'"'s IDENTIFY model "ACME DISK 64MB" is not a Halvern drive'"'"'s' \
  "$S/diagnose.txt" || fail "no line for the foreign drive"
[ "$(grep -c ': not listed: ' "$S/diagnose.txt")" = 2 ] || fail "two unlisted devices wanted"
grep -q 'HVC00[0-3]\|HVD[0-3]\|ACME0001\|AC01' "$S/diagnosed.json" &&
  fail "a serial number is in the written bench"

# What the window shows on the real disks and on the written bench, device by
# device: the device list, each device's capacity and its drive list (drive
# letters are handed out per machine, so they are compared as "?:").
steps="refresh"
for i in 0 1 2 3; do steps="$steps; device $i; drive Whole Hard Disk"; done
steps="$steps; close"
shown() { grep -E '^(devices|capacity|drives|status): ' | sed '/^drives: /s/\b[A-Z]:/?:/g'; }
real=$("$T" --run "$steps" 2>&1) || fail "tarvo --run: status $?"
simulated=$("$TS" --bench "$S/diagnosed.json" --state "$(mktemp -d)" --time-scale 0.01 \
  --run "$steps" 2>&1) || fail "tarvo-sim --run on the written bench: status $?"
echo "$real" | shown >"$S/window-real.txt"
echo "$simulated" | shown >"$S/window-simulated.txt"
echo "the window on the real disks:"
cat "$S/window-real.txt"
echo "the window on the written bench:"
cat "$S/window-simulated.txt"
lists=$(sed -n 's/^the window lists: //p' "$S/diagnose.txt")
[ -n "$lists" ] && grep -qxF "devices: $lists" "$S/window-real.txt" ||
  fail "the diagnosis lists \"$lists\", the window does not"
cmp -s "$S/window-real.txt" "$S/window-simulated.txt" ||
  fail "tarvo-sim shows the written bench otherwise than tarvo shows the real disks"
[ $status = 0 ] && echo "diagnose: all checks passed"
exit $status
