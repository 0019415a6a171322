// One libFuzzer entry point per container: FUZZ_CONTAINER names the container this build decodes.

#include <cstddef>
#include <cstdint>

#include "fuzz/harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::decode_image(audio::ifstream_info::container_type::FUZZ_CONTAINER, data, size);
    return 0;
}

// libvorbisfile leaks a few bytes of its own when ov_open_callbacks fails; nothing else is excused.
extern "C" const char* __lsan_default_suppressions() { return "leak:libvorbisfile\n"; }
