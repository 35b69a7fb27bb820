#!/bin/sh
# Sets up, builds and runs every test (the default build), then the engine
# tests again under AddressSanitizer+UBSan and ThreadSanitizer.
# Usage: scripts/test.sh            everything
#        TARVO_SANITIZERS=0 scripts/test.sh   the default build only
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh default
ctest --preset default -j "$(nproc)"
if [ "${TARVO_SANITIZERS:-1}" != "0" ]; then
  for preset in asan tsan; do
    scripts/setup.sh "$preset"
    ctest --preset "$preset" -j "$(nproc)" -L sanitize
  done
fi
echo "test: all tests passed"
