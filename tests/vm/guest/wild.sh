#!/bin/sh
# In the guest (vm/run-guest.sh): disks in the wild, tests/vm/benches/wild.json.
# One Halvern disk stays attached. Each other device is plugged alone and
# given a mounted vfat volume that a writer keeps copying a file to (direct
# I/O, synced) while `tarvo --run` starts and refreshes twice; then it is
# unplugged. For each device: whether the window listed it, the run's time,
# the event loop's longest stalls, the commands it left unanswered and the
# resets and re-enumerations it saw (the emulator's log and the kernel's), and
# whether every copy and the mount survived. `tarvo --diagnose` is asked about
# the devices whose misbehaviour it names. (wild_slow.sh formats a Halvern
# disk behind a slow bridge of the same bench, in a guest of its own.)
# The figures go to the share's wild-table.md; what is checked are outcomes
# (listed or not, unanswered commands and resets per plug, the copies), never
# times.
set -u
T="$VM_BUILD/app/tarvo"
S="$VM_SHARE"
XDG_RUNTIME_DIR=$(mktemp -d)
export XDG_RUNTIME_DIR
status=0
fail() { echo "wild: FAILED: $*"; status=1; }
. "$VM_SOURCE/tests/vm/guest/common.sh"
up() { cut -d' ' -f1 /proc/uptime; }
secs() { awk "BEGIN { printf \"%.1f\", $2 - $1 }"; }

# The emulator's log lines of a device since the last "mark begin ID".
emu_lines() { # id
  awk -v id="$1" '$2 == "-" && $3 == "mark" && $4 == "begin" && $5 == id { n = NR }
    { line[NR] = $0 } END { for (i = n; i <= NR; i++) print line[i] }' "$S/emu.log" |
    awk -v id="$1" '$2 == id'
}

for _ in $(seq 300); do [ -n "$(disk_of HVX001)" ] && break; sleep 0.1; done
sleep 1
[ -n "$(disk_of HVX001)" ] || { echo "wild: FAILED: no disk with serial HVX001"; exit 1; }
dd if=/dev/urandom of=/tmp/src bs=64k count=64 status=none
want=$(sha256sum </tmp/src | cut -d' ' -f1)
mkdir -p /tmp/mnt

table="$S/wild-table.md"
{
  echo "| device | bridge | listed | run | stalls: first paint, refresh, refresh | unanswered | resets (emulator) | resets, new devices (kernel) | mounted volume under a writer |"
  echo "|---|---|---|---|---|---|---|---|---|"
} >"$table"

# measure ID SERIAL WHAT mounted|bare: one row of the table; "mounted" puts
# the volume and its writer on the device.
measure() {
  id=$1 serial=$2 what=$3 mode=$4
  emu "plug $id"
  wait_disk "$serial" present || { fail "$id: no disk appeared"; return; }
  dev=$(disk_of "$serial")
  sleep 1
  rm -f /tmp/stop /tmp/writer.log
  if [ "$mode" = mounted ]; then
    mkfs.vfat -F 32 -n WILD "/dev/$dev" >/dev/null || fail "$id: mkfs.vfat /dev/$dev"
    mount -t vfat "/dev/$dev" /tmp/mnt || fail "$id: mount /dev/$dev"
  fi
  # Counted from here: the plug's own enumeration resets the port.
  emu "mark begin $id" >/dev/null
  kernel_from=$(($(dmesg | wc -l) + 1))
  writer=""
  if [ "$mode" = mounted ]; then
    (
      i=0
      while [ ! -e /tmp/stop ]; do
        dd if=/tmp/src of="/tmp/mnt/copy$((i % 4))" bs=64k oflag=direct conv=fsync status=none \
          2>/dev/null || echo "copy $i failed" >>/tmp/writer.log
        i=$((i + 1))
      done
      echo "copies $i" >>/tmp/writer.log
    ) &
    writer=$!
  fi
  start=$(up)
  # The shot makes the window paint for the first time before the refreshes:
  # the first stall is that paint (Qt starts its own threads for it), the
  # next two are the refreshes'.
  run=$("$T" --run "stall; shot /tmp/wild-$id.png; stall; refresh; stall; refresh; stall; close" 2>&1)
  code=$?
  end=$(up)
  touch /tmp/stop
  [ -n "$writer" ] && wait "$writer"
  echo "$run" | sed "s/^/  $id: /"
  [ $code = 0 ] || fail "$id: tarvo --run: status $code"
  devices=$(echo "$run" | grep '^devices: ' | tail -n 1 | sed 's/^devices: //')
  stalls=$(echo "$run" | sed -n 's/^stall: \([0-9]*\) ms$/\1/p' | tail -n 3 | tr '\n' ' ' |
    sed 's/ $//; s/ /, /g')
  lines=$(emu_lines "$id")
  unanswered=$(echo "$lines" | grep -c 'no answer (hangs until a reset)')
  resets=$(echo "$lines" | grep -c 'bus reset\|bulk-only reset\|uas task management')
  drops=$(echo "$lines" | grep -c 'drops off the bus')
  kernel=$(dmesg | sed -n "$kernel_from,\$p")
  kresets=$(echo "$kernel" | grep -c 'reset .*USB device')
  knew=$(echo "$kernel" | grep -c 'new .*USB device')
  # The copies, read back from the disk after a fresh mount.
  copies=0 failed=0 intact=0 written=0 mounted=yes outcome="not mounted"
  if [ "$mode" = mounted ]; then
    copies=$(sed -n 's/^copies //p' /tmp/writer.log)
    failed=$(grep -c 'failed' /tmp/writer.log)
    grep -q " /tmp/mnt " /proc/mounts || mounted=no
    if [ $mounted = yes ] && umount /tmp/mnt && mount -t vfat -o ro "/dev/$dev" /tmp/mnt; then
      for f in /tmp/mnt/copy*; do
        [ "$(sha256sum <"$f" | cut -d' ' -f1)" = "$want" ] && intact=$((intact + 1))
      done
      umount /tmp/mnt
    else
      umount /tmp/mnt 2>/dev/null
      mounted=no
    fi
    written=$((copies < 4 ? copies : 4))
    outcome="$copies written, $failed failed; $intact of $written read back intact"
  fi
  echo "| $id | $what | $devices | $(secs "$start" "$end") s | $stalls ms | $unanswered |" \
    "$resets | $kresets, $knew | $outcome |" >>"$table"
  eval "row_${id}_devices=\$devices row_${id}_unanswered=\$unanswered row_${id}_resets=\$resets"
  eval "row_${id}_drops=\$drops row_${id}_intact=\$intact row_${id}_written=\$written"
  eval "row_${id}_failed=\$failed row_${id}_mounted=\$mounted"
  # tarvo list, a process of its own, leaves at most one command unanswered
  # too (it sends nothing more to a device once one went unanswered).
  case "$id" in hang | hangall)
    emu "mark begin $id" >/dev/null
    "$T" list >/dev/null 2>&1 || fail "$id: tarvo list: status $?"
    listed_unanswered=$(emu_lines "$id" | grep -c 'no answer (hangs until a reset)')
    [ "$listed_unanswered" -le 1 ] || fail "$id: tarvo list left $listed_unanswered unanswered"
    ;;
  esac
  # What --diagnose says of it (a process of its own: it asks the device anew).
  case "$id" in hang | disconnect | noata)
    diag=$("$T" --diagnose 2>&1)
    echo "$diag" | grep -F "$serial" | sed "s/^/  $id: diagnose: /"
    eval "row_${id}_diagnose=\$(echo \"\$diag\" | grep -F \"\$serial\")"
    ;;
  esac
  emu "unplug $id"
  wait_disk "$serial" gone || fail "$id: the disk did not go"
}

