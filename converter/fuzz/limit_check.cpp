// Not a target of the library: the entry point that checks the limits of the corpus replay. Its input
// is a number of megabytes in decimal, which it allocates in one block and fills; the replay must fail
// when that passes its limits and pass when it does not.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::size_t megabytes = std::stoul(text);
    std::vector<char> block(megabytes << 20, 1);
    volatile char last = block.back();
    (void)last;
    return 0;
}
