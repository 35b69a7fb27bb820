#!/bin/sh
# The desktop entry started the way a desktop starts it: `gio launch`
# (GLib's launcher, the one gtk-launch uses) spawns the Exec line and exits at
# once, so the program it started loses its parent. pkexec refuses to run
# without one ("Refusing to render service to dead parents."); tarvo-pkexec
# stays its parent.
#   desktop_entry_test.sh SOURCE_DIR
# What runs here: the real pkexec, as far as it gets without a polkit daemon
# (past its parent check, to "Error getting authority"); and a stand-in pkexec
# that records its parent and arguments and runs a stand-in tarvo.
# Skipped (status 77) without gio or pkexec.
set -eu
SOURCE=$1
for tool in gio pkexec; do
  command -v "$tool" >/dev/null 2>&1 || { echo "skipped: no $tool"; exit 77; }
done
WORK=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-desktop-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
failures=0
fail() { echo "desktop: FAILED: $*" >&2; failures=$((failures + 1)); }

mkdir -p "$WORK/bin" "$WORK/fake"
cp "$SOURCE/app/packaging/tarvo-pkexec" "$WORK/bin/tarvo-pkexec"
chmod 755 "$WORK/bin/tarvo-pkexec"
cat >"$WORK/bin/tarvo" <<'TARVO'
#!/bin/sh
echo "tarvo ran with: $*"
exit 3
TARVO
chmod 755 "$WORK/bin/tarvo"
entry="$SOURCE/app/packaging/org.halvern.tarvo.desktop"
grep -q '^Exec=tarvo-pkexec$' "$entry" || fail "the desktop entry does not run tarvo-pkexec"

# Launches a desktop entry with gio and waits up to 10 s for what the program
# it started writes (to gio's output, which it inherits).
launch() { # entry log [PATH]
  : >"$2"
  PATH="${3:-$PATH}" gio launch "$1" >>"$2" 2>&1 || true
  i=0
  while [ ! -s "$2" ] && [ "$i" -lt 100 ]; do
    sleep 0.1
    i=$((i + 1))
  done
  sleep 0.3 # the rest of the lines
}

# The launcher leaves what it starts without a parent here: pkexec started
# directly refuses (otherwise the next check would prove nothing).
sed "s|^Exec=.*|Exec=pkexec $WORK/bin/tarvo|" "$entry" >"$WORK/direct.desktop"
launch "$WORK/direct.desktop" "$WORK/direct.log"
if grep -q 'dead parents' "$WORK/direct.log"; then
  # Through the entry: pkexec keeps its parent and gets to polkit.
  launch "$entry" "$WORK/entry.log" "$WORK/bin:$PATH"
  if grep -q 'dead parents' "$WORK/entry.log"; then
    fail "pkexec started through the desktop entry refused: $(cat "$WORK/entry.log")"
  elif [ ! -s "$WORK/entry.log" ]; then
    fail "pkexec started through the desktop entry said nothing"
  else
    echo "desktop: the real pkexec got past its parent check: $(head -1 "$WORK/entry.log")"
  fi
else
  echo "desktop: note: gio launch leaves its child a parent here ($(cat "$WORK/direct.log")); the real pkexec check is vacuous"
fi

# A stand-in pkexec: its parent is alive and is tarvo-pkexec, it is given the
# tarvo beside the script and the arguments, and the status comes back.
cat >"$WORK/fake/pkexec" <<'PKEXEC'
#!/bin/sh
parent=$(sed -n 's/^PPid:[[:space:]]*//p' /proc/$$/status)
echo "pkexec: parent $parent $(cat /proc/"$parent"/comm 2>/dev/null)"
echo "pkexec: arguments $*"
"$@"
PKEXEC
chmod 755 "$WORK/fake/pkexec"
launch "$entry" "$WORK/fake.log" "$WORK/fake:$WORK/bin:$PATH"
grep -q '^pkexec: parent [0-9]* tarvo-pkexec$' "$WORK/fake.log" ||
  fail "pkexec's parent is not tarvo-pkexec: $(cat "$WORK/fake.log")"
grep -q "^pkexec: arguments $WORK/bin/tarvo\$" "$WORK/fake.log" ||
  fail "pkexec was not given the tarvo beside tarvo-pkexec: $(cat "$WORK/fake.log")"
grep -q '^tarvo ran with: $' "$WORK/fake.log" || fail "tarvo did not run: $(cat "$WORK/fake.log")"
status=0
PATH="$WORK/fake:$PATH" "$WORK/bin/tarvo-pkexec" --version >"$WORK/direct-run.log" 2>&1 || status=$?
[ "$status" -eq 3 ] || fail "tarvo-pkexec exited with $status, not tarvo's 3"
grep -q '^tarvo ran with: --version$' "$WORK/direct-run.log" ||
  fail "the arguments did not reach tarvo: $(cat "$WORK/direct-run.log")"
# Through a link (as an alternative or a symlink in another folder would be)
# it still names the tarvo beside the script itself.
ln -s "$WORK/bin/tarvo-pkexec" "$WORK/link"
PATH="$WORK/fake:$PATH" "$WORK/link" >"$WORK/link.log" 2>&1 || true
grep -q "^pkexec: arguments $WORK/bin/tarvo\$" "$WORK/link.log" ||
  fail "through a link, pkexec was not given $WORK/bin/tarvo: $(cat "$WORK/link.log")"

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "desktop: the desktop entry starts tarvo through tarvo-pkexec, which stays pkexec's parent"
