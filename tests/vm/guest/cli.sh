#!/bin/sh
# In the guest (vm/run-guest.sh): tarvo list and tarvo format on the real
# kernel's USB stack, on the emulated disk of tests/vm/benches/cli.json.
set -u
T="$VM_BUILD/app/tarvo"
status=0
fail() { echo "cli: FAILED: $*"; status=1; }
. "$VM_SOURCE/tests/vm/guest/common.sh"

for _ in $(seq 300); do [ -n "$(disk_of HVL001)" ] && break; sleep 0.1; done
sleep 1
d=$(disk_of HVL001)
[ -n "$d" ] || { echo "cli: FAILED: no disk with serial HVL001"; exit 1; }

listed=$("$T" list --json) || fail "tarvo list --json: status $?"
echo "$listed"
echo "$listed" | grep -q '"serial": "HVL001"' || fail "list does not show HVL001"
echo "$listed" | grep -q "\"node\": \"/dev/$d\"" || fail "list does not give /dev/$d"

progress=$("$T" format HVL001 --whole-disk --fs fat32 --label CLIVM --yes --progress json)
code=$?
echo "$progress"
[ $code = 0 ] || fail "format: status $code"
[ "$(echo "$progress" | tail -n 1)" = '{"result":"done","exit":0}' ] || fail "last line"
echo "$progress" | grep -q '"phase":"Formatting"' || fail "no Formatting phase"
echo "$progress" | grep -q '"phase":"Format Success!","percent":100' || fail "no success"
[ "$(blkid -p -o value -s VERSION "/dev/${d}1")" = FAT32 ] || fail "not FAT32: /dev/${d}1"
[ "$(blkid -p -o value -s LABEL "/dev/${d}1")" = CLIVM ] || fail "label of /dev/${d}1"
fsck.fat -n "/dev/${d}1" || fail "fsck.fat -n /dev/${d}1"

# A volume another program holds open is refused with the holder named, and
# the holder keeps it.
sleep 120 <"/dev/${d}1" &
holder=$!
sleep 0.5
refused=$("$T" format HVL001 --volume 1 --fs ntfs --yes 2>&1)
code=$?
echo "$refused"
[ $code = 3 ] || fail "format of a held volume: status $code"
echo "$refused" | grep -q "is held open by process $holder (sleep)" || fail "the holder is not named"
kill $holder
[ "$(blkid -p -o value -s VERSION "/dev/${d}1")" = FAT32 ] || fail "the refused format wrote"
[ $status = 0 ] && echo "cli: all checks passed"
exit $status
