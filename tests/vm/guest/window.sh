#!/bin/sh
# In the guest (vm/run-guest.sh): the real window, tarvo offscreen driven by
# --run steps, on the emulated Halvern disks of tests/vm/benches/window.json.
# Screenshots go to the share (vm-window-*.png).
set -u
T="$VM_BUILD/app/tarvo"
S="$VM_SHARE"
XDG_RUNTIME_DIR=$(mktemp -d)
export XDG_RUNTIME_DIR
status=0
fail() { echo "window: FAILED: $*"; status=1; }

for _ in $(seq 300); do [ -e /sys/class/block/sdc ] && break; sleep 0.1; done
sleep 1

. "$VM_SOURCE/tests/vm/guest/common.sh"
# The index in the device list of the entry with this product text, and the
# window's drive list for that device.
listing=$("$T" --run "refresh; close") || fail "tarvo --run refresh: status $?"
echo "$listing"
devices=$(echo "$listing" | grep '^devices: ' | tail -n 1 | sed 's/^devices: //')
index_of() {
  echo "$devices" | tr '|' '\n' | sed 's/^ *//; s/ *$//' | grep -n ": $1\$" | head -n 1 |
    cut -d: -f1 | awk '{ print $1 - 1 }'
}
volume_of() {
  "$T" --run "refresh; device $1; close" | grep '^drives: ' | tail -n 1 | sed 's/^drives: //' |
    tr '|' '\n' | sed 's/^ *//; s/ *$//' | grep -v 'Whole Hard Disk' | head -n 1
}
iw=$(index_of "Portable Drive")
iv=$(index_of "Desk Drive")
if_=$(index_of "Old Drive")
[ -n "$iw" ] && [ -n "$iv" ] && [ -n "$if_" ] || fail "the window lists: $devices"
lv=$(volume_of "$iv")
lf=$(volume_of "$if_")
echo "window: whole disk is entry $iw; volume $lv of entry $iv; failing volume $lf of entry $if_"

# A whole-disk FAT32 job and a volume NTFS job.
run=$("$T" --run "refresh; device $iw; shot $S/vm-window-1-listed.png;
  drive Whole Hard Disk; fs FAT32; label HALVERN; quick on; start; wait;
  shot $S/vm-window-2-fat32-done.png;
  device $iv; drive $lv; fs NTFS; label DESK; quick on; start; wait;
  shot $S/vm-window-3-ntfs-done.png; close") || fail "tarvo --run: status $?"
echo "$run"
[ "$(echo "$run" | grep -c '^status: Format Success!$')" = 2 ] || fail "two successes wanted"
dw=$(disk_of HVW001)
dv=$(disk_of HVW002)
[ "$(blkid -p -o value -s TYPE "/dev/${dw}1")" = vfat ] || fail "no FAT32 on /dev/${dw}1"
[ "$(blkid -p -o value -s VERSION "/dev/${dw}1")" = FAT32 ] || fail "not FAT32: /dev/${dw}1"
[ "$(blkid -p -o value -s LABEL "/dev/${dw}1")" = HALVERN ] || fail "label of /dev/${dw}1"
fsck.fat -n "/dev/${dw}1" || fail "fsck.fat -n /dev/${dw}1"
[ "$(blkid -p -o value -s TYPE "/dev/${dv}1")" = ntfs ] || fail "no NTFS on /dev/${dv}1"
[ "$(blkid -p -o value -s LABEL "/dev/${dv}1")" = DESK ] || fail "label of /dev/${dv}1"

# The bridge of the third disk fails WRITE in its first FAT: "Format Failed!".
# Letters are given per process in the order volumes are seen: the new
# whole-disk volume may have moved this one's, so it is asked again.
lf=$(volume_of "$if_")
emu "fault disk:w3 write scsiStatus lba=2080 blocks=64"
failed=$("$T" --run "refresh; device $if_; drive $lf; fs FAT32; quick on; start; wait;
  shot $S/vm-window-4-failed.png; close")
echo "$failed"
echo "$failed" | grep -q 'Format Failed!' || fail "no \"Format Failed!\""
echo "$failed" | grep -q 'Format Success!' && fail "a failed format reported success"
for shot in 1-listed 2-fat32-done 3-ntfs-done 4-failed; do
  [ -s "$S/vm-window-$shot.png" ] || fail "no screenshot vm-window-$shot.png"
done
[ $status = 0 ] && echo "window: all checks passed"
exit $status
