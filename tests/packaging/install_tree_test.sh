#!/bin/sh
# Installs the build into a fresh DESTDIR tree with two prefixes, /usr and
# another one, and checks each installation (check_install.sh).
#   install_tree_test.sh BUILD_DIR
set -eu
BUILD=$1
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-install-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
status=0
for prefix in /usr /opt/tarvo-elsewhere; do
  root="$WORK/root$(echo "$prefix" | tr / _)"
  if ! DESTDIR="$root" cmake --install "$BUILD" --prefix "$prefix" >"$WORK/install.log" 2>&1; then
    cat "$WORK/install.log" >&2
    echo "check: FAILED: cmake --install --prefix $prefix" >&2
    status=1
    continue
  fi
  sh "$HERE/check_install.sh" "$root" "$prefix" || status=1
done
exit "$status"
