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
