#!/bin/sh
# Sets up, builds and runs the main job: tarvo-sim on the default bench. With
# a display it opens the window; without one it runs the scripted session
# offscreen, prints what the window shows and saves screenshots in out/.
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh default
exec scripts/demo-session.sh "$@"
