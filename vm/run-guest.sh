#!/bin/bash
# Boots the guest with the USB devices of a bench and runs a script in it.
#
#   vm/run-guest.sh --build BUILD --bench BENCH --name NAME --script SCRIPT
#                   [--foreign-disk] [--shell] [--timeout SECONDS]
#
# BUILD is the build tree (tarvo-usb-emu, the test programs, the guest cache
# BUILD/vm-guest). The work folder BUILD/vm-work/NAME holds the disk images
# (state/), the emulator's sockets (sockets/), and the share the guest
# writes (share/: emu.log, guest.log, exit-status, boot-times). SCRIPT runs
# in the guest, chrooted into the host's / (read-only), with VM_SHARE set to
# the share and VM_BUILD to BUILD; its exit status is this script's.
# --foreign-disk adds QEMU's own usb-storage (a non-vendor disk) on the last
# root port of the first controller. --shell gives a shell on the console
# instead of running SCRIPT.
#
# Exits 77 with one line when QEMU or the guest kernel cannot be had.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD="" BENCH="" NAME="" SCRIPT="" FOREIGN=0 SHELL_WANTED=0 TIMEOUT=540
while [ $# -gt 0 ]; do
  case "$1" in
    --build) BUILD=$2; shift 2 ;;
    --bench) BENCH=$2; shift 2 ;;
    --name) NAME=$2; shift 2 ;;
    --script) SCRIPT=$2; shift 2 ;;
    --foreign-disk) FOREIGN=1; shift ;;
    --shell) SHELL_WANTED=1; shift ;;
    --timeout) TIMEOUT=$2; shift 2 ;;
    *) echo "run-guest: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -n "$BUILD" ] && [ -n "$BENCH" ] && [ -n "$NAME" ] || {
  echo "usage: run-guest.sh --build BUILD --bench BENCH --name NAME --script SCRIPT" >&2; exit 2; }
[ "$SHELL_WANTED" = 1 ] || [ -n "$SCRIPT" ] || { echo "run-guest: --script or --shell" >&2; exit 2; }

QEMU=$(command -v qemu-system-x86_64 || true)
if [ -z "$QEMU" ]; then
  echo "vm: skipped: qemu-system-x86_64 is not installed (scripts/setup.sh installs it)"
  exit 77
fi
BUILD=$(cd "$BUILD" && pwd)
EMU="$BUILD/emulator/tarvo-usb-emu"
[ -x "$EMU" ] || { echo "run-guest: $EMU is not built" >&2; exit 1; }
status=0
out=$("$HERE/prepare-guest.sh" "$BUILD/vm-guest" 2>&1) || status=$?
if [ $status != 0 ]; then
  if [ $status = 77 ]; then
    echo "vm: skipped: ${out##*prepare-guest: }"
    exit 77
  fi
  echo "$out" >&2
  exit 1
fi

WORK="$BUILD/vm-work/$NAME"
case "$WORK" in *[[:space:],]*) echo "run-guest: the build path may hold no blanks or commas: $WORK" >&2; exit 1 ;; esac
rm -rf "$WORK"
mkdir -p "$WORK/state" "$WORK/sockets" "$WORK/share"
SHARE="$WORK/share"

EMU_PID=""
QEMU_PID=""
cleanup() {
  [ -n "$QEMU_PID" ] && kill "$QEMU_PID" 2>/dev/null || true
  [ -n "$EMU_PID" ] && kill "$EMU_PID" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT

mapfile -t DEVICE_ARGS < <("$EMU" --bench "$BENCH" --sockets "$WORK/sockets" --qemu-args)
"$EMU" --bench "$BENCH" --state "$WORK/state" --sockets "$WORK/sockets" --log "$SHARE/emu.log" \
  >"$WORK/emu.out" 2>&1 &
EMU_PID=$!
for _ in $(seq 100); do
  [ -S "$WORK/sockets/control.sock" ] && break
  kill -0 "$EMU_PID" 2>/dev/null || { cat "$WORK/emu.out" >&2; exit 1; }
  sleep 0.05
done

EXTRA=()
if [ "$FOREIGN" = 1 ]; then
  truncate -s 64M "$WORK/state/foreign.img"
  last=$(printf '%s\n' "${DEVICE_ARGS[@]}" | sed -n 's/^qemu-xhci,id=xhci0,p2=\([0-9]*\),.*/\1/p')
  EXTRA+=(-drive "if=none,id=foreign,format=raw,file=$WORK/state/foreign.img"
          -device "usb-storage,drive=foreign,bus=xhci0.0,port=$last,serial=FOREIGN01")
fi
# tarvo.vm tells programs in the guest that they run in this rig (tarvo-bench
# formats an emulated disk only there).
APPEND="console=ttyS0 quiet panic=-1 tarvo.vm tarvo.share=$SHARE"
# Kernel arguments the bench asks for (usb-storage quirks of bridges whose
# ATA pass-through the kernel is to refuse).
for arg in $("$EMU" --bench "$BENCH" --kernel-args); do APPEND="$APPEND $arg"; done
if [ "$SHELL_WANTED" = 1 ]; then
  APPEND="$APPEND tarvo.shell"
else
  {
    echo "export VM_SHARE='$SHARE' VM_BUILD='$BUILD' VM_SOURCE='$(cd "$HERE/.." && pwd)'"
    echo "export TARVO_VM_GUEST=1 HOME=/tmp PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
    echo "cd '$SHARE'"
    cat "$SCRIPT"
  } >"$SHARE/run.sh"
fi
BIOS=()
[ -f /usr/share/qemu/qboot.rom ] && BIOS=(-bios /usr/share/qemu/qboot.rom)

START=$(date +%s.%N)
QEMU_ARGS=(-accel tcg -m 768 -smp 1 -nographic -no-reboot -nic none "${BIOS[@]}"
  -kernel "$BUILD/vm-guest/vmlinuz" -initrd "$BUILD/vm-guest/initrd.cpio.gz"
  -append "$APPEND"
  -virtfs "local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap"
  -virtfs "local,path=$SHARE,mount_tag=share,security_model=none"
  -device virtio-serial-pci
  -chardev "socket,id=emuctl,path=$WORK/sockets/control.sock"
  -device "virtserialport,chardev=emuctl,name=tarvo.emu"
  "${DEVICE_ARGS[@]}" "${EXTRA[@]}")
if [ "$SHELL_WANTED" = 1 ]; then
  "$QEMU" "${QEMU_ARGS[@]}"
  exit 0
fi
timeout "$TIMEOUT" "$QEMU" "${QEMU_ARGS[@]}" </dev/null >"$WORK/console.log" 2>&1 &
QEMU_PID=$!
qemu_status=0
wait "$QEMU_PID" || qemu_status=$?
QEMU_PID=""
END=$(date +%s.%N)
cat "$SHARE/guest.log" 2>/dev/null || true
printf 'vm: %s: guest ran %s s (%s), host load average %s\n' "$NAME" \
  "$(awk "BEGIN { printf \"%.1f\", $END - $START }")" \
  "$(tr '\n' ' ' <"$SHARE/boot-times" 2>/dev/null)" "$(cut -d' ' -f1-3 /proc/loadavg)"
if [ ! -f "$SHARE/exit-status" ]; then
  echo "vm: $NAME: the guest did not finish (QEMU status $qemu_status); console:" >&2
  tail -n 40 "$WORK/console.log" >&2
  exit 1
fi
exit "$(cat "$SHARE/exit-status")"
