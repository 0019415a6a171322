#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "audio/istream.hpp"
#include "audio/stream_info.hpp"

namespace fuzz {

// Decodes one file image held in memory as the given container, the way a caller of the library
// would: reads every sample, writes them again as a WAV file in memory, decodes that file, and seeks
// about the input. A file that the library refuses, at opening or while reading, is a normal outcome;
// anything else that goes wrong (a crash, a sanitizer report, an exception of another kind) is a fault.
void decode_image(audio::ifstream_info::container_type container, const std::uint8_t* data, std::size_t size);

// The same on the stream that `open` makes. The library refuses an input with a std::runtime_error
// (its own messages, and the I/O failures of Boost.Iostreams and of caller-supplied backends): those
// end the decoding quietly. Every other exception (a logic error such as std::out_of_range, a
// std::bad_alloc) leaves this function, so that the fuzzer reports it.
void decode(const std::function<std::unique_ptr<audio::istream>()>& open);

}  // namespace fuzz
