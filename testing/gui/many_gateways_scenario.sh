#!/bin/sh
# The installed desktop program against the installed service (no fake),
# for what outgrows one datagram and what the service set aside:
#  - 1,000 gateways configured, logins to the first and the last hang in
#    their handshakes; the program started meanwhile learns both states from
#    the status reply (command 17's single datagram cannot hold the list);
#  - a configuration file with a trailing comma: the service sets it aside
#    and the login window says where the file now is and why.
# Runs inside "testing/nsrun --mount --net". With QG_SHOTS set to a folder,
# the screen is saved there at each step.
#   many_gateways_scenario.sh <build dir> <source dir>
set -u
PYTHON=${QG_PYTHON:-/usr/bin/python3}
[ "${QG_NS_MOUNT:-}" = 1 ] && [ "${QG_NS_NET:-}" = 1 ] || { echo "must run under nsrun --mount --net"; exit 1; }
BUILD=$1
SRC=$2
SHOTS=${QG_SHOTS:-}
. "$SRC/testing/gui/desktop_session.sh"
ROOT=/opt/velmar
SVC_LOG=$ROOT/data/VelMarServiceRunLog.txt
CONFIG=$ROOT/etc/qg_config.json
WORK=$(mktemp -d)
chmod 755 "$WORK"
ip link set lo up
cmake --install "$BUILD" --prefix $ROOT > "$WORK/install.out" 2>&1 || { cat "$WORK/install.out"; exit 1; }

cleanup() {
    for p in ${CLIENT_PID:-} ${LOGIN_A_PID:-} ${LOGIN_Z_PID:-} ${HOLD_PID:-}; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
    if [ -n "${SVC_PID:-}" ]; then kill -INT "$SVC_PID" 2>/dev/null; wait "$SVC_PID" 2>/dev/null; fi
    desktop_stop
    rm -rf "$WORK"
}
trap cleanup EXIT

start_service() {
    rm -f "$SVC_LOG"
    $ROOT/bin/QuillGateService >> "$WORK/service.out" 2>&1 &
    SVC_PID=$!
    wait_for "grep -q 'VelMarCoreService join begin!' '$SVC_LOG'" 600
}
stop_service() {
    kill -INT "$SVC_PID"
    wait "$SVC_PID"
    _rc=$?
    SVC_PID=
    return $_rc
}
start_client() {
    rm -rf "$WORK/me"
    mkdir -p "$WORK/me"
    XDG_DATA_HOME="$WORK/me" $ROOT/bin/QuillGateClient >> "$WORK/client.out" 2>&1 &
    CLIENT_PID=$!
    LOG="$WORK/me/velmar/VelMarClientRunLog.txt"
}
stop_client() { kill "$CLIENT_PID"; wait "$CLIENT_PID" 2>/dev/null; CLIENT_PID=; }
# The pause only lets the window paint before the capture: nothing is judged on it.
shot() { [ -z "$SHOTS" ] || { mkdir -p "$SHOTS" && sleep 1 && import -window root "$SHOTS/$1.png"; }; }
login() {
    PYTHONPATH="$SRC/testing/cmdclient" "$PYTHON" -m cmdclient request --code 99 --timeout 60 \
        --json "{\"action\":\"TAC_UI_LOGIN\",\"SvrId\":\"$1\",\"AuthType\":2,\"UserName\":\"alice\",\"PassWord\":\"p\"}" \
        > "$WORK/login-$1.out" 2>&1 &
}

# A gateway that takes connections and never answers: a login to it stays
# "logging in" for the handshake's whole limit.
"$PYTHON" -c '
import socket, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(8)
print(s.getsockname()[1], flush=True)
held = []
deadline = time.monotonic() + 300
while time.monotonic() < deadline:
    c, _ = s.accept()
    held.append(c)
    print("accepted", flush=True)
' > "$WORK/hold.out" &
HOLD_PID=$!
wait_for "test -s '$WORK/hold.out'" 100 || { echo "holding gateway did not start"; exit 1; }
HOLD_PORT=$(head -1 "$WORK/hold.out")

# The first start writes the default configuration; the gateways go in.
start_service || { echo "service did not come up"; cat "$WORK/service.out"; exit 1; }
stop_service || { echo "first service run ended with a failure"; exit 1; }
"$PYTHON" - "$CONFIG" "$HOLD_PORT" <<'PY' || exit 1
import json, os, sys
path, port = sys.argv[1], int(sys.argv[2])
with open(path) as f:
    conf = json.load(f)
