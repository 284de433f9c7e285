#!/bin/sh
# The desktop program under a real desktop, with the fake service on the
# default ports: tray icon embedded, a service message as a popup, the
# hand-off of a second start, a login typed into the login window (refused,
# then accepted), another user's own lock, and the menu's exit.
# Run inside "testing/nsrun --net" (fixed ports, a sender port below 1024).
#   client_scenario.sh <QuillGateClient> <source dir>
set -u
# Debian's Python, with the modules the peers need, whatever else is on PATH.
PYTHON=${QG_PYTHON:-/usr/bin/python3}
CLIENT=$1
SRC=$2
. "$SRC/testing/gui/desktop_session.sh"
WORK=$(mktemp -d)
chmod 755 "$WORK"
FAKE="$SRC/testing/fakeservice/fakeservice.py"
cat > "$WORK/scenario.json" <<'JSON'
{"1": {"body": {"OpenDebugLog": true, "Upgrade": {"CheckNewVersion": false},
               "commport": {"svr_port": 10318, "notify_port": 10315}, "OpenPanel": false,
               "svrconf": {"defaultSelect": "s1", "svrList": [{"svr_id": "s1", "alias": "网关一", "protocol": "SSL"}]}}},
 "9": {"close": true},
 "17": {"body": ""},
 "99:TAC_UI_LOGIN": [
   {"status": -505, "body": {"Action": "TAC_UI_LOGIN", "SvrId": "s1", "errCode": -505, "errInfo": "用户名或密码错误"}},
   {"status": 0, "body": {"Action": "TAC_UI_LOGIN", "SvrId": "s1", "errCode": 0, "errInfo": ""},
    "notify": [{"code": 15, "src_port": 999,
                "body": {"svrid": "s1", "authevent": "0", "svr_status": 1, "svr_ip": "10.0.0.1"}}]}]}
JSON
"$PYTHON" "$FAKE" --port 10318 --scenario "$WORK/scenario.json" --record "$WORK/requests.jsonl" > "$WORK/fake.out" &
FAKE_PID=$!
wait_for "grep -q PORT '$WORK/fake.out'" 100 || fail "fake service did not start"

desktop_start || exit 1
cleanup() {
    for p in ${OTHER_PID:-} ${CLIENT_PID:-} $FAKE_PID; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
    desktop_stop
    rm -rf "$WORK"
}
trap cleanup EXIT

export QT_QPA_PLATFORM=xcb ASAN_OPTIONS=detect_leaks=0
mkdir -p "$WORK/me"
XDG_DATA_HOME="$WORK/me" "$CLIENT" > "$WORK/client.out" 2>&1 &
CLIENT_PID=$!
LOG="$WORK/me/velmar/VelMarClientRunLog.txt"
if wait_for "grep -q 'systemtray state:1' '$LOG'" 150; then pass "tray icon embedded"; else fail "no 'systemtray state:1' in the log"; fi
# The build tree has no faces in ../etc: logged, and the program goes on.
if grep -q 'load FZLT font error' "$LOG" && kill -0 $CLIENT_PID; then pass "missing font logged, program runs"; else fail "missing font"; fi

pixel() { import -window root "$WORK/px.png" 2>/dev/null
    convert "$WORK/px.png" -crop 1x1+"$1"+"$2" -depth 8 txt:- 2>/dev/null | grep -o '#[0-9A-Fa-f]\{6\}' | head -1; }

# A service message pops up at the bottom right. The pointer waits where it
# slides in, so it stays until it is seen however slow the screenshots are.
xdotool mousemove 980 740
"$PYTHON" "$FAKE" notify --port 10315 --src-port 999 --code 53 --body '{"message":"服务消息","type":1}'
_n=0
until [ "$(pixel 980 740)" = "#E9F0FC" ] || [ $_n -ge 150 ]; do _n=$((_n + 1)); sleep 0.1; done
[ $_n -lt 150 ] && pass "popup at the bottom right" || fail "bottom right shows $(pixel 980 740), not the popup"
# Gone once the pointer left: the later popups are looked for at the same place.
xdotool mousemove 700 100
_n=0
until [ "$(pixel 980 740)" != "#E9F0FC" ] || [ $_n -ge 150 ]; do _n=$((_n + 1)); sleep 0.1; done
[ $_n -lt 150 ] || fail "the service message's popup stayed after the pointer left"

