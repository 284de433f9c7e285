#!/bin/sh
# The zero-configuration start of the real program on a desktop: started
# with a configuration link, the address dialog holds the link's address; a
# second start with another link while the dialog is up is refused; the
# confirmed address leads to the digest, the HTTPS download from the Python
# configuration server, the signature check, command 3 and the refilled
# selector. Run inside "testing/nsrun --net" (the fake service's fixed ports).
#   zeroconf_scenario.sh <QuillGateClient> <source dir>
set -u
# Debian's Python, with the modules the peers need, whatever else is on PATH.
PYTHON=${QG_PYTHON:-/usr/bin/python3}
CLIENT=$1
SRC=$2
. "$SRC/testing/gui/desktop_session.sh"
WORK=$(mktemp -d)
chmod 755 "$WORK"
FAKE="$SRC/testing/fakeservice/fakeservice.py"
SALT=3F2A9C4D-1B7E-4A58-9D0C-6E1F2B3A4C5D

# The program reads its administrator's settings from ../etc beside itself.
mkdir -p "$WORK/bin" "$WORK/etc" "$WORK/pki" "$WORK/me"
cp "$CLIENT" "$WORK/bin/QuillGateClient"
cd "$WORK/pki" || exit 1
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=ZeroconfCA 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' > ext.cnf
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile ext.cnf 2>/dev/null
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out sign.key 2>/dev/null
MODULUS=$(openssl rsa -in sign.key -noout -modulus | cut -d= -f2)
printf 'sign_modulus=%s\nsign_exponent=010001\nca_bundle=%s\nconf_salt=%s\n' "$MODULUS" "$WORK/pki/ca.pem" "$SALT" \
    > "$WORK/etc/QuillGateClient.conf"
chmod 644 "$WORK/etc/QuillGateClient.conf"
cd "$WORK" || exit 1

cat > served.json <<'JSON'
{"tid": "T-42", "authtype": 2,
 "svrconf": {"defaultSelect": "z1", "svrList": [{"svr_id": "z1", "alias": "零配置网关", "protocol": "SSL"}]}}
JSON
"$PYTHON" "$SRC/testing/confserver/confserver.py" --cert pki/server.pem --key pki/server.key --sign-key pki/sign.key \
    --salt "$SALT" --config served.json --record conf.jsonl > conf.out &
CONF_PID=$!
wait_for "grep -q PORT conf.out" 100 || fail "configuration server did not start"
PORT=$(sed -n 's/^PORT //p' conf.out)

DIGEST=$("$PYTHON" -c 'import base64,hashlib,sys;print(base64.b64encode(hashlib.new("sm3",sys.argv[1].encode()).digest()).decode())' "$SALT")
cat > scenario.json <<JSON
{"1": {"body": {"OpenDebugLog": true, "Upgrade": {"CheckNewVersion": false}, "OpenPanel": false,
               "commport": {"svr_port": 10318, "notify_port": 10315},
               "svrconf": {"svrList": [{"svr_id": "s1", "alias": "网关一", "protocol": "SSL"}]}}},
 "17": {"body": ""},
 "99:UIAddPassedNetRule": {"body": ""},
 "99:TAC_UI_ALG": {"body": {"Action": "TAC_UI_ALG", "Output": "$DIGEST", "Length": ${#SALT}}},
 "3": {"body": ""}}
JSON
"$PYTHON" "$FAKE" --port 10318 --scenario scenario.json --record requests.jsonl > fake.out &
FAKE_PID=$!
wait_for "grep -q PORT fake.out" 100 || fail "fake service did not start"

desktop_start || exit 1
cleanup() {
    for p in ${CLIENT_PID:-} $FAKE_PID $CONF_PID; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
    desktop_stop
    rm -rf "$WORK"
}
trap cleanup EXIT

export QT_QPA_PLATFORM=xcb ASAN_OPTIONS=detect_leaks=0
XDG_DATA_HOME="$WORK/me" "$WORK/bin/QuillGateClient" "quillgate://https://127.0.0.1:$PORT" > client.out 2>&1 &
CLIENT_PID=$!
LOG="$WORK/me/velmar/VelMarClientRunLog.txt"
STATE="$WORK/me/velmar/QuillGateClient.json"
if wait_for "xdotool search --name '初始化配置'" 150; then pass "address dialog up"; else fail "no address dialog"; fi

# Another link while the dialog is shown: handed over, refused, same dialog.
XDG_DATA_HOME="$WORK/me" timeout 20 "$WORK/bin/QuillGateClient" 'quillgate://https://127.0.0.1:9' > second.out 2>&1
if wait_for "grep -q 'request for 127.0.0.1:9 refused' '$LOG'" 50; then pass "second link refused"; else fail "second link not refused"; fi
[ "$(xdotool search --name '初始化配置' | wc -l)" = 1 ] && pass "one address dialog" || fail "address dialogs: $(xdotool search --name '初始化配置' | wc -l)"

xdotool search --name '初始化配置' windowactivate --sync key Return 2>/dev/null
"$PYTHON" - "$STATE" "$PORT" <<'PY' && pass "dialog held the link's address" || fail "state file after the dialog"
import json, sys, time
for _ in range(50):
    try:
        s = json.load(open(sys.argv[1]))
        if s.get("ConfSvrIp") == "127.0.0.1" and s.get("ConfSvrPort") == int(sys.argv[2]):
            sys.exit(0)
    except (OSError, ValueError):
        pass
    time.sleep(0.1)
sys.exit(1)
PY
if wait_for "grep -q 'server selector refilled, 1 gateways' '$LOG'" 150; then pass "configuration applied, selector refilled"; else fail "selector not refilled"; fi
grep -q '"digest_ok": true' conf.jsonl && pass "server accepted tid and h1" || fail "digest refused by the server"
"$PYTHON" - requests.jsonl <<'PY' && pass "command 3 carries the download, pass rule withdrawn" || fail "command 3 or pass rules"
import json, sys
reqs = [json.loads(l) for l in open(sys.argv[1])]
saves = [json.loads(r["body"]) for r in reqs if r["cmd"] == 3]
flags = [json.loads(r["body"])["passflag"] for r in reqs if r["action"] == "UIAddPassedNetRule"]
ok = (len(saves) == 1 and saves[0].get("editorType") == 1 and saves[0]["svrconf"]["svrList"][0]["svr_id"] == "z1"
      and flags == [True, False])
sys.exit(0 if ok else 1)
PY
"$PYTHON" -c 'import json,sys; s=json.load(open(sys.argv[1])); sys.exit(0 if s.get("tid")=="T-42" and s.get("authtype")==2 else 1)' "$STATE" \
    && pass "tid and authtype kept" || fail "tid or authtype not in the state file"
grep -q '零配置网关' "$LOG" && fail "configuration text in the log" || pass "configuration not logged"

echo "$passes passed, $failures failed"
[ $failures -eq 0 ]
