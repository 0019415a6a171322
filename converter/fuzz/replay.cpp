// Runs the entry point of a fuzz target once on every file named on the command line, or found in a
// directory named there: the corpus replay of builds that have no libFuzzer.
//
// Usage: fuzz_CONTAINER [-address_space_mb=N] FILE_OR_DIRECTORY...
// With -address_space_mb the process may hold at most N MB of address space (RLIMIT_AS), so an input
// that asks for more memory than that is refused or fails instead of taking the machine's memory.

#include <sys/resource.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::vector<std::filesystem::path> inputs(const std::filesystem::path& argument) {
    if (!std::filesystem::is_directory(argument)) return {argument};
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(argument))
        if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

// Applies -address_space_mb=N; false when the argument is of another kind.
bool limit_address_space(const std::string& argument) {
    const std::string flag = "-address_space_mb=";
    if (argument.compare(0, flag.size(), flag) != 0) return false;
    const rlim_t bytes = static_cast<rlim_t>(std::stoull(argument.substr(flag.size()))) << 20;
    const rlimit limit = {bytes, bytes};
    if (setrlimit(RLIMIT_AS, &limit) != 0) {
        std::cerr << "cannot limit the address space to " << argument.substr(flag.size()) << " MB" << std::endl;
        std::exit(1);
    }
    return true;
}

}  // namespace

int main(int argc, char* argv[]) {
    std::size_t count = 0;
    for (int i = 1; i < argc; ++i) {
        if (limit_address_space(argv[i])) continue;
        for (const auto& path : inputs(argv[i])) {
            std::ifstream file(path, std::ios::binary);
            if (!file) {
                std::cerr << "cannot read " << path << std::endl;
                return 1;
            }
            const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            // An exception that leaves the entry point is a fault of the input, named here.
            try {
                LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
            } catch (const std::exception& error) {
                std::cerr << path.string() << ": " << error.what() << std::endl;
                return 1;
            }
            ++count;
        }
    }
    std::cout << "replayed " << count << " inputs" << std::endl;
    return count == 0 ? 1 : 0;
}
