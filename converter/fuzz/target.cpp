// One libFuzzer entry point per container: FUZZ_CONTAINER names the container this build decodes.

#include <cstddef>
#include <cstdint>

#include "fuzz/harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::decode_image(audio::ifstream_info::container_type::FUZZ_CONTAINER, data, size);
    return 0;
}
