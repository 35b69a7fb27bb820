# Shell functions the guest scripts share (sourced from $VM_SOURCE).

# The block device (sdX) of a USB serial number.
disk_of() {
  for b in /sys/block/sd*; do
    d=$(readlink -f "$b")
    while [ "$d" != / ]; do
      if [ -f "$d/serial" ] && [ -f "$d/idVendor" ]; then
        [ "$(cat "$d/serial")" = "$1" ] && basename "$b"
        break
      fi
      d=$(dirname "$d")
    done
  done
}

# One command to the emulator through its virtio-serial port; prints
# "emu: COMMAND -> ANSWER".
emu() {
  for p in /sys/class/virtio-ports/*; do
    if [ "$(cat "$p/name")" = tarvo.emu ]; then port=/dev/$(basename "$p"); fi
  done
  exec 3<>"$port"
  echo "$1" >&3
  read -r answer <&3
  exec 3>&-
  echo "emu: $1 -> $answer"
}
