#!/usr/bin/env bash
# The Ogg reader on SEEDS seeded chains of three links with one to three page damages each (default 1500;
# make test runs the first 300), judged against the undamaged chain's own decode
# (converter/tests/ogg_judge.hpp): how many lose no more than their damage destroyed, how many give audio
# twice, the frames lost and those lost beyond what the damage destroyed; the same of the reference
# decode made of libogg's and libvorbis's own calls (converter/tests/ogg_reference.hpp); and how many
# decode as the reference, or differ from it only as the table of intended differences allows, with the
# seeds of the others. Without an argument it runs the converter tests built in build/converter; given a
# commit, it builds them from this tree at HEAD with the reader's files (converter/detail/ogg_page_sorter.hpp,
# vorbis_link.hpp, ogg_source.hpp) and the reader's own tests (ogg_test.cpp, ogg_page_sorter_test.cpp)
# taken from that commit, in a temporary directory, on JOBS cores (all of them by default).
#
# Usage: [SEEDS=n] [JOBS=n] bench/bench_wavcast_ogg_reference.sh [READER_COMMIT]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seeds=${SEEDS:-1500}
build=$root/build/converter
if [ $# -ge 1 ]; then
    work=$(mktemp -d "${TMPDIR:-/tmp}/bench-ogg-reference.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    mkdir "$work/tree"
    git -C "$root" archive HEAD converter | tar -x -C "$work/tree"
    for file in converter/detail/ogg_page_sorter.hpp converter/detail/vorbis_link.hpp converter/detail/ogg_source.hpp \
        converter/tests/ogg_test.cpp converter/tests/ogg_page_sorter_test.cpp; do
        git -C "$root" show "$1:$file" >"$work/tree/$file"
    done
    build=$work/build
    if ! { cmake -S "$work/tree/converter" -B "$build" -DCMAKE_BUILD_TYPE=Release &&
        cmake --build "$build" --target converter_tests -j"${JOBS:-$(nproc)}"; } >"$work/build.log" 2>&1; then
        tail -20 "$work/build.log" >&2
        exit 1
    fi
fi
# The test fails where a chain is judged at fault; its counts are what this reports.
OGG_DIFF_SEEDS=$seeds "$build/tests/converter_tests" --gtest_filter='*OggDifferentialSeeds.*/0' |
    grep -E "^(reader|reference): [0-9]+ of|decode as the reference|differences intended|rule of the reader|seeds:" || true