# A second start by the same user hands over and ends (the timeout only
# catches one that never ends; how long it took is printed, not judged).
start=$(date +%s%N)
XDG_DATA_HOME="$WORK/me" timeout 20 "$CLIENT" 'quillgate://https://10.0.0.5:8443' > "$WORK/second.out" 2>&1
rc=$?
ms=$(( ($(date +%s%N) - start) / 1000000 ))
if [ $rc -eq 0 ]; then pass "second start ended with 0 after ${ms} ms"; else fail "second start: status $rc after ${ms} ms"; fi
if wait_for "grep -q 'sysTrayIconActivated m_curServiceStatus = 0' '$LOG'" 30; then
    first=$(grep -n 'config download requested for 10.0.0.5:8443' "$LOG" | head -1 | cut -d: -f1)
    raise=$(grep -n 'sysTrayIconActivated m_curServiceStatus = 0' "$LOG" | head -1 | cut -d: -f1)
    if [ -n "$first" ] && [ "$first" -lt "$raise" ]; then pass "notification 30 then 15"; else fail "30 did not come before 15"; fi
else
    fail "the running instance was not asked to raise its window"
fi
# The link's address waits in the configuration-server dialog; skipped, nothing is fetched.
if wait_for "xdotool search --name '初始化配置'" 50; then
    xdotool search --name '初始化配置' windowactivate --sync key Escape 2>/dev/null
    if wait_for "grep -q 'getQGConf not accepted' '$LOG'" 50; then pass "address dialog skipped"; else fail "address dialog not closed by Escape"; fi
else
    fail "no address dialog for the link"
fi

# The login window, centred on the screen: a user name and a password typed,
# Return pressed. The first reply refuses the password, the second accepts.
# The refusal's popup must reach the screen although the login window that
# owns it is hidden while the request runs.
window_shown() { [ "$(pixel 380 250)" = "$SHOWN" ]; }
type_login() {
    xdotool mousemove 511 349 click 1 key ctrl+a type --delay 20 "$1"
    xdotool mousemove 511 394 click 1 key ctrl+a type --delay 20 "$2"
    xdotool key Return
}
sleep 3
SHOWN=$(pixel 380 250)
type_login alice 'wrong pass'
xdotool mousemove 980 740
if wait_for "grep -q '\"action\": \"TAC_UI_LOGIN\"' '$WORK/requests.jsonl'" 50; then
    pass "login request sent"
    "$PYTHON" - "$WORK/requests.jsonl" <<'PY' && pass "typed user name and password in the request" || fail "login body"
import json, sys
body = [json.loads(json.loads(l)["body"]) for l in open(sys.argv[1]) if '"TAC_UI_LOGIN"' in l][0]
sys.exit(0 if body.get("UserName") == "alice" and body.get("PassWord") == "wrong pass" and body.get("AuthType") == 2 else 1)
PY
else
    fail "no login request after Return"
