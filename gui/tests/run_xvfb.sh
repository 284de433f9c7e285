#!/bin/sh
# Runs a test program on a private Xvfb display with two screens side by
# side (+xinerama): run_xvfb.sh program [args...]
set -eu
fdfile=$(mktemp)
Xvfb -displayfd 3 -nolisten tcp +xinerama -extension RANDR -screen 0 1280x800x24 -screen 1 1024x768x24 3>"$fdfile" 2>/dev/null &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; wait $xvfb 2>/dev/null; rm -f "$fdfile"' EXIT
i=0
while [ ! -s "$fdfile" ]; do
    i=$((i + 1))
    if [ $i -gt 100 ]; then
        echo "Xvfb did not start within 10 s" >&2
        exit 1
    fi
    sleep 0.1
done
DISPLAY=":$(cat "$fdfile")" QT_QPA_PLATFORM=xcb "$@"
