#!/bin/sh
# The desktop entry started the way a desktop starts it. Two cases, each its
# own ctest test:
#
#   desktop_entry_test.sh SOURCE_DIR
# `gio launch` (GLib's launcher, the one gtk-launch uses) spawns the Exec line
# and exits at once, so the program it started loses its parent. pkexec refuses
# to run without one ("Refusing to render service to dead parents.");
# tarvo-pkexec stays its parent. What runs here: the real pkexec, as far as it
# gets without a polkit daemon (past its parent check, to "Error getting
# authority"); and a stand-in pkexec that records its parent and arguments and
# runs a stand-in tarvo. Skipped (status 77) without gio or pkexec.
#
#   desktop_entry_test.sh SOURCE_DIR --polkit
# The whole way, as root: `gtk-launch org.halvern.tarvo` on an X display
# (Xvfb), run by an ordinary user who is an administrator (group sudo,
# polkit's admin rule on Debian), starts tarvo-pkexec from the entry; the real
# pkexec asks polkitd, polkit's text agent (pkttyagent) asks for the password
# on the launch's terminal, the test types it, and pkexec runs the action's
# program as root with the display kept. The program is a stand-in tarvo that
# records how it ran; the action is the package's policy naming the
# stand-in's path. Also: the entry the issue started from (Exec=pkexec …) gets
# "dead parents" under gtk-launch too, and a wrong password runs nothing.
# The user, the policy, a system bus, polkitd and Xvfb live in private mount,
# PID and network namespaces: /etc and the polkit actions are the machine's
# with the test's changes in memory on top, /run and /tmp are the test's own.
# So the machine's files, its system bus and polkitd (a desktop's) are never
# touched, and everything the test started ends with it however it ends (the
# kernel ends every process of a PID namespace with its first one).
# Skipped (status 77) when not root, without one of the tools, or where the
# kernel refuses the namespaces (an unprivileged container).
#
# How the agent is reached: a desktop's agent answers for every process of
# the user's login session, which needs systemd-logind; test machines have
# none. Without a session polkitd asks only an agent registered for pkexec's
# caller process itself (tarvo-pkexec), and pkexec's own fallback agent fails
# on polkit 122 ("No session for cookie"). So a small pkexec first in the
# launch's PATH registers pkttyagent for its parent process, waits until
# polkitd has it, and replaces itself with the real pkexec: same process, same
# parent, same arguments.
# shellcheck disable=SC2016,SC2034 # wait_until evaluates its command later
set -eu
SOURCE=$(cd "$1" && pwd)
MODE=${2:-}
TEST_USER=tarvo-desktop
PASSWORD=tarvo-desktop-password

# Waits until the shell command succeeds (up to 30 s; what it waits for takes
# a few seconds at most, and every wait also ends on the failures it knows).
# The command sees global variables only ($1 would be its own text).
wait_until() { # command
  i=0
  until eval "$1"; do
    [ "$i" -lt 300 ] || return 1
    sleep 0.1
    i=$((i + 1))
  done
}
# Whether FILE holds a line matching the extended regular expression.
seen() { # file pattern
  grep -Eq -- "$2" "$1" 2>/dev/null
}

if [ "$MODE" = --polkit ]; then
  [ "$(id -u)" -eq 0 ] || { echo "skipped: not root (the case needs a user and polkitd of its own)"; exit 77; }
  for tool in gtk-launch Xvfb dbus-daemon /usr/lib/polkit-1/polkitd pkexec pkttyagent gdbus \
    script unshare setpriv useradd gpasswd chpasswd; do
    command -v "$tool" >/dev/null 2>&1 || { echo "skipped: no $tool"; exit 77; }
  done
  unshare --mount --pid --net --fork true 2>/dev/null ||
    { echo "skipped: the kernel refuses private mount, PID and network namespaces here"; exit 77; }
  # --kill-child: if unshare is killed (a ctest time-out), the namespace's
  # first process is too, and with it every other one.
  exec unshare --mount --pid --net --fork --mount-proc --kill-child \
    sh "$0" "$SOURCE" --polkit-inside
fi

