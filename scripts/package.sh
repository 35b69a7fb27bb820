#!/bin/sh
# Builds the Debian package out/tarvo_<version>_<arch>.deb (and its debug
# symbols, out/tarvo-dbgsym_<version>_<arch>.ddeb) the way a distribution
# builds: a release build with the usual hardening flags, warnings not turned
# into errors, every test run on it; then CPack (programs stripped, debug
# information split off, Depends from dpkg-shlibdeps plus the tools the
# programs run); then the package is unpacked and checked
# (tests/packaging/check_install.sh) and its fields shown.
# Usage: scripts/package.sh            build, test, package, check
#        TARVO_PACKAGE_TESTS=0 scripts/package.sh   without running the tests
#        TARVO_PACKAGE_FROM=build/default scripts/package.sh
#                                      package and check a build that exists
#                                      (no build, no tests, its own flags)
#        TARVO_PACKAGE_CMAKE_ARGS="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache" scripts/package.sh
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh --packages-only

if [ -n "${TARVO_PACKAGE_FROM:-}" ]; then
  BUILD=$TARVO_PACKAGE_FROM
else
  BUILD=build/package
  HARDENING="-O2 -D_FORTIFY_SOURCE=2 -fstack-protector-strong -fstack-clash-protection -fcf-protection"
  cmake -S . -B "$BUILD" -G Ninja ${TARVO_PACKAGE_CMAKE_ARGS:-} \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS="$HARDENING" -DCMAKE_CXX_FLAGS="$HARDENING -Wformat -Werror=format-security" \
    -DCMAKE_EXE_LINKER_FLAGS="-Wl,-z,relro,-z,now" \
    -DTARVO_WERROR=OFF >/dev/null
  cmake --build "$BUILD" -j "$(nproc)"
  if [ "${TARVO_PACKAGE_TESTS:-1}" != "0" ]; then
    ctest --test-dir "$BUILD" -j "$(nproc)" --output-on-failure
  fi
fi

mkdir -p out
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt")
arch=$(dpkg --print-architecture)
deb="out/tarvo_${version}_${arch}.deb"
rm -f "$deb" "out/tarvo-dbgsym_${version}_${arch}.ddeb"
out=$(pwd)/out
(cd "$BUILD" && cpack -G DEB -B "$out" >/dev/null)
rm -rf out/_CPack_Packages
if [ ! -f "$deb" ]; then
  echo "package: FAILED: cpack made no $deb" >&2
  ls out >&2
  exit 1
fi

# Check what is in it, unpacked.
WORK=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-package-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
dpkg-deb -x "$deb" "$WORK/root"
status=0
sh tests/packaging/check_install.sh "$WORK/root" /usr || status=1
for program in tarvo tarvo-sim tarvo-bench tarvo-usb-emu; do
  case "$(file -b "$WORK/root/usr/bin/$program")" in
    *"not stripped"*) echo "package: FAILED: $program is not stripped" >&2; status=1 ;;
  esac
done
# The hardened build's programs: full RELRO, position independent, and the
# stack protector and fortified calls compiled in. (No IBT/SHSTK note: our
# objects carry it, but the linker drops it while the C library's start files
# lack it, as for every program of this distribution.)
if [ -z "${TARVO_PACKAGE_FROM:-}" ]; then
  for program in tarvo tarvo-sim tarvo-bench tarvo-usb-emu; do
    elf="$WORK/root/usr/bin/$program"
    readelf -lW "$elf" | grep -q GNU_RELRO &&
      readelf -dW "$elf" | grep -q 'FLAGS_1.*NOW.*PIE' &&
      nm -D "$elf" | grep -q ' __stack_chk_fail@' &&
      nm -D "$elf" | grep -q '_chk@' || {
      echo "package: FAILED: $program lacks RELRO, BIND_NOW, PIE, the stack protector or fortified calls" >&2
      status=1
    }
  done
fi
depends=$(dpkg-deb -f "$deb" Depends)
for needed in libc6 libqt6widgets6 libblkid1 libudev1 ntfs-3g dosfstools pkexec; do
  case "$depends" in
    *"$needed"*) ;;
    *) echo "package: FAILED: Depends lacks $needed: $depends" >&2; status=1 ;;
  esac
done
if [ "$status" -ne 0 ]; then
  exit 1
fi
echo "package: $deb ($(du -k "$deb" | cut -f1) KiB, installed $(dpkg-deb -f "$deb" Installed-Size) KiB)"
echo "package: Depends: $depends"
dpkg-deb -c "$deb" | awk '{print "package:   " $6 ($6 ~ /\/$/ ? "" : "  " $3)}' | grep -v '/$'
ls out/*.ddeb 2>/dev/null | sed 's/^/package: debug symbols: /' || true
