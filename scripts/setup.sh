#!/bin/sh
# Installs what the build, the tests and the package need on Debian 12 (when
# missing), then configures and builds the given preset (default: default).
# Usage: scripts/setup.sh [preset]
#        scripts/setup.sh --packages-only   install what is missing, build nothing
set -eu
cd "$(dirname "$0")/.."
PRESET="${1:-default}"

# Each package and what here uses it.
PACKAGES="
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libgtest-dev libgmock-dev nlohmann-json3-dev libblkid-dev libudev-dev
  libusbredirparser-dev
  ntfs-3g dosfstools mtools util-linux pkexec
  fonts-dejavu-core xvfb openbox x11-utils
  libgtk-3-bin polkitd dbus-daemon libglib2.0-bin
  nasm qemu-system-x86 clang ccache
  dpkg-dev file desktop-file-utils appstream groff-base lintian"
# build-essential .. libudev-dev    the compiler, CMake, Ninja, Qt 6 Widgets,
#                                   GoogleTest, nlohmann-json, libblkid, libudev
# libusbredirparser-dev             the USB device emulator for the virtual machine
# ntfs-3g dosfstools mtools         what the programs run: mkntfs and ntfslabel,
#   util-linux pkexec               fatlabel, losetup, and pkexec, which starts
#                                   tarvo with disk rights; mtools checks the
#                                   FAT32 volumes the tests write
# fonts-dejavu-core                 text in the window on Qt's offscreen platform
# xvfb openbox x11-utils            the window test under a window manager: a
#                                   private X display, a window manager framing
#                                   the dialog, xwininfo and xprop to read it
# libgtk-3-bin polkitd dbus-daemon  the desktop entry test: gtk-launch, polkitd
#   libglib2.0-bin                  and pkttyagent on a system bus of the test's
#                                   own, gio launch and gdbus
# nasm qemu-system-x86              the test that boots the FAT32 boot program, and
#                                   the virtual machine of the vm tests (vm/)
# clang                             the fuzz targets and the AddressSanitizer build
# ccache                            keeps compiled objects, so a rebuild and the
#                                   package build reuse them
# dpkg-dev file desktop-file-utils  scripts/package.sh (dpkg-shlibdeps) and the
#   appstream groff-base lintian    package test: desktop-file-validate,
#                                   appstreamcli validate, the man page check,
#                                   and lintian on the packages

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
if [ -n "$missing" ]; then
  echo "setup: missing packages:$missing"
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: not root; run as root or install them:$missing" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # apt's own estimate (with everything the packages pull in), before anything
  # is installed.
  # shellcheck disable=SC2086
  apt-get install --no-install-recommends --assume-no $missing 2>/dev/null |
    grep -E '^(Need to get|After this operation)|newly installed' | sed 's/^/setup: /' || true
  echo "setup: installing:$missing"
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $missing
fi

if [ "$PRESET" = "--packages-only" ]; then
  exit 0
fi
. scripts/compiler_cache.sh
cmake --preset "$PRESET" >/dev/null
cmake --build --preset "$PRESET" -j "$(nproc)"
