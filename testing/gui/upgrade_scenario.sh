#!/bin/sh
# The upgrade tool under a real desktop against the update server and the
# fake service (default command port): the offer is accepted with a click,
# the package goes to the service; a tampered package ends in the message
# box. Screenshots of each window go to the output folder.
# Run inside "testing/nsrun --net" (fixed command port).
#   upgrade_scenario.sh <QuillGateUpgrade> <source dir> <screenshot folder>
set -u
# Debian's Python, with the modules the peers need, whatever else is on PATH.
PYTHON=${QG_PYTHON:-/usr/bin/python3}
TOOL=$1
SRC=$2
SHOTS=$3
. "$SRC/testing/gui/desktop_session.sh"
WORK=$(mktemp -d)
chmod 755 "$WORK"
mkdir -p "$SHOTS"
FAKE="$SRC/testing/fakeservice/fakeservice.py"
SERVER="$SRC/testing/updatesrv/update_server.py"
PUBLISH="$SRC/testing/updatesrv/publish.sh"

# An installation of the tool: its folder, the font and the update key in etc/.
mkdir -p "$WORK/inst/bin" "$WORK/inst/etc" "$WORK/www" "$WORK/home"
cp "$TOOL" "$WORK/inst/bin/QuillGateUpgrade"
ln -s /usr/share/fonts/truetype/wqy/wqy-microhei.ttc "$WORK/inst/etc/FZLTHK.TTF"
modulus=$(sh "$PUBLISH" key "$WORK/sign.pem")
printf 'sign_modulus=%s\nsign_exponent=010001\n' "$modulus" > "$WORK/inst/etc/QuillGateClient.conf"
PACKAGE=$(sh "$PUBLISH" "$WORK/www" x86_64 2.1.0.8 "$WORK/sign.pem" "" "" "修复若干问题")

"$PYTHON" "$SERVER" serve --root "$WORK/www" > "$WORK/server.out" &
SERVER_PID=$!
wait_for "grep -q PORT '$WORK/server.out'" 150 || fail "update server did not start"
PORT=$(sed -n 's/^PORT //p' "$WORK/server.out")
cat > "$WORK/scenario.json" <<JSON
{"1": {"body": "{\"platform\": {\"arch\": \"x86_64\"}, \"Upgrade\": {\"UpgradeAddr\": \"http://127.0.0.1:$PORT\"}}"},
 "22": {"body": "{\"version\": \"2.1.0.7\"}"},
 "26": {"copy_to": "$WORK/staged", "close": true}}
JSON
"$PYTHON" "$FAKE" --port 10318 --scenario "$WORK/scenario.json" --record "$WORK/requests.jsonl" > "$WORK/fake.out" &
FAKE_PID=$!
wait_for "grep -q PORT '$WORK/fake.out'" 150 || fail "fake service did not start"

desktop_start || exit 1
cleanup() {
    for p in ${TOOL_PID:-} $FAKE_PID $SERVER_PID; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
    desktop_stop
    rm -rf "$WORK"
}
trap cleanup EXIT
export QT_QPA_PLATFORM=xcb ASAN_OPTIONS=detect_leaks=0 XDG_DATA_HOME="$WORK/home"

# Clicks at x,y inside the window named $1.
click_in() {
    _w=$(xdotool search --name "$1" | head -1)
    [ -n "$_w" ] || return 1
    eval "$(xdotool getwindowgeometry --shell "$_w")"
    xdotool mousemove $((X + $2)) $((Y + $3)) click 1
}

# 1. A user-started run: the offer, a click on "立即更新", the hand-over.
"$WORK/inst/bin/QuillGateUpgrade" 0 > "$WORK/tool.out" 2>&1 &
TOOL_PID=$!
if wait_for "xdotool search --name '更新提示'" 200; then pass "offer shown"; else fail "no offer window"; fi
sleep 0.5
import -window root "$SHOTS/offer.png" 2>/dev/null
click_in '更新提示' 475 313 || fail "offer window gone before the click"
if wait_for "! kill -0 $TOOL_PID" 300; then
    wait $TOOL_PID; rc=$?; TOOL_PID=
    [ $rc -eq 0 ] && pass "tool ended with status 0" || fail "tool ended with status $rc"
else
    fail "tool did not end within 30 s of the click"
fi
handed=$(grep '"cmd": 26' "$WORK/requests.jsonl" | sed 's/.*"body": "\([^"]*\)".*/\1/')
staged="$WORK/staged/$(basename "$handed")"
if [ -n "$handed" ] && cmp -s "$staged" "$PACKAGE"; then pass "verified package handed to the service"; else fail "hand-over: '$handed'"; fi
[ -n "$handed" ] && [ ! -e "$(dirname "$handed")" ] && pass "run folder gone after the hand-over" || fail "run folder left: $(dirname "$handed")"

# 2. A tampered package: the message box, closed with its OK button; nothing handed over.
printf 'XXXX' | dd of="$PACKAGE" bs=1 seek=2000 conv=notrunc 2>/dev/null
: > "$WORK/requests.jsonl"
"$WORK/inst/bin/QuillGateUpgrade" 0 > "$WORK/tool2.out" 2>&1 &
TOOL_PID=$!
wait_for "xdotool search --name '更新提示'" 200 && click_in '更新提示' 475 313
if wait_for "xdotool search --name '消息提示'" 300; then pass "message box shown"; else fail "no message box"; fi
sleep 0.5
import -window root "$SHOTS/tampered.png" 2>/dev/null
click_in '消息提示' 200 142
if wait_for "! kill -0 $TOOL_PID" 100; then
    wait $TOOL_PID; TOOL_PID=
    pass "tool ended after the message"
else
    fail "tool did not end after the message box"
fi
grep -q '"cmd": 26' "$WORK/requests.jsonl" && fail "tampered package handed over" || pass "nothing handed over"

echo "$passes passed, $failures failed"
[ $failures -eq 0 ]
