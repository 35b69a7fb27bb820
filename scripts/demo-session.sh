#!/bin/sh
# The main job on the built program: tarvo-sim on the default bench.
#
# Without a display (or with TARVO_DEMO=script) it drives the window offscreen
# through --run, in a fresh state folder (out/state):
#   1. refresh and choose the 500 GB vendor disk "1: Portable Drive";
#   2. format the whole disk as FAT32 with the label HALVERN500;
#   3. choose the 2 TB vendor disk "3: Desk Drive" (4096-byte sectors) and
#      format its volume F: as NTFS; its partition starts at sector 63, so the
#      job first moves it to sector 64.
# It prints what the window shows (one line per change), saves screenshots of
# the window at the main moments in out/, then checks each result with tools
# nobody here wrote: fsck.fat -n and blkid on the FAT32 volume, blkid on the
# NTFS volume. It exits non-zero when a step or a check fails.
#
# With a display it opens the window for a person to use instead.
#
# Usage: scripts/demo-session.sh [STEPS]   (STEPS: see `tarvo-sim --help`;
#                                           given STEPS run without the checks)
# TARVO_SIM names the program (default build/default/app/tarvo-sim);
# TARVO_TIME_SCALE scales the program's fixed waits (default 0.05).
set -eu
cd "$(dirname "$0")/.."
SIM="${TARVO_SIM:-build/default/app/tarvo-sim}"
if [ ! -x "$SIM" ]; then
  echo "demo: $SIM is not built; run scripts/setup.sh first" >&2
  exit 1
fi
SCALE="${TARVO_TIME_SCALE:-0.05}"
STATE=out/state