# The devices the kernel may reset carry the mounted volume and its writer.
measure illegal FX01 'ILLEGAL REQUEST to everything' mounted
measure hang FX02 'no answer to 0xFE, 0xDF' mounted
measure hanguas FX03 'no answer to 0xFE, 0xDF (UAS)' mounted
measure hangall FX04 'no answer to 0xFE, 0xDF, 0x85, 0xA1' mounted
measure disconnect FX05 'drops off the bus on 0xFE, 0xDF for 2 s' mounted
measure slowother FX06 'every answer 200 ms late' bare
measure attention FX07 'UNIT ATTENTION every 3rd command' mounted
measure short FX08 'IDENTIFY, INQUIRY cut to 40 bytes' bare
measure residue FX09 'residue claims the whole length' bare
grep -q '1a2b:000a:t' /sys/module/usb_storage/parameters/quirks ||
  fail "the kernel has not the quirk the bench asks for: $(cat /sys/module/usb_storage/parameters/quirks)"
measure noata FX0A 'usb-storage quirk t (NO_ATA_1X)' bare

v() { eval "echo \"\${row_$1_$2:-}\""; }
for id in illegal hang hanguas hangall disconnect slowother attention short residue noata; do
  # Only the Halvern disk is listed, whatever the other device does.
  devs=$(v "$id" devices)
  case "$devs" in
  *Portable\ Drive*) ;;
  *) fail "$id: the Halvern disk is not listed: $devs" ;;
  esac
  case "$devs" in *Disk\ *) fail "$id: the other device is listed: $devs" ;; esac
  # At most one unanswered command per plug (the start and two refreshes).
  [ "$(v "$id" unanswered)" -le 1 ] || fail "$id: $(v "$id" unanswered) unanswered commands"
  # What was copied to the mounted disk is all there, unless the device itself
  # left the bus (then the mount is gone with it, which is the device's doing).
  if [ "$(v "$id" drops)" = 0 ] && [ "$(v "$id" written)" != 0 ]; then
    [ "$(v "$id" mounted)" = yes ] || fail "$id: the mount did not survive"
    [ "$(v "$id" failed)" = 0 ] || fail "$id: $(v "$id" failed) copies failed"
    [ "$(v "$id" intact)" = "$(v "$id" written)" ] ||
      fail "$id: $(v "$id" intact) of $(v "$id" written) copies intact"
  fi
done
# A device that answers ILLEGAL REQUEST is never reset; one that hangs costs
# one unanswered command, and the kernel's recovery from it.
[ "$(v illegal resets)" = 0 ] || fail "illegal: $(v illegal resets) resets"
for id in hang hanguas hangall; do
  [ "$(v "$id" unanswered)" = 1 ] || fail "$id: the hanging command was not sent once"
done
[ "$(v disconnect drops)" -le 1 ] || fail "disconnect: it dropped off $(v disconnect drops) times"
v hang diagnose | grep -q 'did not answer the command 0x' || fail "hang: --diagnose does not say"
v disconnect diagnose | grep -q 'dropped off the bus' || fail "disconnect: --diagnose does not say"
v noata diagnose | grep -q 'usb-storage' || fail "noata: --diagnose does not name the quirk"

echo "wild: the table (guest uptime seconds; host load at the end: $(cat /proc/loadavg))"
cat "$table"
[ $status = 0 ] && echo "wild: all checks passed"
exit $status
