#!/bin/sh
# Builds the Debian packages the way a distribution builds: a release build
# with the usual hardening flags, warnings not turned into errors, every test
# run on it; then CPack (programs stripped, debug information split off,
# Depends from dpkg-shlibdeps plus the tools the programs run), one package
# per install component:
#   out/tarvo_<version>_<arch>.deb        the utility (what a user installs)
#   out/tarvo-tools_<version>_<arch>.deb  tarvo-bench and tarvo-usb-emu
# and their debug symbols (out/*-dbgsym_<version>_<arch>.ddeb); then the
# packages are unpacked and checked (tests/packaging/check_install.sh), lintian
# is run on them when installed, and their fields are shown.
# Usage: scripts/package.sh            build, test, package, check
#        TARVO_PACKAGE_TESTS=0 scripts/package.sh   without running the tests
#        TARVO_PACKAGE_FROM=build/default scripts/package.sh
#                                      package and check a build that exists
#                                      (no build, no tests, its own flags)
#        TARVO_PACKAGE_OUT=out/test-package scripts/package.sh
#                                      write the packages to another folder
#                                      (scripts/test.sh does, for its build)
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

OUT=${TARVO_PACKAGE_OUT:-out}
mkdir -p "$OUT"
out=$(cd "$OUT" && pwd)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt")
arch=$(dpkg --print-architecture)
deb="$OUT/tarvo_${version}_${arch}.deb"
tools="$OUT/tarvo-tools_${version}_${arch}.deb"
rm -f "$deb" "$tools" "$OUT/tarvo-dbgsym_${version}_${arch}.ddeb" \
  "$OUT/tarvo-tools-dbgsym_${version}_${arch}.ddeb"
(cd "$BUILD" && cpack -G DEB -B "$out" >/dev/null)
rm -rf "$OUT/_CPack_Packages"
for package in "$deb" "$tools"; do
  if [ ! -f "$package" ]; then
    echo "package: FAILED: cpack made no $package" >&2
    ls "$OUT" >&2
    exit 1
  fi
done

# Check what is in them, unpacked: each on its own, then both together as an
# installation.
WORK=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-package-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
status=0
dpkg-deb -x "$deb" "$WORK/tarvo"
dpkg-deb -x "$tools" "$WORK/tools"
for program in tarvo-bench tarvo-usb-emu; do
  [ ! -e "$WORK/tarvo/usr/bin/$program" ] ||
    { echo "package: FAILED: $program is in the tarvo package" >&2; status=1; }
  [ -x "$WORK/tools/usr/bin/$program" ] ||
    { echo "package: FAILED: $program is not in the tarvo-tools package" >&2; status=1; }
done
dpkg-deb -x "$deb" "$WORK/root"
dpkg-deb -x "$tools" "$WORK/root"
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
recommends=$(dpkg-deb -f "$deb" Recommends)
[ -z "$recommends" ] || { echo "package: FAILED: Recommends: $recommends" >&2; status=1; }
# lintian: no error, and only the warnings docs/packaging.md explains
# (tests/packaging/lintian-expected lists their tags).
if command -v lintian >/dev/null 2>&1; then
  lintian --tag-display-limit 0 "$deb" "$tools" >"$WORK/lintian.txt" 2>&1 || true
  sed 's/^/package: lintian: /' "$WORK/lintian.txt"
  if grep -q '^E: ' "$WORK/lintian.txt"; then
    echo "package: FAILED: lintian reports errors" >&2
    status=1
  fi
  grep '^W: ' "$WORK/lintian.txt" | sed 's/^W: [^:]*: \([^ ]*\).*/\1/' | sort -u >"$WORK/warnings"
  grep -v '^#' tests/packaging/lintian-expected | sort -u >"$WORK/expected"
  unexplained=$(comm -23 "$WORK/warnings" "$WORK/expected")
  if [ -n "$unexplained" ]; then
    echo "package: FAILED: lintian warnings not explained in docs/packaging.md: $unexplained" >&2
    status=1
  fi
else
  echo "package: lintian is not installed (scripts/setup.sh installs it); not run"
fi
if [ "$status" -ne 0 ]; then
  exit 1
fi
for package in "$deb" "$tools"; do
  echo "package: $package ($(du -k "$package" | cut -f1) KiB, installed $(dpkg-deb -f "$package" Installed-Size) KiB)"
  echo "package: Depends: $(dpkg-deb -f "$package" Depends)"
  dpkg-deb -c "$package" | awk '{print "package:   " $6 ($6 ~ /\/$/ ? "" : "  " $3)}' | grep -v '/$'
done
ls "$OUT"/*.ddeb 2>/dev/null | sed 's/^/package: debug symbols: /' || true
