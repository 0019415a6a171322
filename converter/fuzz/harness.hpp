#pragma once

#include <cstddef>
#include <cstdint>

#include "audio/stream_info.hpp"

namespace fuzz {

// Decodes one file image held in memory as the given container, the way a caller of the library
// would: reads every sample, writes them again as a WAV file in memory, decodes that file, and seeks
// about the input. A file that the library refuses, at opening or while reading, is a normal outcome;
// anything else that goes wrong (a crash, a sanitizer report, an exception of another kind) is a fault.
void decode_image(audio::ifstream_info::container_type container, const std::uint8_t* data, std::size_t size);

}  // namespace fuzz
