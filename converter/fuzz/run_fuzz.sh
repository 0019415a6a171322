#!/bin/sh
# Runs every fuzz target of a fuzzing build at once, each for the given number of seconds, on the seed
# corpus and the regression inputs. New inputs that reach new code go to BUILD/fuzz/found/CONTAINER;
# an input that crashes goes to BUILD/fuzz/crashes/ and fails the run, and so does one that the Ogg
# target decodes otherwise than the reference decode of libogg and libvorbis, beyond the intended
# differences (converter/tests/ogg_intended_differences.hpp). Keep every crashing input in
# converter/fuzz/regressions/CONTAINER once its fault is mended.
# Usage: run_fuzz.sh BUILD_DIR SECONDS
set -u
build=$1/fuzz
seconds=$2
regressions=$(cd "$(dirname "$0")" && pwd)/regressions
export WAVCAST_FUZZ_COMPARE_OGG=1
mkdir -p "$build/crashes"
pids=
for container in wav aiff flac ogg mp3 mp4; do
    mkdir -p "$build/found/$container"
    "$build/fuzz_$container" -max_total_time="$seconds" -timeout=10 -malloc_limit_mb=150 -print_final_stats=1 \
        -artifact_prefix="$build/crashes/$container-" \
        "$build/found/$container" "$build/corpus/$container" "$regressions/$container" \
        >"$build/fuzz-$container.log" 2>&1 &
    pids="$pids $!:$container"
done
status=0
for entry in $pids; do
    container=${entry#*:}
    if wait "${entry%%:*}"; then
        echo "fuzz_$container: $(grep -E '^stat::number_of_executed_units' "$build/fuzz-$container.log" | awk '{print $2}') runs, no fault"
    else
        echo "fuzz_$container: FAULT (log: $build/fuzz-$container.log)"
        grep -E 'ERROR|SUMMARY|Test unit written' "$build/fuzz-$container.log" | head -5
        status=1
    fi
done
exit $status