conf["AutoRun"] = False
servers = []
for i in range(1000):
    held = i in (0, 999)
    servers.append({"svr_id": "gw-%04d" % i, "alias": "网关%04d" % i, "protocol": "ssl",
                    "addrList": [{"ip": "127.0.0.1", "port": port if held else 1}]})
conf["svrconf"] = {"defaultSelect": "gw-0000", "svrList": servers}
with open(path, "w") as f:
    json.dump(conf, f, ensure_ascii=False)
os.chmod(path, 0o600)
PY
start_service || { echo "service did not come up with 1,000 gateways"; cat "$WORK/service.out"; exit 1; }
login gw-0000
LOGIN_A_PID=$!
login gw-0999
LOGIN_Z_PID=$!
if wait_for "test \$(grep -c accepted '$WORK/hold.out') -ge 2" 300; then
    pass "logins to the first and the last gateway are under way"
else
    fail "the service did not reach both held gateways"
fi

desktop_start || exit 1
export QT_QPA_PLATFORM=xcb ASAN_OPTIONS=detect_leaks=0
start_client
if wait_for "grep -q 'systemtray state:1' '$LOG'" 300; then pass "tray icon embedded"; else fail "no 'systemtray state:1' in the log"; fi
for gw in gw-0000 gw-0999; do
    if wait_for "grep -q 'update $gw state from 0 to 2' '$LOG'" 300; then
        pass "the state query put $gw in the registry as logging in"
    else
        fail "$gw not in the registry as logging in: $(grep -m1 'state query' "$LOG")"
    fi
done
grep -q 'state query answered: 1000 gateways' "$LOG" && pass "all 1,000 states read" ||
    fail "the reply did not hold the 1,000 gateways"
grep -q 'update gw-0500 state' "$LOG" && fail "an idle gateway changed state" || pass "idle gateways stay idle"
grep -q 'configuration set aside' "$LOG" && fail "a notice without a file set aside" || pass "no set-aside notice"
shot login-1000-gateways
# The login window, raised from the tray (bottom left), over the logins under way.
[ -z "$SHOTS" ] || { xdotool mousemove 11 756 click --repeat 2 1; shot login-1000-gateways-raised; }
stop_client
kill "$LOGIN_A_PID" "$LOGIN_Z_PID" 2>/dev/null; wait "$LOGIN_A_PID" "$LOGIN_Z_PID" 2>/dev/null; LOGIN_A_PID=; LOGIN_Z_PID=
if stop_service; then pass "service with 1,000 gateways stopped with status 0"; else fail "service exit status $_rc"; fi

# A trailing comma: the file does not parse, and the service sets it aside.
"$PYTHON" - "$CONFIG" <<'PY' || exit 1
import sys
path = sys.argv[1]
with open(path) as f:
    text = f.read().rstrip()
with open(path, "w") as f:
    f.write(text[:-1] + ',\n}\n')
PY
start_service || { echo "service did not come up on the broken file"; cat "$WORK/service.out"; exit 1; }
KEPT=$(ls $ROOT/etc | grep '^qg_config.json.bad-' | head -1)
[ -n "$KEPT" ] && pass "the service kept the broken file as $KEPT" || fail "no kept file in $ROOT/etc"
start_client
if wait_for "grep -q 'configuration set aside: .*$ROOT/etc/$KEPT.*原因：is not valid JSON' '$LOG'" 300; then
    pass "the login window names the kept file and the parse error"
else
    fail "no set-aside notice in the login window: $(grep -m1 'state query' "$LOG")"
fi
shot login-config-set-aside
# Past the first-start dialog (the defaults have no gateways) to the login window.
[ -z "$SHOTS" ] || { xdotool mousemove 611 565 click 1; shot login-config-set-aside-window; }
stop_client
if stop_service; then pass "service stopped with status 0"; else fail "service exit status $_rc"; fi
grep -q Sanitizer "$WORK/service.out" && { fail "sanitizer report from the service"; cat "$WORK/service.out"; }
grep -q Sanitizer "$WORK/client.out" && { fail "sanitizer report from the program"; cat "$WORK/client.out"; }

echo "$passes passed, $failures failed"
[ $failures -eq 0 ]
