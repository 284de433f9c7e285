#!/bin/sh
# Runs every fuzzer of a fuzz build for FUZZ_SECONDS each, from its seed corpus
# (kept in the tree) into a scratch corpus under the build folder.
set -eu
build=$1
seconds=${FUZZ_SECONDS:-60}
list="$build/fuzzers.txt"
[ -f "$list" ] || { echo "no fuzzers in $build"; exit 0; }
while read -r name corpus; do
    work="$build/corpus/$name"
    mkdir -p "$work"
    echo "== $name for ${seconds}s"
    "$build/$name" -max_total_time="$seconds" -print_final_stats=1 "$work" "$corpus"
done < "$list"
