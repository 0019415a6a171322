#include "audio/basic_streambuf.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ios>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/ifstream.hpp"
#include "fuzz/harness.hpp"
#include "media_support.hpp"

namespace {

using container_type = audio::ifstream_info::container_type;

// A backend over a WAV file image that throws the given exception once a read, or a seek from the
// start (as chosen), reaches a position at or past `from`. The reader asks for its position with a seek
// from the current one before every read, so only the harness's own seeks reach the second kind.
class throwing_backend : public media_support::image_backend {
public:
    enum class when { reading, seeking };

    throwing_backend(std::vector<char> image, std::streamoff from, when at, std::function<void()> fail)
        : image_backend(std::move(image)), from_(from), at_(at), fail_(std::move(fail)) {}

protected:
    void before_seek(std::streamoff target, std::ios_base::seekdir direction) override {
        if (at_ == when::seeking && direction == std::ios_base::beg && target >= from_) fail_();
    }
    void before_read(std::streamoff position, std::streamsize n) override {
        if (at_ == when::reading && position + n > from_) fail_();
    }

private:
    std::streamoff from_;
    when at_;
    std::function<void()> fail_;
};

struct harness_case {
    std::string name;
    std::streamoff from;
    throwing_backend::when at;
    std::function<void()> fail;
    // Whether the harness must let the exception out (a fault) rather than take it as a refusal.
    bool escapes;
};

// The harness takes the library's refusals (runtime errors, I/O failures included) as normal outcomes
// and lets everything else out, wherever it arises: while opening, in a bulk read, and inside a seek,
// where the standard stream would otherwise have turned it into its bad state.
TEST(FuzzHarness, OnlyRefusalsAreNormalOutcomes) {
    using when = throwing_backend::when;
    const auto out_of_range = [] { throw std::out_of_range("index"); };
    const auto length_error = [] { throw std::length_error("length"); };
    const auto runtime_error = [] { throw std::runtime_error("damaged"); };
    const auto io_failure = [] { throw std::ios_base::failure("read error"); };
    const auto bad_alloc = [] { throw std::bad_alloc(); };
    const std::vector<harness_case> cases = {
        {"logic error while opening", 0, when::reading, out_of_range, true},
        {"logic error while reading", 20000, when::reading, length_error, true},
        {"logic error in a seek", 20000, when::seeking, out_of_range, true},
        {"exhausted memory while reading", 20000, when::reading, bad_alloc, true},
        {"refusal while opening", 0, when::reading, runtime_error, false},
        {"refusal while reading", 20000, when::reading, runtime_error, false},
        {"I/O failure in a seek", 20000, when::seeking, io_failure, false},
    };
    const std::vector<char> image = media_support::fixture_chars("src16.wav");
    for (const harness_case& c : cases) {
        SCOPED_TRACE(c.name);
        bool escaped = false;
        try {
            fuzz::decode([&]() -> std::unique_ptr<audio::istream> {
                return std::make_unique<audio::ifstream>(std::make_unique<throwing_backend>(image, c.from, c.at, c.fail),
                                                         container_type::wav, 0);
            });
        } catch (...) {
            escaped = true;
        }
        EXPECT_EQ(escaped, c.escapes);
    }
}

// An input that the library reads to its end is no fault.
TEST(FuzzHarness, ReadableFilesPass) {
    const std::vector<char> image = media_support::fixture_chars("src16.wav");
    EXPECT_NO_THROW(fuzz::decode_image(container_type::wav, reinterpret_cast<const std::uint8_t*>(image.data()), image.size()));
}

}  // namespace
