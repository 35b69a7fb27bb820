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
#                     [--name NAME] [--timeout SECONDS]
#
# The guest's output is BUILD/vm-work/NAME/share/guest.log (NAME: vmbench),
# the emulator's log of every command beside it (emu.log). It fails unless
# every disk of BENCH was benched with "outcome: success".
#
# Needs what the vm tests need (qemu-system-x86_64, the guest kernel, a build
# with tarvo-usb-emu and tarvo-bench). Exits with the guest's status (77 when
# the rig cannot run here).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD="$HERE/../build/default" BENCH="$HERE/vm-bench.json" RUNS=5 COMPARE=--compare TIMEOUT=1800
NAME=vmbench
while [ $# -gt 0 ]; do
  case "$1" in
    --build) BUILD=$2; shift 2 ;;
    --bench) BENCH=$2; shift 2 ;;
    --runs) RUNS=$2; shift 2 ;;
    --no-compare) COMPARE=""; shift ;;
    --name) NAME=$2; shift 2 ;;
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

# The guest's load lines are the guest's own; what decides whether the
# figures can be compared is the host's load (two CPUs: above 2 the guest's
# CPU waits for its turn).
before=$(cut -d' ' -f1-3 /proc/loadavg)
echo "host-load-before: $before"
status=0
"$HERE/../vm/run-guest.sh" --build "$BUILD" --name "$NAME" --bench "$BENCH" --script "$SCRIPT" \
  --timeout "$TIMEOUT" || status=$?
# The emulator's own time for the 64 KiB pieces (ours and the floor's), from
# its log: what a command costs beside the guest's kernel, QEMU and the socket.
LOG="$BUILD/vm-work/$NAME/share/emu.log"
if [ -f "$LOG" ]; then
  awk '$3 == "scsi" && $7 == "65536" {
         op = substr($5, 5, 2); t = $(NF - 1); sub(/^\(/, "", t)
         if (op == "2a" || op == "28") print $2, op, t
       }' "$LOG" | sort -k1,1 -k2,2 -k3,3g |
    awk 'function out() {
           printf "emulator-ms-min-median-max: %s %s of 64 KiB (%d): %.4f %.4f %.4f\n", dev,
                  op == "2a" ? "WRITE (10)" : "READ (10)", n, v[0],
                  n % 2 ? v[int(n / 2)] : (v[n / 2 - 1] + v[n / 2]) / 2, v[n - 1]
           n = 0
         }
         { if (n > 0 && ($1 != dev || $2 != op)) out(); dev = $1; op = $2; v[n++] = $3 }
         END { if (n > 0) out() }'
fi
after=$(cut -d' ' -f1-3 /proc/loadavg)
echo "host-load-after: $after"
if awk -v a="${before%% *}" -v b="${after%% *}" 'BEGIN { exit !(a > 2 || b > 2) }'; then
  echo "host-reliability: unreliable (the host's 1-minute load above 2)"
else
  echo "host-reliability: reliable"
fi
exit $status