fi
# The popup closes itself 3 s after it is shown unless the pointer rests on
# it: the pointer waits where it will slide in, so the look (screenshots take
# over a second on a loaded machine) cannot come too late.
if wait_for "xwininfo -name Dialog | grep -q IsViewable" 50; then
    _n=0
    until [ "$(pixel 980 740)" = "#E9F0FC" ] || [ $_n -ge 5 ]; do _n=$((_n + 1)); sleep 0.1; done
    [ $_n -lt 5 ] && pass "refusal's popup at the bottom right" || fail "refusal's popup not at the bottom right"
    xdotool mousemove 700 100
    # A failure stays until it is closed: a service message shown after it
    # fades by itself, and the refusal's popup is still there after that.
    REFUSAL=$(xdotool search --onlyvisible --name '^Dialog$' | head -1)
    "$PYTHON" "$FAKE" notify --port 10315 --src-port 999 --code 53 --body '{"message":"服务消息","type":1}'
    if wait_for "[ \$(xdotool search --onlyvisible --name '^Dialog\$' | grep -vx '$REFUSAL' | wc -l) -gt 0 ]" 150 &&
        wait_for "[ \$(xdotool search --onlyvisible --name '^Dialog\$' | grep -vx '$REFUSAL' | wc -l) -eq 0 ]" 150; then
        if xwininfo -id "$REFUSAL" | grep -q IsViewable; then pass "refusal's popup stays after a message faded"; else fail "refusal's popup gone by itself"; fi
    else
        fail "the service message's popup did not come and fade beside the refusal's"
    fi
    # Its close button (at the popup's top right) takes it away.
    eval "$(xdotool getwindowgeometry --shell "$REFUSAL")"
    xdotool mousemove $((X + 345)) $((Y + 17)) click 1 mousemove 700 100
    if wait_for "! xwininfo -id $REFUSAL | grep -q IsViewable" 50; then pass "refusal's popup closed by its button"; else fail "refusal's popup still open after its close button"; fi
else
    fail "no popup for the refusal"
fi
window_shown && pass "login window back after the refusal" || fail "window not back after the refusal"
sleep 3
type_login alice secret
if wait_for "grep -q 'update client status to 2' '$LOG'" 50; then pass "logged in on notification 15"; else fail "no client state 2"; fi
grep -q 'connected:1, connecting:0' "$LOG" && pass "tray online" || fail "tray not online"
sleep 0.3
window_shown && fail "login window still shown after the login" || pass "login window hidden after the login"
# Logged out by the service, the window comes back; closed, the tray's
# double click shows it again.
"$PYTHON" "$FAKE" notify --port 10315 --src-port 999 --code 15 --body '{"svrid":"s1","authevent":"-1","svr_status":0}'
wait_for "grep -q 'connected:0, connecting:0' '$LOG'" 30 || fail "no idle notification handled"
sleep 0.3
window_shown && pass "window back when the service went idle" || fail "window not back on idle"
xdotool mousemove 629 176 click 1
sleep 0.3
window_shown && fail "close button left the window shown" || pass "close button hides the window"
xdotool mousemove 12 756 click --repeat 2 --delay 80 1
sleep 0.5
window_shown && pass "tray double click shows the window" || fail "tray double click did not show the window"

# Another user takes a lock of their own in their own folder.
mkdir -p "$WORK/other" && chown nobody "$WORK/other"
setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME="$WORK/other" XDG_DATA_HOME="$WORK/other" "$CLIENT" > "$WORK/other.out" 2>&1 &
OTHER_PID=$!
if wait_for "test -s '$WORK/other/velmar/QuillGate_65534.pid'" 100; then pass "other user's own lock"; else fail "no lock of the other user"; fi
kill $OTHER_PID 2>/dev/null; wait $OTHER_PID 2>/dev/null; OTHER_PID=
mode=$(stat -c %a "$WORK/other/velmar")
[ "$mode" = 700 ] && pass "other user's folder is 0700" || fail "other user's folder has mode $mode"

# The menu's exit entry: command 9, then status 0.
# The tray icon is the small window embedded in trayer's strip at the bottom left.
xdotool mousemove 12 756 click 3
sleep 0.5
xdotool key Up key Return
if wait_for "! kill -0 $CLIENT_PID" 50; then
    wait $CLIENT_PID; rc=$?; CLIENT_PID=
    [ $rc -eq 0 ] && pass "exit entry ends with status 0" || fail "exit status $rc"
else
    fail "the program did not end after the exit entry"
fi
grep -q '"cmd": 9' "$WORK/requests.jsonl" && pass "command 9 sent" || fail "no command 9"

echo "$passes passed, $failures failed"
[ $failures -eq 0 ]
