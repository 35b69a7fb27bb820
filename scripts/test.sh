#!/bin/sh
# Sets up, builds and runs every test (the default build, the virtual machine
# and the package check among them); then builds everything again under
# AddressSanitizer+UBSan (clang, the fuzz targets included) and runs every
# test of that build and each fuzz target for a few seconds from its seeds
# (docs/fuzzing.md); then builds everything under ThreadSanitizer (gcc) and
# runs every test of that build.
# Prints the build and test time of each stage with the load average.
# Usage: scripts/test.sh                      everything
#        TARVO_SANITIZERS=0 scripts/test.sh   the default build only
#        TARVO_ASAN=0 / TARVO_TSAN=0          skip one of the sanitizer builds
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
# The Debian packages of the default build, unpacked and checked, in a folder
# of their own (out/ holds the hardened release packages of scripts/package.sh).
timed "package" env TARVO_PACKAGE_FROM=build/default TARVO_PACKAGE_OUT=out/test-package \
  scripts/package.sh
if [ "${TARVO_SANITIZERS:-1}" != "0" ]; then
  # The sanitizer test presets leave out the virtual-machine tests, which
  # the default build runs (docs/sanitizers.md says why).
  if [ "${TARVO_ASAN:-1}" != "0" ]; then
    cmake --preset asan >/dev/null
    timed "asan build" cmake --build --preset asan -j "$JOBS"
    timed "asan tests" ctest --preset asan -j "$JOBS"
    timed "fuzz targets" ctest --preset fuzz -j "$JOBS"
  fi
  if [ "${TARVO_TSAN:-1}" != "0" ]; then
    cmake --preset tsan >/dev/null
    timed "tsan build" cmake --build --preset tsan -j "$JOBS"
    timed "tsan tests" ctest --preset tsan -j "$JOBS"
  fi
fi
echo "test: all tests passed"