if [ $# -eq 0 ] && [ "${TARVO_DEMO:-}" != "script" ] &&
   { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; }; then
  echo "demo: opening the window (tarvo-sim on the default bench)"
  mkdir -p "$STATE"
  exec "$SIM" --state "$STATE" --time-scale "$SCALE"
fi

# Qt wants a private runtime folder; this run gets a fresh one.
RUNTIME=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-demo-XXXXXX")
chmod 700 "$RUNTIME"
trap 'rm -rf "$RUNTIME"' EXIT
export XDG_RUNTIME_DIR="$RUNTIME"

rm -rf "$STATE"
mkdir -p "$STATE"

if [ $# -gt 0 ]; then
  echo "demo: tarvo-sim --run \"$1\""
  exec "$SIM" --state "$STATE" --time-scale "$SCALE" --run "$1"
fi

rm -f out/demo-1-listed.png out/demo-2-formatting.png out/demo-3-fat32-done.png \
      out/demo-4-ntfs-done.png
STEPS="refresh; device 0; shot out/demo-1-listed.png;
  drive Whole Hard Disk; fs FAT32; label HALVERN500; start; shot out/demo-2-formatting.png;
  wait; shot out/demo-3-fat32-done.png;
  device 1; drive F:; fs NTFS; label DESK2TB; start; wait; shot out/demo-4-ntfs-done.png;
  close"
echo "demo: tarvo-sim on the default bench, --time-scale $SCALE, state in $STATE"
echo "demo: what the window shows:"
{
  code=0
  "$SIM" --state "$STATE" --time-scale "$SCALE" --run "$STEPS" || code=$?
  echo "$code" > "$RUNTIME/status"
} | tee "$RUNTIME/session.txt"
status=$(cat "$RUNTIME/status")
if [ "$status" -ne 0 ]; then
  echo "demo: FAILED: tarvo-sim ended with status $status" >&2
fi
for shot in out/demo-1-listed.png out/demo-2-formatting.png out/demo-3-fat32-done.png \
            out/demo-4-ntfs-done.png; do
  if [ -f "$shot" ]; then
    echo "demo: screenshot saved: $shot"
  fi
done
successes=$(grep -c '^status: Format Success!$' "$RUNTIME/session.txt" || true)
if [ "$successes" -ne 2 ]; then
  echo "demo: FAILED: the window showed \"Format Success!\" $successes times, not 2" >&2
  status=1
fi

# Little-endian unsigned number of SIZE bytes at OFFSET of FILE.
number() { od -An -t "u$2" -j "$1" -N "$2" "$3" | tr -d ' \n'; }

# FAT32 on the volume of MBR entry 0 of an image with SECTOR-byte sectors.
check_fat32() {
  image=$1 sector=$2 label=$3
  if [ ! -f "$image" ]; then
    echo "demo: FAILED: $image is missing" >&2
    return 1
  fi
  offset=$(( $(number 454 4 "$image") * sector ))
  echo "demo: $image: FAT32 volume at byte $offset"
  probe=$(blkid -p -O "$offset" "$image" || true)
  echo "demo:   blkid: $probe"
  case "$probe" in
    *'TYPE="vfat"'*) ;;
    *) echo "demo: FAILED: blkid finds no FAT file system" >&2; return 1 ;;
  esac
  case "$probe" in
    *'VERSION="FAT32"'*) ;;
    *) echo "demo: FAILED: blkid finds no FAT32" >&2; return 1 ;;
  esac
  case "$probe" in
    *"LABEL=\"$label\""*) ;;
    *) echo "demo: FAILED: the label is not $label" >&2; return 1 ;;
  esac
  # fsck.fat checks a sparse copy of the volume: as long as the volume, with
  # the bytes of its reserved sectors, both FATs and the root cluster copied
  # (the rest of the data area holds no file).
  bps=$(number $((offset + 11)) 2 "$image")
  spc=$(number $((offset + 13)) 1 "$image")
  reserved=$(number $((offset + 14)) 2 "$image")
  fats=$(number $((offset + 16)) 1 "$image")
  total=$(number $((offset + 32)) 4 "$image")
  fatsize=$(number $((offset + 36)) 4 "$image")
  copy="$RUNTIME/fat32-volume.img"
  rm -f "$copy"
  truncate -s $((total * bps)) "$copy"
  dd if="$image" of="$copy" bs=1M iflag=skip_bytes,count_bytes skip="$offset" \
     count=$(( (reserved + fats * fatsize + spc) * bps )) conv=notrunc,sparse status=none
  if ! fsck.fat -n "$copy" > "$RUNTIME/fsck.txt" 2>&1; then
    sed 's/^/demo:   fsck.fat: /' "$RUNTIME/fsck.txt"
    echo "demo: FAILED: fsck.fat -n reports problems" >&2
    return 1
  fi
  sed 's/^/demo:   fsck.fat: /' "$RUNTIME/fsck.txt"
  rm -f "$copy"
}

# NTFS on the volume of MBR entry 0, which must start at sector START.
check_ntfs() {
  image=$1 sector=$2 start=$3
  if [ ! -f "$image" ]; then
    echo "demo: FAILED: $image is missing" >&2
    return 1
  fi
  first=$(number 454 4 "$image")
  offset=$((first * sector))
  echo "demo: $image: NTFS volume at sector $first (byte $offset)"
  if [ "$first" -ne "$start" ]; then
    echo "demo: FAILED: the partition starts at sector $first, not $start" >&2
    return 1
  fi
  probe=$(blkid -p -O "$offset" "$image" || true)
  echo "demo:   blkid: $probe"
  case "$probe" in
    *'TYPE="ntfs"'*) ;;
    *) echo "demo: FAILED: blkid finds no NTFS" >&2; return 1 ;;
  esac
}

echo "demo: checking the results"
check_fat32 "$STATE/halvern500.img" 512 HALVERN500 || status=1
check_ntfs "$STATE/halvern2tb.img" 4096 64 || status=1
if [ "$status" -eq 0 ]; then
  echo "demo: both formats succeeded and the tools find clean file systems"
fi
exit "$status"
