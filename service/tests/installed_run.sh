#!/bin/sh
# The installed service starts from /opt/velmar/bin with its libraries from
# ../lib and stops cleanly on SIGINT (what Ctrl-C does to "make run"). A
# fresh installation starts in the normal work mode, so the host's network
# (here a marker rule in the filter OUTPUT chain) is left as it was, and the
# autorun script the default configuration names is there.
# Runs inside testing/nsrun --mount --net; $1 is the build folder.
set -eu
[ "${QG_NS_MOUNT:-}" = 1 ] && [ "${QG_NS_NET:-}" = 1 ] || { echo "must run under nsrun --mount --net"; exit 1; }
cmake --install "$1" --prefix /opt/velmar >/tmp/qg-install.$$ 2>&1 || { cat /tmp/qg-install.$$; exit 1; }
rm -f /tmp/qg-install.$$
[ "$(/opt/velmar/bin/qg_workmode)" = normal ] || { echo "fresh installation not in the normal work mode"; exit 1; }
[ "$(stat -c '%a %U' /opt/velmar/bin/autorun.sh)" = "755 root" ] || { echo "autorun script missing or open"; exit 1; }
iptables -w -A OUTPUT -d 192.0.2.1 -j ACCEPT
rules_before=$(iptables -w -S OUTPUT)
out=$(mktemp)
/opt/velmar/bin/QuillGateService >"$out" 2>&1 &
pid=$!
i=0
until grep -q "VelMarCoreService join begin!" /opt/velmar/data/VelMarServiceRunLog.txt 2>/dev/null; do
    i=$((i + 1)); [ $i -lt 400 ] || { echo "service did not come up"; cat "$out"; kill -KILL $pid; exit 1; }
    sleep 0.05
done
rules_running=$(iptables -w -S OUTPUT)
kill -INT $pid
status=0
wait $pid || status=$?
cat "$out"
if grep -q "Sanitizer" "$out"; then rm -f "$out"; exit 1; fi
rm -f "$out"
[ $status -eq 0 ] || { echo "exit status $status"; exit 1; }
grep -q "QuillGate Service end!" /opt/velmar/data/VelMarServiceRunLog.txt
if [ "$rules_running" != "$rules_before" ]; then
    printf 'the running service changed the filter rules:\n%s\n' "$rules_running"; exit 1
fi
if grep -q "autorun.sh 1 failed" /opt/velmar/data/VelMarServiceRunLog.txt; then echo "autorun script failed"; exit 1; fi
# A mode chosen since is kept by a later installation.
/opt/velmar/bin/qg_workmode isolation >/dev/null
cmake --install "$1" --prefix /opt/velmar >/dev/null 2>&1 || { echo "second installation failed"; exit 1; }
[ "$(/opt/velmar/bin/qg_workmode)" = isolation ] || { echo "installation replaced the chosen work mode"; exit 1; }
echo "installed service started and stopped on SIGINT"
