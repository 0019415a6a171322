#include "audio/basic_streambuf.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ios>
#include <random>
#include <string>
#include <vector>

#include <boost/iostreams/device/file_descriptor.hpp>

#include "detail/buffered_file.hpp"
#include "test_support.hpp"

namespace {

using namespace test_support;

constexpr auto read_mode = std::ios_base::in | std::ios_base::binary;
constexpr auto write_mode = std::ios_base::out | std::ios_base::binary;
const auto buffer = static_cast<std::streamoff>(detail::file_buffer_size);

bytes pattern(std::size_t size) {
    bytes data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<unsigned char>(i * 131 + i / 251);
    return data;
}

// The buffered devices against the plain file devices they replace: the same calls give the same results
// and leave the same file, for seeded random runs of reads, writes and seeks that cross the buffer's
// bounds, go past the end and ask for 0 bytes.
class BufferedFile : public temp_dir_test {
protected:
    std::mt19937_64 random_{20240611};

    std::streamoff pick(std::streamoff low, std::streamoff high) {
        return std::uniform_int_distribution<std::streamoff>(low, high)(random_);
    }
    std::streamsize pick_size() {
        // Mostly block-sized requests, sometimes none, sometimes more than the buffer.
        switch (pick(0, 9)) {
            case 0: return 0;
            case 1: return pick(buffer, 2 * buffer + 7);
            default: return pick(1, 20000);
        }
    }

    // The same seek on both devices, to a target from the start to `beyond` bytes past the end of a
    // file of `size` bytes (the plain devices refuse negative ones); both must land at the same place.
    template <class Buffered, class Plain>
    void seek_both(Buffered& buffered, Plain& plain, std::streamoff& position, std::streamoff size, std::streamoff beyond) {
        static constexpr std::ios_base::seekdir directions[] = {std::ios_base::beg, std::ios_base::cur, std::ios_base::end};
        const std::ios_base::seekdir direction = directions[pick(0, 2)];
        const std::streamoff base = direction == std::ios_base::beg ? 0 : direction == std::ios_base::cur ? position : size;
        const std::streamoff offset = pick(0, size + beyond) - base;
        const std::streampos expected = plain.seek(offset, direction);
        ASSERT_EQ(buffered.seek(offset, direction), expected);
        position = expected;
    }
};

TEST_F(BufferedFile, SourceReadsAndSeeksLikeThePlainFile) {
    const bytes content = pattern(static_cast<std::size_t>(2 * buffer + 12345));
    const auto size = static_cast<std::streamoff>(content.size());
    write_file(path("in.raw"), content);
    detail::buffered_file_source buffered(path("in.raw"), read_mode);
    boost::iostreams::file_descriptor_source plain(path("in.raw"), read_mode);

    std::streamoff position = 0;
    for (int step = 0; step < 3000; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        if (pick(0, 2) == 0) {
            ASSERT_NO_FATAL_FAILURE(seek_both(buffered, plain, position, size, 100));
        } else {
            const std::streamsize n = pick_size();
            std::vector<char> got(static_cast<std::size_t>(n) + 1), want(static_cast<std::size_t>(n) + 1);
            // The plain file may return less than asked for; the buffered one gathers the rest.
            std::streamsize wanted = 0;
            for (std::streamsize r = 0; wanted < n && (r = plain.read(want.data() + wanted, n - wanted)) > 0;) wanted += r;
            if (wanted == 0) wanted = -1;
            ASSERT_EQ(buffered.read(got.data(), n), wanted);
            if (wanted > 0) {
                ASSERT_EQ(std::vector<char>(got.begin(), got.begin() + wanted), std::vector<char>(want.begin(), want.begin() + wanted));
                position += wanted;
            }
        }
        ASSERT_EQ(buffered.seek(0, std::ios_base::cur), std::streampos(position));
    }
}

TEST_F(BufferedFile, SinkWritesAndSeeksLikeThePlainFile) {
    {
        detail::buffered_file_sink buffered(path("buffered.raw"), write_mode);
        boost::iostreams::file_descriptor_sink plain(path("plain.raw"), write_mode);
        std::streamoff position = 0;
        std::streamoff size = 0;
        for (int step = 0; step < 2000; ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            if (pick(0, 3) == 0) {
                ASSERT_NO_FATAL_FAILURE(seek_both(buffered, plain, position, size, 1000));
            } else {
                const bytes data = pattern(static_cast<std::size_t>(pick_size()));
                const auto n = static_cast<std::streamsize>(data.size());
                const char* from = reinterpret_cast<const char*>(data.data());
                ASSERT_EQ(buffered.write(from, n), plain.write(from, n));
                position += n;
                size = std::max(size, position);
            }
            ASSERT_EQ(buffered.seek(0, std::ios_base::cur), std::streampos(position));
        }
        buffered.close();
    }
    EXPECT_EQ(read_file(path("buffered.raw")), read_file(path("plain.raw")));
}

// What the sink holds reaches the file at a flush, at close, and when it is destroyed unclosed.
TEST_F(BufferedFile, SinkHandsOverWhatItHolds) {
    for (const std::string ending : {"flush", "close", "destroy"}) {
        SCOPED_TRACE(ending);
        const boost::filesystem::path file = path(ending + ".raw");
        {
            detail::buffered_file_sink sink(file, write_mode);
            ASSERT_EQ(sink.write("abcdef", 6), 6);
            EXPECT_EQ(read_file(file).size(), 0u);
            if (ending == "flush") {
                EXPECT_TRUE(sink.flush());
            } else if (ending == "close") {
                sink.close();
            }
            if (ending != "destroy") {
                EXPECT_EQ(read_file(file), text("abcdef"));
            }
        }
        EXPECT_EQ(read_file(file), text("abcdef"));
    }
}

// A write the file refuses fails at the latest at the next seek, flush or close, and only once.
TEST_F(BufferedFile, FailedWriteShowsOnceAtTheNextHandOver) {
    detail::buffered_file_sink sink(boost::filesystem::path("/dev/full"), write_mode);
    ASSERT_EQ(sink.write("abcd", 4), 4);
    EXPECT_ANY_THROW(sink.flush());
    EXPECT_NO_THROW(sink.close());
}

}  // namespace
