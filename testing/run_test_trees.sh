#!/bin/bash
# The test stages of "make test", once the ASan/UBSan tree is built and all
# three trees are configured: build/test's tests, then build/tsan's threaded
# tests, then build/plain's dlopen tests.
#
# Most ASan tests wait on peers and time-outs, which leaves the cores idle
# for minutes: the ThreadSanitizer tree and then the plain tree build
# meanwhile, at the lowest priority, so that a test wanting a core gets it
# first. Each tree's tests start once that tree is built.
#
# usage: run_test_trees.sh BUILD JOBS TEST_JOBS
set -u
build=$1
jobs=$2
test_jobs=$3

log=$build/background-build.log
tsan_ready=$build/tsan/qg_tsan_tests.built
rm -f "$tsan_ready"

# Job control gives the background build its own process group (not its own
# session: the scheduler groups a session's processes, and nice only ranks
# processes within one group), so that it can be stopped as a whole.
set -m
nice -n 19 sh -c '
    cmake --build "$1/tsan" -j "$2" --target qg_tsan_tests && touch "$3" &&
    cmake --build "$1/plain" -j "$2" --target qg_dlopen_tests' \
    background-build "$build" "$jobs" "$tsan_ready" >"$log" 2>&1 &
background=$!
set +m

stop_background() {
    kill -TERM -- "-$background" 2>/dev/null
    wait "$background" 2>/dev/null
}
trap 'stop_background; exit 130' INT TERM

# The background build's status: 0 once it ended well (its log is shown
# when it did not).
finish_background() {
    wait "$background"
    local rc=$?
    if [ $rc -ne 0 ]; then
        cat "$log"
        echo "building the ThreadSanitizer and plain trees failed (log: $log)"
    fi
    return $rc
}

if ! (cd "$build/test" && ctest -j "$test_jobs" --output-on-failure); then
    stop_background
    exit 1
fi

while [ ! -e "$tsan_ready" ] && kill -0 "$background" 2>/dev/null; do
    sleep 2
done
if [ ! -e "$tsan_ready" ]; then
    finish_background
    exit 1
fi
if ! (cd "$build/tsan" && ctest -j "$jobs" -L threads --output-on-failure); then
    stop_background
    exit 1
fi

finish_background || exit 1
echo "ThreadSanitizer and plain trees built while the tests ran (log: $log)"
cd "$build/plain" && ctest -j "$test_jobs" -L dlopen --output-on-failure
