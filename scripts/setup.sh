#!/bin/sh
# Installs what the build and the tests need on Debian 12 (when missing),
# then configures and builds the given preset (default: default).
# Usage: scripts/setup.sh [preset]
set -eu
cd "$(dirname "$0")/.."
PRESET="${1:-default}"

PACKAGES="build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
  libblkid-dev libudev-dev libusbredirparser-dev
  nasm ntfs-3g dosfstools mtools util-linux qemu-system-x86
  xvfb xauth fonts-dejavu-core python3 python3-pil
  clang clang-format clang-tidy"

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
if [ -n "$missing" ]; then
  echo "setup: installing:$missing"
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages and not root; run as root or install:$missing" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $missing
fi

cmake --preset "$PRESET" >/dev/null
cmake --build --preset "$PRESET" -j "$(nproc)"
