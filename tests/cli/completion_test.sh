#!/bin/bash
# bash completion of tarvo-sim: subcommands, options, option values and the
# USB serials of the listed disks (read from `tarvo-sim ... list`).
# Usage: completion_test.sh COMPLETION_FILE PROGRAM_DIR BENCH STATE_DIR
set -u
completion=$1 programs=$2 bench=$3 state=$4
export PATH="$programs:$PATH"
# shellcheck disable=SC1090
source "$completion"
failures=0

# Completes the words (the last one is the word being completed) and compares.
expect() {
    local wanted=$1
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _tarvo
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
    if [[ $got != "$wanted" ]]; then
        echo "completing '$*': got '$got', wanted '$wanted'"
        failures=$((failures + 1))
    fi
}

expect "format " tarvo-sim fo
expect "list " tarvo-sim --state "$state" li
expect "--all " tarvo-sim list --a
expect "fat32 ntfs " tarvo-sim format X --fs ""
expect "auto bar json none " tarvo-sim format X --progress ""
expect "--whole-disk " tarvo-sim format X --wh
expect "HVC001 HVC002 HVC004 " tarvo-sim --bench "$bench" --state "$state" --time-scale 0 format ""
expect "HVC002 " tarvo-sim --bench "$bench" --state "$state" format HVC00 --volume 1 HVC002
expect "health " tarvo-sim he
expect "--json " tarvo-sim health HVC001 --j
expect "HVC001 HVC002 HVC004 " tarvo-sim --bench "$bench" --state "$state" --time-scale 0 health ""
expect "--diagnose " tarvo --diag
exit $((failures > 0))
