// A check of the sanitized builds' leak checking, not a fuzz target: opens the Ogg Vorbis file named on
// the command line through libvorbisfile (seekable, or forward where libvorbisfile refuses the seekable
// open), decodes it, and then forgets ov_clear. Built with the wrapper of ov_open_callbacks
// (vorbisfile_open.cpp), which frees what a refused open leaves, it must make the leak checker report
// every block that libvorbisfile allocated for the file it opened, its own as well as those of libogg and
// libvorbis.

#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <vector>

namespace {

struct image {
    std::vector<char> bytes;
    std::size_t position = 0;
};

std::size_t read_image(void* destination, std::size_t size, std::size_t count, void* source) {
    image& in = *static_cast<image*>(source);
    if (size == 0) return 0;
    const std::size_t n = std::min(size * count, in.bytes.size() - in.position) / size * size;
    std::memcpy(destination, in.bytes.data() + in.position, n);
    in.position += n;
    return n / size;
}

int seek_image(void* source, ogg_int64_t offset, int whence) {
    image& in = *static_cast<image*>(source);
    const auto base = static_cast<ogg_int64_t>(whence == SEEK_SET ? 0 : whence == SEEK_CUR ? in.position : in.bytes.size());
    if (base + offset < 0 || base + offset > static_cast<ogg_int64_t>(in.bytes.size())) return -1;
    in.position = static_cast<std::size_t>(base + offset);
    return 0;
}

long tell_image(void* source) { return static_cast<long>(static_cast<image*>(source)->position); }

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 2) return 2;
    std::ifstream file(argv[1], std::ios::binary);
    image in{std::vector<char>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>())};
    auto vorbis_file = std::make_unique<OggVorbis_File>();
    // A file that libvorbisfile refuses to open seekable (a damaged chain) is read forward instead.
    if (ov_open_callbacks(&in, vorbis_file.get(), nullptr, 0, {read_image, seek_image, nullptr, tell_image}) != 0) {
        in.position = 0;
        if (ov_open_callbacks(&in, vorbis_file.get(), nullptr, 0, {read_image, nullptr, nullptr, nullptr}) != 0) {
            std::cerr << "cannot open " << argv[1] << std::endl;
            return 2;
        }
        std::cout << "refused seekable, opened forward; ";
    }
    char samples[4096];
    int link = 0;
    long total = 0;
    for (long got; (got = ov_read(vorbis_file.get(), samples, sizeof samples, 0, 2, 1, &link)) > 0;) total += got;
    std::cout << "decoded " << total << " bytes; ov_clear forgotten" << std::endl;
    // The struct goes, what it refers to stays: the leak to be found.
    return 0;
}
