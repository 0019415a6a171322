// One libFuzzer entry point per container: FUZZ_CONTAINER names the container this build decodes. The Ogg
// target (FUZZ_OGG_REFERENCE) can also compare the reader's decode with the reference decode.

#include <cstddef>
#include <cstdint>

#include "fuzz/harness.hpp"
#ifdef FUZZ_OGG_REFERENCE
#include "fuzz/ogg_reference_check.hpp"
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::decode_image(audio::ifstream_info::container_type::FUZZ_CONTAINER, data, size);
#ifdef FUZZ_OGG_REFERENCE
    fuzz::check_ogg_against_reference(data, size);
#endif
    return 0;
}
