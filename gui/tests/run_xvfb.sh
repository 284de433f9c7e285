#!/bin/sh
# Runs a test program on a private Xvfb display: run_xvfb.sh [--desktop]
# program [args...]. By default two screens side by side (+xinerama); with
# --desktop one 1920 x 1080 screen with openbox as window manager.
set -eu
desktop=0
if [ "${1:-}" = --desktop ]; then
    desktop=1
    shift
fi
fdfile=$(mktemp)
if [ $desktop = 1 ]; then
    Xvfb -displayfd 3 -nolisten tcp -screen 0 1920x1080x24 3>"$fdfile" 2>/dev/null &
else
    Xvfb -displayfd 3 -nolisten tcp +xinerama -extension RANDR -screen 0 1280x800x24 -screen 1 1024x768x24 3>"$fdfile" 2>/dev/null &
fi
xvfb=$!
wm=""
trap '[ -n "$wm" ] && kill $wm 2>/dev/null; kill $xvfb 2>/dev/null; wait 2>/dev/null; rm -f "$fdfile"' EXIT
# Waits up to 60 s for the condition $1 (a loaded machine starts X slowly);
# $2 names what did not start.
await() {
    i=0
    until eval "$1"; do
        i=$((i + 1))
        if [ $i -gt 600 ]; then
            echo "$2 did not start within 60 s" >&2
            exit 1
        fi
        sleep 0.1
    done
}
await '[ -s "$fdfile" ]' Xvfb
DISPLAY=":$(cat "$fdfile")"
export DISPLAY
if [ $desktop = 1 ]; then
    openbox >/dev/null 2>&1 &
    wm=$!
    # The window manager is up once it has announced itself on the root.
    await "timeout 5 xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'" openbox
fi
# The program draws nothing with OpenGL. Without this, Qt probes GLX by
# loading Mesa's driver, which unloads before exit: what it keeps reaches
# LeakSanitizer with no module left to name, so no suppression can match it.
QT_XCB_GL_INTEGRATION=none QT_QPA_PLATFORM=xcb "$@"
