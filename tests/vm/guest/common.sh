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

# Waits up to 30 s for the serial's disk to be there with its size read
# ("present"), or to be gone ("gone"); fails when it does not come to that.
wait_disk() { # serial present|gone
  for _ in $(seq 300); do
    d=$(disk_of "$1")
    if [ "$2" = present ] && [ -n "$d" ] && [ -s "/sys/block/$d/size" ] &&
      [ "$(cat "/sys/block/$d/size")" != 0 ]; then
      return 0
    fi
    [ "$2" = gone ] && [ -z "$d" ] && return 0
    sleep 0.1
  done
  return 1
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
