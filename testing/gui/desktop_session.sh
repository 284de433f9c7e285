#!/bin/sh
# A desktop on a free Xvfb display: openbox as window manager and trayer as
# notification area. Source it: desktop_start sets DISPLAY and the PIDs,
# desktop_stop ends exactly those processes; pass, fail and wait_for are the
# scenarios' checks.
failures=0
passes=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; passes=$((passes + 1)); }

# Waits up to $2 tenths of a second for a command to succeed.
wait_for() {
    _n=0
    while ! sh -c "$1" >/dev/null 2>&1; do
        _n=$((_n + 1))
        [ $_n -le "$2" ] || return 1
        sleep 0.1
    done
}

desktop_start() {
    _fd=$(mktemp)
    Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$_fd" 2>/dev/null &
    XVFB_PID=$!
    _i=0
    while [ ! -s "$_fd" ]; do
        _i=$((_i + 1))
        [ $_i -le 600 ] || { echo "Xvfb did not start within 60 s" >&2; return 1; }
        sleep 0.1
    done
    DISPLAY=":$(cat "$_fd")"
    export DISPLAY
    rm -f "$_fd"
    openbox >/dev/null 2>&1 &
    OPENBOX_PID=$!
    trayer --edge bottom --align left --widthtype pixel --width 120 --height 24 >/dev/null 2>&1 &
    TRAYER_PID=$!
    sleep 1
}

desktop_stop() {
    for _p in ${TRAYER_PID:-} ${OPENBOX_PID:-} ${XVFB_PID:-}; do
        kill "$_p" 2>/dev/null
        wait "$_p" 2>/dev/null
    done
}
