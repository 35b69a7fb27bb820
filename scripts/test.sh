#!/bin/sh
# Sets up, builds and runs every test (the default build, the virtual machine
# and the package check among them), then the engine tests again under
# AddressSanitizer+UBSan (clang) and ThreadSanitizer (gcc), and each fuzz
# target for a few seconds from its seeds (docs/fuzzing.md).
# Prints the build and test time of each stage with the load average.
# Usage: scripts/test.sh            everything
#        TARVO_SANITIZERS=0 scripts/test.sh   the default build only
set -eu
cd "$(dirname "$0")/.."
JOBS="$(nproc)"
. scripts/compiler_cache.sh

timed() { # label command...
  label="$1"
  shift
  start=$(date +%s)
  "$@"
  echo "test: $label took $(($(date +%s) - start)) s (load average $(cut -d' ' -f1-3 /proc/loadavg))"
}

timed "default build" scripts/setup.sh default
timed "default tests" ctest --preset default -j "$JOBS"
# The Debian package of the default build, unpacked and checked.
timed "package" env TARVO_PACKAGE_FROM=build/default scripts/package.sh
if [ "${TARVO_SANITIZERS:-1}" != "0" ]; then
  for preset in asan tsan; do
    cmake --preset "$preset" >/dev/null
    timed "$preset build" cmake --build --preset "$preset" -j "$JOBS"
    timed "$preset tests" ctest --preset "$preset" -j "$JOBS" -L sanitize
  done
  timed "fuzz targets" ctest --preset fuzz -j "$JOBS"
fi
echo "test: all tests passed"
