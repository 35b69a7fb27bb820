#!/bin/sh
# In the guest (vm/run-guest.sh): a Halvern disk behind a bridge whose every
# answer comes 200 ms late (tests/vm/benches/wild.json, device "slow") is
# listed, and a quick FAT32 format of the whole disk succeeds with the
# progress moving; the event loop's longest stalls are printed.
set -u
T="$VM_BUILD/app/tarvo"
XDG_RUNTIME_DIR=$(mktemp -d)
export XDG_RUNTIME_DIR
status=0
fail() { echo "wild_slow: FAILED: $*"; status=1; }
. "$VM_SOURCE/tests/vm/guest/common.sh"
up() { cut -d' ' -f1 /proc/uptime; }
secs() { awk "BEGIN { printf \"%.1f\", $2 - $1 }"; }
for _ in $(seq 300); do [ -n "$(disk_of HVX001)" ] && break; sleep 0.1; done

# A Halvern disk behind a bridge that answers 200 ms late: listed, and a
# quick FAT32 format of the whole disk succeeds with the progress moving.
emu "plug slow"
wait_disk HVX002 present || fail "slow: no disk appeared"
sleep 1
listing=$("$T" --run "refresh; close" 2>&1)
devices=$(echo "$listing" | grep '^devices: ' | tail -n 1 | sed 's/^devices: //')
index=$(echo "$devices" | tr '|' '\n' | sed 's/^ *//; s/ *$//' | grep -n ': Desk Drive$' |
  head -n 1 | cut -d: -f1 | awk '{ print $1 - 1 }')
if [ -z "$index" ]; then
  fail "slow: the Halvern disk behind the slow bridge is not listed: $devices"
else
  start=$(up)
  run=$("$T" --run "stall; refresh; stall; device $index; stall; drive Whole Hard Disk; fs FAT32;
    label SLOW; quick on; stall; start; wait; stall; close" 2>&1)
  end=$(up)
  echo "$run" | sed 's/^/  slow: /'
  echo "$run" | grep -q '^status: Format Success!$' || fail "slow: no \"Format Success!\""
  moves=$(echo "$run" | grep '^progress: ' | sort -u | wc -l)
  [ "$moves" -ge 3 ] || fail "slow: the progress moved $moves times"
  d=$(disk_of HVX002)
  [ "$(blkid -p -o value -s VERSION "/dev/${d}1")" = FAT32 ] || fail "slow: not FAT32: /dev/${d}1"
  fsck.fat -n "/dev/${d}1" >/dev/null || fail "slow: fsck.fat -n /dev/${d}1"
  stalls=$(echo "$run" | sed -n 's/^stall: \([0-9]*\) ms$/\1/p' | tr '\n' ' ' | sed 's/ $//; s/ /, /g')
  echo "wild_slow: slow Halvern bridge (200 ms): refresh, selection and FAT32 quick of the" \
    "whole disk in $(secs "$start" "$end") s, $moves progress values, stalls $stalls ms"
fi

[ $status = 0 ] && echo "wild_slow: all checks passed"
exit $status
