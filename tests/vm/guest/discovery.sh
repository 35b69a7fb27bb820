#!/bin/sh
# In the guest (vm/run-guest.sh): the backend's MBR reading against the
# kernel's own partition numbering on loop devices (the guest's kernel has the
# MSDOS parser the build machines lack), then discovery, identify and sense.
status=0
"$VM_BUILD/tests/linux/tarvo_linux_tests" --gtest_filter='Tables/PartitionNumbering.*' || status=1
"$VM_BUILD/tests/vm/tarvo_vm_guest_tests" --gtest_filter='Discovery.*' || status=1
exit $status
