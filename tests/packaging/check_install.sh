#!/bin/sh
# Checks an installed tree of tarvo: ROOT is where it was installed (a DESTDIR
# or an unpacked package), PREFIX the prefix it was installed with.
#   check_install.sh ROOT PREFIX
# It checks that every file is there, that the polkit policy names the path the
# program is installed at and asks at every start, that desktop-file-validate
# and appstreamcli accept the desktop entry and the metainfo, that the entry
# starts tarvo-pkexec and names the window class, that each package's
# copyright and changelog are there, that the man pages render without
# warnings, and that the installed programs answer --version.
set -eu
ROOT=$1
PREFIX=$2
failures=0
fail() { echo "check: FAILED: $*" >&2; failures=$((failures + 1)); }

base="$ROOT$PREFIX"
for f in bin/tarvo bin/tarvo-pkexec bin/tarvo-sim bin/tarvo-bench; do
  [ -x "$base/$f" ] || fail "$PREFIX/$f is missing or not executable"
done
for f in share/applications/org.halvern.tarvo.desktop \
         share/metainfo/org.halvern.tarvo.metainfo.xml \
         share/icons/hicolor/scalable/apps/tarvo.svg \
         share/man/man8/tarvo.8.gz share/man/man1/tarvo-sim.1.gz \
         share/man/man1/tarvo-pkexec.1.gz share/man/man1/tarvo-bench.1.gz \
         share/doc/tarvo/copyright share/doc/tarvo/changelog.gz \
         share/doc/tarvo-tools/copyright share/doc/tarvo-tools/changelog.gz; do
  [ -s "$base/$f" ] || fail "$PREFIX/$f is missing"
done
for pixels in 16 32 48 64 128 256; do
  icon="$base/share/icons/hicolor/${pixels}x${pixels}/apps/tarvo.png"
  if [ ! -s "$icon" ]; then
    fail "the ${pixels} px icon is missing"
    continue
  fi
  # PNG width and height: big-endian at bytes 16 and 20.
  size=$(od -An -tu1 -j16 -N8 "$icon" | awk '{print $3*256+$4 "x" $7*256+$8}')
  [ "$size" = "${pixels}x${pixels}" ] || fail "the ${pixels} px icon is $size"
done

# polkit reads /usr/share/polkit-1/actions whatever the prefix.
policy="$ROOT/usr/share/polkit-1/actions/org.halvern.tarvo.policy"
if [ -s "$policy" ]; then
  path=$(sed -n 's:.*key="org.freedesktop.policykit.exec.path">\([^<]*\)<.*:\1:p' "$policy")
  [ "$path" = "$PREFIX/bin/tarvo" ] ||
    fail "the policy names \"$path\", not the installed program $PREFIX/bin/tarvo"
  grep -q 'key="org.freedesktop.policykit.exec.allow_gui">true<' "$policy" ||
    fail "the policy does not keep the display (exec.allow_gui)"
  # One authentication is not kept for other processes of the session.
  grep -q '<allow_active>auth_admin</allow_active>' "$policy" ||
    fail "the policy does not ask at every start (allow_active auth_admin)"
  ! grep -q '>auth_admin_keep<' "$policy" || fail "the policy keeps an authentication"
  if command -v xmllint >/dev/null 2>&1; then
    xmllint --noout "$policy" || fail "the policy is not well-formed XML"
  fi
else
  fail "the polkit policy is missing"
fi

desktop-file-validate "$base/share/applications/org.halvern.tarvo.desktop" ||
  fail "desktop-file-validate refuses the desktop entry"
grep -q '^Exec=tarvo-pkexec$' "$base/share/applications/org.halvern.tarvo.desktop" ||
  fail "the desktop entry does not start tarvo-pkexec"
grep -q '^StartupWMClass=tarvo$' "$base/share/applications/org.halvern.tarvo.desktop" ||
  fail "the desktop entry does not name the window class tarvo"
for package in tarvo tarvo-tools; do
  copyright="$base/share/doc/$package/copyright"
  [ -s "$copyright" ] || continue
  head -1 "$copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' ||
    fail "$package's copyright is not machine-readable"
  zcat "$base/share/doc/$package/changelog.gz" | head -1 | grep -q "^tarvo ([0-9.]*) " ||
    fail "$package's changelog does not begin with a release of tarvo"
done
appstreamcli validate --no-net "$base/share/metainfo/org.halvern.tarvo.metainfo.xml" ||
  fail "appstreamcli refuses the metainfo"

for page in "$base"/share/man/man*/*.gz; do
  [ -e "$page" ] || continue
  warnings=$(zcat "$page" | LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l - 2>&1 >/dev/null || true)
  [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
done

for program in tarvo tarvo-sim tarvo-bench tarvo-usb-emu; do
  [ -x "$base/bin/$program" ] || continue
  version=$("$base/bin/$program" --version 2>&1 || true)
  case "$version" in
    "$program "[0-9]*) ;;
    *) fail "$program --version printed \"$version\"" ;;
  esac
done

if [ "$failures" -ne 0 ]; then
  echo "check: $failures problems in the installation under $ROOT (prefix $PREFIX)" >&2
  exit 1
fi
echo "check: the installation under $ROOT (prefix $PREFIX) is complete"
