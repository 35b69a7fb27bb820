#!/bin/sh
# The main job on the built program: tarvo-sim on the default bench.
#
# Without a display (or with TARVO_DEMO=script) it runs a scripted session
# offscreen through --run, prints what the window shows, one line per change,
# and saves a screenshot of the window in out/. With a display it opens the
# window for a person to use.
#
# Usage: scripts/demo-session.sh [STEPS]   (STEPS: see `tarvo-sim --help`;
#                                           default: the session below)
# The simulated disks live in out/state; the program's fixed waits run at
# TARVO_TIME_SCALE (default 0.1) of their real length.
set -eu
cd "$(dirname "$0")/.."
SIM="${TARVO_SIM:-build/default/app/tarvo-sim}"
if [ ! -x "$SIM" ]; then
  echo "demo: $SIM is not built; run scripts/setup.sh first" >&2
  exit 1
fi
mkdir -p out/state
SCALE="${TARVO_TIME_SCALE:-0.1}"

if [ $# -eq 0 ] && [ "${TARVO_DEMO:-}" != "script" ] &&
   { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; }; then
  echo "demo: opening the window (tarvo-sim on the default bench)"
  exec "$SIM" --state out/state --time-scale "$SCALE"
fi

STEPS="${1:-shot out/window.png; close}"
echo "demo: tarvo-sim --run \"$STEPS\""
echo "demo: what the window shows:"
status=0
"$SIM" --state out/state --time-scale "$SCALE" --run "$STEPS" || status=$?
for shot in $(printf '%s\n' "$STEPS" | tr ';' '\n' | sed -n 's/^ *shot  *//p'); do
  [ -f "$shot" ] && echo "demo: screenshot saved: $shot"
done
exit "$status"
