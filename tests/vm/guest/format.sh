#!/bin/sh
# In the guest (vm/run-guest.sh): layout, formats, device events, faults, in this order.
exec "$VM_BUILD/tests/vm/tarvo_vm_guest_tests" --gtest_filter='Formats.*'
