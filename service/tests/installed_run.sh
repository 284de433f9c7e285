#!/bin/sh
# The installed service starts from /opt/velmar/bin with its libraries from
# ../lib and stops cleanly on SIGINT (what Ctrl-C does to "make run").
# Runs inside testing/nsrun --mount --net; $1 is the build folder.
set -eu
[ "${QG_NS_MOUNT:-}" = 1 ] && [ "${QG_NS_NET:-}" = 1 ] || { echo "must run under nsrun --mount --net"; exit 1; }
cmake --install "$1" --prefix /opt/velmar >/tmp/qg-install.$$ 2>&1 || { cat /tmp/qg-install.$$; exit 1; }
rm -f /tmp/qg-install.$$
out=$(mktemp)
/opt/velmar/bin/QuillGateService >"$out" 2>&1 &
pid=$!
i=0
until grep -q "VelMarCoreService join begin!" /opt/velmar/data/VelMarServiceRunLog.txt 2>/dev/null; do
    i=$((i + 1)); [ $i -lt 400 ] || { echo "service did not come up"; cat "$out"; kill -KILL $pid; exit 1; }
    sleep 0.05
done
kill -INT $pid
status=0
wait $pid || status=$?
cat "$out"
if grep -q "Sanitizer" "$out"; then rm -f "$out"; exit 1; fi
rm -f "$out"
[ $status -eq 0 ] || { echo "exit status $status"; exit 1; }
grep -q "QuillGate Service end!" /opt/velmar/data/VelMarServiceRunLog.txt
echo "installed service started and stopped on SIGINT"
