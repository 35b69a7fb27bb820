#!/bin/sh
# In the guest (vm/run-guest.sh): discovery, identify and sense tests.
exec "$VM_BUILD/tests/vm/tarvo_vm_guest_tests" --gtest_filter='Discovery.*'
