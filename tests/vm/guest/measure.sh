#!/bin/sh
# In the guest, by hand (docs/vm-rig.md): command round trips per disk, and
# the load of the host beside them.
for _ in $(seq 300); do [ -e /sys/class/block/sdf ] && break; sleep 0.1; done
sleep 1
"$VM_BUILD/tests/vm/tarvo-vm-round-trip" 300
for b in /sys/block/sd*; do
  echo "$(basename "$b"): $(dd if="/dev/$(basename "$b")" of=/dev/null bs=1M count=32 iflag=direct 2>&1 | tail -n 1)"
done
