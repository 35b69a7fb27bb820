#!/bin/sh
# Sets up, builds and runs every test (the default build), then every test
# again under AddressSanitizer+UBSan (clang) and under ThreadSanitizer (gcc),
# and each fuzz target for a few seconds from its seeds (docs/fuzzing.md).
# Prints the build and test time of each preset with the load average.
# Usage: scripts/test.sh            everything
#        TARVO_SANITIZERS=0 scripts/test.sh   the default build only
set -eu
cd "$(dirname "$0")/.."
JOBS="$(nproc)"

timed() { # label command...
  label="$1"
  shift
  start=$(date +%s)
  "$@"
  echo "test: $label took $(($(date +%s) - start)) s (load average $(cut -d' ' -f1-3 /proc/loadavg))"
}

timed "default build" scripts/setup.sh default
timed "default tests" ctest --preset default -j "$JOBS"
if [ "${TARVO_SANITIZERS:-1}" != "0" ]; then
  for preset in asan tsan; do
    cmake --preset "$preset" >/dev/null
    timed "$preset build" cmake --build --preset "$preset" -j "$JOBS"
    timed "$preset tests" ctest --preset "$preset" -j "$JOBS"
  done
  timed "fuzz targets" ctest --preset fuzz -j "$JOBS"
fi
echo "test: all tests passed"
