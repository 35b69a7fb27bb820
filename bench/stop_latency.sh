#!/bin/bash
# Time from the answer Yes to "Do you really want to stop formatting?" to the
# end of the tarvo-sim process, for a stop in each phase of a format job.
# Waits run in real time (--time-scale 1). Each line gives the phase, the
# time in seconds and the load average (1 min) when the session ended.
#
# Usage: bench/stop_latency.sh [TARVO_SIM [PHASE-PATTERN]]
#   (default build/default/app/tarvo-sim, every phase; a pattern such as
#   'FAT32' keeps the phases whose name matches it)
set -u
SIM="${1:-build/default/app/tarvo-sim}"
ONLY="${2:-}"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

# Two vendor disks: "0: Large Drive" of 1 TiB, for the FAT32 phases (a full
# FAT32 format of it takes long enough to be stopped midway), and
# "1: Small Drive" of 8 GiB, for the NTFS phases and the waits. Both hold one
# partition at sector 63, so that a volume job moves it (and waits 5 s and
# 8 s) and a whole-disk job waits for its new volume.
device() { # id, product, serial
  cat <<JSON
{"device": {"id": "$1_usb", "vendorId": "0x3F1A", "productId": "0x0539",
  "instanceId": "USB\\\\VID_3F1A&PID_0539\\\\$3", "manufacturer": "Halvern",
  "product": "$2", "serial": "$3", "bridge": {"chipTag": "j339", "dialects": [2]},
  "drive": {"model": "HALVERN HDD", "serial": "$3-0001", "firmware": "HV01"}, "disk": "$1"}}
JSON
}
cat > "$WORK/bench.json" <<JSON
{
  "letterDelayMs": 2000,
  "disks": [
    {"id": "large", "sectors": 2147483648, "partitions": [{"start": 63, "sectors": 2147483585, "type": "0x07"}]},
    {"id": "small", "sectors": 16777216, "partitions": [{"start": 63, "sectors": 16777153, "type": "0x07"}]}
  ],
  "controllers": [{"id": "xhci0", "fixedNumber": 0, "rootHub": {
    "name": "USB#ROOT_HUB30#4&1a2b3c4d&0&0#{f18a0e88-c30c-11d0-8815-00a0c906bed8}",
    "ports": [$(device large "Large Drive" HVL001), $(device small "Small Drive" HVS001)]}}]
}
JSON

# name | steps up to the moment of the stop (then "close", answered Yes)
PHASES=(
  "whole-disk volume wait|device 1; drive Whole Hard Disk; fs FAT32; start; wait status Getting"
  "wait after the partition move|device 1; drive D:; fs FAT32; start; wait status Ready"
  "FAT32 quick|device 0; drive Whole Hard Disk; fs FAT32; quick on; start; wait status Formatting"
  "FAT32 full|device 0; drive Whole Hard Disk; fs FAT32; quick off; start; wait progress 10"
  "NTFS quick|device 1; drive Whole Hard Disk; fs NTFS; quick on; start; wait status Formatting"
  "NTFS full|device 1; drive Whole Hard Disk; fs NTFS; quick off; start; wait progress 5"
)

stamp() { date +%s.%N; }

for phase in "${PHASES[@]}"; do
  name="${phase%%|*}"
  if [ -n "$ONLY" ] && ! [[ "$name" =~ $ONLY ]]; then
    continue
  fi
  steps="${phase#*|}; close"
  state="$WORK/state-${RANDOM}"
  "$SIM" --bench "$WORK/bench.json" --state "$state" --time-scale 1 --run "$steps" \
    2>"$WORK/errors" | while IFS= read -r line; do printf '%s %s\n' "$(stamp)" "$line"; done \
    >"$WORK/out"
  ended="$(stamp)"
  asked="$(grep -m1 ' box: Do you really want to stop formatting?' "$WORK/out" | cut -d' ' -f1)"
  if [ -z "$asked" ]; then
    echo "$name: no stop was asked (the job ended first?)"; cat "$WORK/out" "$WORK/errors"
    continue
  fi
  outcome="$(grep -E ' status: Format (Success|Failed)!' "$WORK/out" | head -1 | cut -d' ' -f3-)"
  printf '%-32s %6.2f s   load %s%s\n' "$name" "$(echo "$ended - $asked" | bc)" \
    "$(cut -d' ' -f1 /proc/loadavg)" "${outcome:+   (reported: $outcome)}"
  rm -rf "$state"
done
