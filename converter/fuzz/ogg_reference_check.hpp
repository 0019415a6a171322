#pragma once

// The Ogg target's second check, made where WAVCAST_FUZZ_COMPARE_OGG is set (run_fuzz.sh and the corpus
// replay of the tests set it): the reader's decode of the input compared with the reference decode made of
// libogg's and libvorbis's own calls (the converter tests' ogg_differences.hpp), stream by stream. A
// difference that the tests' table of intended differences does not cover aborts, so that the fuzzer
// stops on it as on a crash and keeps the input. Inputs over 256 KB are not compared: both
// decodes are held in memory whole, and a small input can decode to minutes.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ogg_differences.hpp"
#include "ogg_intended_differences.hpp"

namespace fuzz {

inline void check_ogg_against_reference(const std::uint8_t* data, std::size_t size) {
    static const bool compare = std::getenv("WAVCAST_FUZZ_COMPARE_OGG") != nullptr;
    if (!compare || size > (std::size_t{1} << 18)) return;
    const std::vector<char> image(data, data + size);
    const ogg_differences::verdict v = ogg_differences::judge(image, ogg_differences::intended_differences());
    if (v.intended()) return;
    std::fprintf(stderr, "the Ogg reader differs from the reference decode as not intended:\n%s",
                 ogg_differences::describe(v.judged, v.found).c_str());
    std::abort();
}

}  // namespace fuzz
