#!/bin/sh
# Stands in for the upgrade tool in the desktop program's tests. It writes
# its argument vector, one "[arg]" per argument, to $QG_UPGRADE_STUB_DIR/args
# and then waits for the file "release" there (at most 30 s; "timed-out" is
# written when that passes) and ends with status 3. With the argument "hold"
# it is the copy already running: it waits until it is killed (at most 60 s).
set -u
dir=${QG_UPGRADE_STUB_DIR:?}
if [ "${1:-}" = hold ]; then
    : > "$dir/holding"
    n=0
    while [ $n -lt 1200 ]; do sleep 0.05; n=$((n + 1)); done
    exit 0
fi
for a in "$@"; do printf '[%s]' "$a"; done > "$dir/args"
n=0
while [ ! -e "$dir/release" ]; do
    n=$((n + 1))
    if [ $n -gt 600 ]; then
        : > "$dir/timed-out"
        exit 4
    fi
    sleep 0.05
done
exit 3
