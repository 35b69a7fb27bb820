#!/bin/sh
# In the guest (vm/run-guest.sh): tarvo list, tarvo health, tarvo format and
# tarvo --diagnose on the real kernel's USB stack, on the emulated disks of
# tests/vm/benches/cli.json.
set -u
T="$VM_BUILD/app/tarvo"
status=0
fail() { echo "cli: FAILED: $*"; status=1; }
. "$VM_SOURCE/tests/vm/guest/common.sh"

for _ in $(seq 300); do [ -n "$(disk_of HVL001)" ] && [ -n "$(disk_of HVL002)" ] && break; sleep 0.1; done
sleep 1
d=$(disk_of HVL001)
[ -n "$d" ] || { echo "cli: FAILED: no disk with serial HVL001"; exit 1; }
[ -n "$(disk_of HVL002)" ] || fail "no disk with serial HVL002"

# Health through the real kernel: SMART and the device statistics log of a
# healthy drive behind a bulk-only bridge (dialect 2), and of a failing one
# with pending sectors behind a UAS bridge (dialect 1). has TEXT LINE: the
# exact line is in TEXT; check_text SERIAL LINE...: tarvo health SERIAL
# prints each LINE (and exits 0: a failing drive is a result).
has() { printf '%s\n' "$1" | grep -qxF "$2"; }
check_text() {
  serial=$1
  shift
  text=$("$T" health "$serial") || fail "health $serial: status $?"
  echo "$text"
  for line in "$@"; do
    has "$text" "$line" || fail "health $serial: no line \"$line\""
  done
}
check_text HVL001 "SMART status: passed" "Reallocated sectors: 0" "Pending sectors: 0" \
  "Offline uncorrectable sectors: 0" "Power-on hours: 1234" "Temperature: 33 C" \
  "Device statistics: power-on hours 1234, temperature 33 C (lowest 18 C, highest 47 C), reallocated sectors 0, pending sectors 0"
check_text HVL002 "SMART status: threshold exceeded" "Reallocated sectors: 1900" \
  "Pending sectors: 24" "Offline uncorrectable sectors: 7" "Power-on hours: 25840" \
  "Temperature: 38 C" "Device statistics: power-on hours 25840, pending sectors 24"
# health --json: SERIAL, then members the document must hold.
check_json() {
  serial=$1
  shift
  json=$("$T" health "$serial" --json) || fail "health $serial --json: status $?"
  echo "$json"
  for member in "$@"; do
    printf '%s\n' "$json" | grep -qF "$member" || fail "health $serial --json: no $member"
  done
}
check_json HVL001 '"status": "passed"' '"pendingSectors": 0' '"powerOnHours": 1234' \
  '"via": "READ LOG EXT"' '"lowestTemperatureCelsius": 18'
check_json HVL002 '"status": "threshold exceeded"' '"pendingSectors": 24' \
  '"offlineUncorrectable": 7' '"powerOnHours": 25840'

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
# --diagnose gives each listed disk's health under its line.
diagnosis=$("$T" --diagnose) || fail "tarvo --diagnose: status $?"
echo "$diagnosis"
has "$diagnosis" "    SMART: passed; reallocated sectors 0, pending sectors 0, offline uncorrectable sectors 0, power-on hours 1234, temperature 33 C" ||
  fail "--diagnose: no SMART line for HVL001"
has "$diagnosis" "    SMART: threshold exceeded; reallocated sectors 1900, pending sectors 24, offline uncorrectable sectors 7, power-on hours 25840, temperature 38 C" ||
  fail "--diagnose: no SMART line for HVL002"
has "$diagnosis" "    device statistics (READ LOG EXT): power-on hours 25840, pending sectors 24" ||
  fail "--diagnose: no device statistics line for HVL002"
[ $status = 0 ] && echo "cli: all checks passed"
exit $status
