#!/bin/sh
# In the rig's guest (bench/vm_bench.sh writes the settings before this):
# the format bench on each disk the emulator serves, through the real
# usb-storage and uas drivers. BENCH_FILE is the bench the emulator serves,
# DISKS the number of disks it serves, BENCH_ARGS what tarvo-bench gets
# besides --device and --emulator-bench.
i=0
while [ "$(ls -d /sys/block/sd* 2>/dev/null | wc -l)" -lt "$DISKS" ] && [ $i -lt 300 ]; do
  sleep 0.1; i=$((i + 1))
done
sleep 1 # the partition scan of the last disk
status=0 done=0
for b in /sys/block/sd*; do
  node=/dev/${b##*/}
  echo "== $node"
  out=$(mktemp)
  # shellcheck disable=SC2086 # BENCH_ARGS holds several arguments
  "$VM_BUILD/bench/tarvo-bench" format --device "$node" --emulator-bench "$BENCH_FILE" \
    $BENCH_ARGS >"$out" 2>&1
  s=$?
  cat "$out"
  if [ $s = 0 ] && grep -qx 'outcome: success' "$out" && ! grep -q '^floor-outcome: failure' "$out"; then
    done=$((done + 1))
  elif [ $s = 0 ]; then
    status=1
  else
    status=$s
  fi
  rm -f "$out"
done
if [ "$done" != "$DISKS" ]; then
  echo "vm_bench: $done of the $DISKS emulated disks benched successfully"
  [ $status != 0 ] || status=1
fi
exit $status