if [ "$MODE" = --polkit-inside ]; then
  # The first process of the namespaces. Mounts made here are seen only here.
  REAL_PKEXEC=$(command -v pkexec)
  # The sources stay reachable through the working folder once /tmp is covered.
  cd "$SOURCE"
  mount -t tmpfs -o mode=1777 tarvo-desktop-test /tmp
  mount -t tmpfs -o mode=755 tarvo-desktop-test /run
  mkdir /run/dbus /tmp/.upper
  # /etc and the polkit actions: the machine's, with this test's changes in
  # memory on top.
  for folder in /etc /usr/share/polkit-1/actions; do
    upper=/tmp/.upper/$(echo "$folder" | tr / _)
    mkdir -p "$upper/files" "$upper/work"
    mount -t overlay tarvo-desktop-test \
      -o "lowerdir=$folder,upperdir=$upper/files,workdir=$upper/work" "$folder"
  done
  WORK=$(mktemp -d /tmp/tarvo-desktop-XXXXXX)
  chmod 755 "$WORK"
  failures=0
  fail() { echo "desktop: FAILED: $*" >&2; failures=$((failures + 1)); }
  # Ends the test as failed, with the logs of the services it started.
  give_up() {
    echo "desktop: FAILED: $*" >&2
    for log in "$WORK"/*.log; do
      [ -s "$log" ] && { echo "--- $log" >&2; cat "$log" >&2; }
    done
    exit 1
  }

  # The user: an administrator, the only member of group sudo (so polkit asks
  # for its password and for no one else's), with a known password.
  useradd --create-home --home-dir /tmp/home --shell /bin/sh "$TEST_USER"
  gpasswd -M "$TEST_USER" sudo >/dev/null
  echo "$TEST_USER:$PASSWORD" | chpasswd
  user_id=$(id -u "$TEST_USER")
  mkdir -p "$WORK/bin" "$WORK/agent" "$WORK/share/applications"
  install -d -o "$TEST_USER" "$WORK/out"

  # The stand-in tarvo, beside tarvo-pkexec; the policy names its path.
  cp app/packaging/tarvo-pkexec "$WORK/bin/tarvo-pkexec"
  cat >"$WORK/bin/tarvo" <<'TARVO'
#!/bin/sh
parent=$(sed -n 's/^PPid:[[:space:]]*//p' /proc/$$/status)
out=$(dirname "$0")/../out
{
  echo "uid $(id -u)"
  echo "arguments $*"
  echo "display ${DISPLAY-}"
  echo "caller ${PKEXEC_UID-}"
  echo "parent $(cat /proc/"$parent"/comm)"
} >"$out/ran.part"
mv "$out/ran.part" "$out/ran"
TARVO
  # pkexec for the launch: registers polkit's text agent for its parent (the
  # process pkexec will ask for), then becomes the real pkexec. pkttyagent
  # closes fd 3 once registered (or ends), and the read of the FIFO returns.
  cat >"$WORK/agent/pkexec" <<PKEXEC
#!/bin/sh
ready=\$(mktemp -u /tmp/tarvo-agent-XXXXXX)
mkfifo "\$ready"
pkttyagent --process "\$PPID" --notify-fd 3 3>"\$ready" &
cat "\$ready" >/dev/null
rm -f "\$ready"
exec $REAL_PKEXEC "\$@"
PKEXEC
  # The first process of the launch's terminal: names the terminal, starts
  # the entry and keeps the terminal until the test is done with it.
  cat >"$WORK/agent/session" <<'SESSION'
#!/bin/sh
tty >"$2.tty"
gtk-launch "$1"
echo "gtk-launch: exit status $?"
i=0
while [ ! -e "$2" ] && [ "$i" -lt 600 ]; do
  sleep 0.1
  i=$((i + 1))
done
SESSION
  chmod 755 "$WORK/bin/"* "$WORK/agent/"*
  cp app/packaging/org.halvern.tarvo.desktop "$WORK/share/applications/"
  # The entry the issue started from: pkexec straight from the Exec line.
  sed "s|^Exec=.*|Exec=$REAL_PKEXEC $WORK/bin/tarvo|" app/packaging/org.halvern.tarvo.desktop \
    >"$WORK/share/applications/org.halvern.tarvo-direct.desktop"
  sed "s|@TARVO_INSTALLED_PATH@|$WORK/bin/tarvo|" app/packaging/org.halvern.tarvo.policy.in \
    >/usr/share/polkit-1/actions/org.halvern.tarvo.policy

  # The system bus, polkitd (which reads the actions when it starts) and the
  # X display.
  [ -s /etc/machine-id ] || [ -s /var/lib/dbus/machine-id ] || dbus-uuidgen >/etc/machine-id
  dbus-daemon --system --fork >"$WORK/dbus.log" 2>&1 || give_up "dbus-daemon --system did not start"
  /usr/lib/polkit-1/polkitd --no-debug >"$WORK/polkitd.log" 2>&1 &
  gdbus wait --system --timeout 30 org.freedesktop.PolicyKit1 || give_up "polkitd did not come up"
  Xvfb -displayfd 3 -nolisten tcp 3>"$WORK/display" >"$WORK/xvfb.log" 2>&1 &
  wait_until '[ -s "$WORK/display" ]' || give_up "Xvfb did not come up"
  display=:$(cat "$WORK/display")

  # Launches ENTRY with gtk-launch as the user, on a terminal of its own whose
  # output goes to LOG; KEYS (a FIFO) is its keyboard, open on fd 4.
  launch() { # entry log
    rm -f "$WORK/keys"
    mkfifo -m 600 "$WORK/keys"
    setpriv --reuid "$TEST_USER" --regid "$TEST_USER" --init-groups \
      env -i HOME=/tmp/home PATH="$WORK/agent:$WORK/bin:/usr/bin:/bin" DISPLAY="$display" \
      XDG_DATA_HOME="$WORK/share" XDG_DATA_DIRS="$WORK/share:/usr/share" NO_AT_BRIDGE=1 \
      script --quiet --flush --command "$WORK/agent/session $1 $WORK/out/$2.done" "$WORK/out/$2" \
      <"$WORK/keys" >/dev/null 2>&1 &
    exec 4>"$WORK/keys"
  }
  # Ends the launch's terminal (its first process sees the file and ends).
  finish() { # log
    touch "$WORK/out/$1.done"
    exec 4>&-
  }
  # Types TEXT on the launch's terminal once the agent asks for a password
  # and reads it. The agent prints its prompt, then turns echo off, which also
  # throws away what was typed before: so the answer waits for both.
  answer() { # log text
    terminal_log=$WORK/out/$1
    wait_until 'seen "$terminal_log" "Password:|dead parents|Error"' || true
    seen "$terminal_log" 'Password:' || return 1
    terminal=$(cat "$terminal_log.done.tty")
    wait_until 'stty -F "$terminal" -a | grep -Eq "(^| )-echo( |$)"' || return 1
    printf '%s\n' "$2" >&4
  }

  # The entry the issue started from: pkexec, orphaned by gtk-launch, refuses.
  launch org.halvern.tarvo-direct direct.log
  wait_until 'seen "$WORK/out/direct.log" "dead parents|Password:|Error"' || true
  if seen "$WORK/out/direct.log" 'dead parents'; then
    echo "desktop: gtk-launch, Exec=pkexec …: Refusing to render service to dead parents."
  else
    fail "gtk-launch of an entry with Exec=pkexec did not get \"dead parents\": $(cat "$WORK/out/direct.log")"
  fi
  finish direct.log

  # The entry: a wrong password runs nothing.
  launch org.halvern.tarvo wrong.log
  if answer wrong.log not-the-password; then
    wait_until 'seen "$WORK/out/wrong.log" "Error|COMPLETE" || [ -e "$WORK/out/ran" ]' || true
    seen "$WORK/out/wrong.log" 'Not authorized' ||
      fail "a wrong password did not end in \"Not authorized\": $(cat "$WORK/out/wrong.log")"
    [ ! -e "$WORK/out/ran" ] || fail "a wrong password ran tarvo: $(cat "$WORK/out/ran")"
  else
    fail "no password prompt read: $(cat "$WORK/out/wrong.log")"
  fi
  finish wrong.log

  # The entry: the user's password, and tarvo runs as root.
  launch org.halvern.tarvo entry.log
  if answer entry.log "$PASSWORD"; then
    grep -q '==== AUTHENTICATING FOR org.halvern.tarvo ====' "$WORK/out/entry.log" ||
      fail "polkit did not ask for the package's action: $(cat "$WORK/out/entry.log")"
    wait_until '[ -e "$WORK/out/ran" ] || seen "$WORK/out/entry.log" "FAILED|Error"' || true
    if [ -e "$WORK/out/ran" ]; then
      ran=$(tr '\n' ';' <"$WORK/out/ran")
      for line in 'uid 0' 'arguments ' "display $display" "caller $user_id" 'parent tarvo-pkexec'; do
        grep -qx "$line" "$WORK/out/ran" || fail "tarvo did not run with \"$line\": $ran"
      done
      echo "desktop: gtk-launch org.halvern.tarvo, password typed to the agent; tarvo ran: $ran"
    else
      fail "tarvo did not run: $(cat "$WORK/out/entry.log")"
    fi
  else
    fail "no password prompt read: $(cat "$WORK/out/entry.log")"
  fi
  finish entry.log

  if [ "$failures" -ne 0 ]; then
    give_up "$failures check(s)"
  fi
  echo "desktop: the desktop entry, started by gtk-launch, runs tarvo as root after the polkit agent authenticated its user"
  exit 0
fi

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
