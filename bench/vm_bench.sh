#!/bin/bash
# The quick FAT32 bench on emulated USB disks inside the VM rig: boots the
# guest with the emulator serving BENCH (default: bench/vm-bench.json, one
# bulk-only and one UAS disk) and runs `tarvo-bench format --device /dev/sdX
# --emulator-bench BENCH` on each disk there: ours, the floor through the
# same transport and mkfs.fat on the same partition (docs/performance.md,
# "Inside the virtual machine"). Prints the host's load average before and
# after; the guest's own load lines are the guest's.
#
#   bench/vm_bench.sh [--build BUILD] [--bench BENCH] [--runs N] [--no-compare]
#                     [--timeout SECONDS]
#
# Needs what the vm tests need (qemu-system-x86_64, the guest kernel, a build
# with tarvo-usb-emu and tarvo-bench). Exits with the guest's status (77 when
# the rig cannot run here).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD="$HERE/../build/default" BENCH="$HERE/vm-bench.json" RUNS=5 COMPARE=--compare TIMEOUT=1800
while [ $# -gt 0 ]; do
  case "$1" in
    --build) BUILD=$2; shift 2 ;;
    --bench) BENCH=$2; shift 2 ;;
    --runs) RUNS=$2; shift 2 ;;
    --no-compare) COMPARE=""; shift ;;
    --timeout) TIMEOUT=$2; shift 2 ;;
    *) echo "vm_bench: unknown argument $1" >&2; exit 2 ;;
  esac
done
case "$RUNS" in ''|*[!0-9]*) echo "vm_bench: --runs takes a whole number" >&2; exit 2 ;; esac
BUILD=$(cd "$BUILD" && pwd)
BENCH=$(cd "$(dirname "$BENCH")" && pwd)/$(basename "$BENCH")
[ -x "$BUILD/bench/tarvo-bench" ] || { echo "vm_bench: $BUILD/bench/tarvo-bench is not built" >&2; exit 1; }
case "$BENCH" in *"'"*) echo "vm_bench: the bench path may hold no quote: $BENCH" >&2; exit 2 ;; esac
DISKS=$(grep -c '"disk":' "$BENCH")

SCRIPT=$(mktemp)
trap 'rm -f "$SCRIPT"' EXIT
{
  printf "BENCH_FILE='%s' DISKS=%s BENCH_ARGS='--runs %s %s'\n" "$BENCH" "$DISKS" "$RUNS" "$COMPARE"
  cat "$HERE/vm_bench_guest.sh"
} >"$SCRIPT"

echo "host-load-before: $(cut -d' ' -f1-3 /proc/loadavg)"
status=0
"$HERE/../vm/run-guest.sh" --build "$BUILD" --name vmbench --bench "$BENCH" --script "$SCRIPT" \
  --timeout "$TIMEOUT" || status=$?
echo "host-load-after: $(cut -d' ' -f1-3 /proc/loadavg)"
exit $status
