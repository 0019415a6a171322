// What a seek of the Ogg Vorbis reader costs: the reader decodes forward to a target ahead of it, and
// opens the stream anew and decodes from the start to a target behind it. Times seeks to a quarter, the
// middle, the end and back to the middle of a file, each followed by a read of 4096 frames, and the same
// reads without seeking; wall seconds of each step.
//
// Usage: bench_wavcast_ogg_seek FILE.ogg   (built and run by bench_wavcast_ogg_seek.sh)

#include <chrono>
#include <iostream>
#include <vector>

#include "detail/ogg_source.hpp"

int main(int argc, char* argv[]) {
    if (argc != 2) {
        std::cerr << "usage: bench_wavcast_ogg_seek FILE.ogg" << std::endl;
        return 2;
    }
    const auto now = [] { return std::chrono::steady_clock::now(); };
    const auto seconds = [](auto from, auto to) { return std::chrono::duration<double>(to - from).count(); };
    auto start = now();
    audio::ogg_file_source source(argv[1]);
    const auto frame = static_cast<std::streamoff>(source.info().bytes_per_frame());
    const auto frames = static_cast<std::streamoff>(source.info().num_frames());
    std::cout << "open: " << seconds(start, now()) << " s, " << frames << " frames" << std::endl;
    std::vector<char> block(static_cast<std::size_t>(4096 * frame));
    struct step {
        const char* name;
        std::streamoff frame;
    };
    for (const step s : {step{"to a quarter", frames / 4}, step{"to the middle", frames / 2}, step{"to the end", frames - 4096},
                         step{"back to the middle", frames / 2}, step{"back to the start", 0}}) {
        start = now();
        const std::streamoff at = source.seek(s.frame * frame, std::ios_base::beg);
        const std::streamsize got = source.read(block.data(), static_cast<std::streamsize>(block.size()));
        std::cout << "seek " << s.name << " (frame " << at / frame << ") and read " << got / frame
                  << " frames: " << seconds(start, now()) << " s" << std::endl;
    }
    start = now();
    std::streamoff total = 0;
    for (std::streamsize got; (got = source.read(block.data(), static_cast<std::streamsize>(block.size()))) > 0;) total += got;
    std::cout << "read the whole file without seeking (" << total / frame << " frames): " << seconds(start, now()) << " s"
              << std::endl;
    return 0;
}
