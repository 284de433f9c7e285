#!/bin/sh
# The installed desktop program against the installed service (no fake):
# two gateways are configured, a login to the first hangs in its handshake;
# the program started meanwhile asks for the state (command 17), and the
# service's notification 15 fills its server registry and the tray tooltip.
# Runs inside "testing/nsrun --mount --net".
#   service_scenario.sh <build dir> <source dir>
set -u
# Debian's Python, with the modules the peers need, whatever else is on PATH.
PYTHON=${QG_PYTHON:-/usr/bin/python3}
[ "${QG_NS_MOUNT:-}" = 1 ] && [ "${QG_NS_NET:-}" = 1 ] || { echo "must run under nsrun --mount --net"; exit 1; }
BUILD=$1
SRC=$2
. "$SRC/testing/gui/desktop_session.sh"
ROOT=/opt/velmar
SVC_LOG=$ROOT/data/VelMarServiceRunLog.txt
CONFIG=$ROOT/etc/qg_config.json
WORK=$(mktemp -d)
chmod 755 "$WORK"
ip link set lo up
cmake --install "$BUILD" --prefix $ROOT > "$WORK/install.out" 2>&1 || { cat "$WORK/install.out"; exit 1; }

cleanup() {
    for p in ${CLIENT_PID:-} ${LOGIN_PID:-} ${HOLD_PID:-}; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
    if [ -n "${SVC_PID:-}" ]; then kill -INT "$SVC_PID" 2>/dev/null; wait "$SVC_PID" 2>/dev/null; fi
    desktop_stop
    rm -rf "$WORK"
}
trap cleanup EXIT

start_service() {
    : > "$WORK/service.out"
    $ROOT/bin/QuillGateService > "$WORK/service.out" 2>&1 &
    SVC_PID=$!
    wait_for "grep -q 'VelMarCoreService join begin!' '$SVC_LOG'" 400
}
stop_service() {
    kill -INT "$SVC_PID"
    wait "$SVC_PID"
    _rc=$?
    SVC_PID=
    return $_rc
}

# A gateway that takes the connection and never answers: the login to it
# stays "logging in" for the handshake's whole limit.
"$PYTHON" -c '
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(4)
print(s.getsockname()[1], flush=True)
held = []
deadline = time.monotonic() + 120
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
conf["svrconf"] = {"defaultSelect": "gw-a", "svrList": [
    {"svr_id": "gw-a", "alias": "网关一", "protocol": "ssl", "addrList": [{"ip": "127.0.0.1", "port": port}]},
    {"svr_id": "gw-b", "alias": "网关二", "protocol": "ssl", "addrList": [{"ip": "127.0.0.1", "port": 1}]}]}
with open(path, "w") as f:
    json.dump(conf, f, ensure_ascii=False)
os.chmod(path, 0o600)
PY
rm -f "$SVC_LOG"
start_service || { echo "service did not come up with the gateways"; cat "$WORK/service.out"; exit 1; }

PYTHONPATH="$SRC/testing/cmdclient" "$PYTHON" -m cmdclient request --code 99 --timeout 60 \
    --json '{"action":"TAC_UI_LOGIN","SvrId":"gw-a","AuthType":2,"UserName":"alice","PassWord":"scenario-pass"}' \
    > "$WORK/login.out" 2>&1 &
LOGIN_PID=$!
if wait_for "grep -q accepted '$WORK/hold.out'" 200; then pass "login to the first gateway is under way"; else fail "the service never reached the gateway"; fi

desktop_start || exit 1
export QT_QPA_PLATFORM=xcb ASAN_OPTIONS=detect_leaks=0
mkdir -p "$WORK/me"
XDG_DATA_HOME="$WORK/me" $ROOT/bin/QuillGateClient > "$WORK/client.out" 2>&1 &
CLIENT_PID=$!
LOG="$WORK/me/velmar/VelMarClientRunLog.txt"
if wait_for "grep -q 'systemtray state:1' '$LOG'" 150; then pass "tray icon embedded"; else fail "no 'systemtray state:1' in the log"; fi
if wait_for "grep -q 'update gw-a state from 0 to 2' '$LOG'" 150; then
    pass "status query's notification put the first gateway in the registry as logging in"
else
    fail "registry not filled from the service's notification"
fi
if wait_for "grep -q 'tray tooltip: 网关一: 连接中...|网关二: 未连接' '$LOG'" 50; then
    pass "tray tooltip lists both gateways with their states"
else
    fail "tray tooltip: $(grep 'tray tooltip' "$LOG" | tail -1)"
fi
grep -q 'update gw-b state' "$LOG" && fail "the idle gateway changed state" || pass "idle gateway stays idle"

kill "$CLIENT_PID"; wait "$CLIENT_PID" 2>/dev/null; CLIENT_PID=
kill "$LOGIN_PID" 2>/dev/null; wait "$LOGIN_PID" 2>/dev/null; LOGIN_PID=
if stop_service; then pass "service stopped with status 0"; else fail "service exit status $_rc"; fi
grep -q Sanitizer "$WORK/service.out" && { fail "sanitizer report from the service"; cat "$WORK/service.out"; }
grep -q Sanitizer "$WORK/client.out" && { fail "sanitizer report from the program"; cat "$WORK/client.out"; }

echo "$passes passed, $failures failed"
[ $failures -eq 0 ]
