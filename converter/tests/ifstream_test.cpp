/*
 * Checks how an input file's reader is chosen: by the extension of an existing regular file,
 * without regard to case or content, or by a container that the caller names. The tests write
 * small or empty files into a temporary directory, ask the lookup functions about them, and then
 * open some of them to see which reader answers. Since each reader is recognised by the message it
 * fails with, those texts are part of what is checked.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audio/ifstream.hpp"
#include "test_support.hpp"

namespace {

using namespace test_support;
using container = audio::ifstream_info::container_type;

// An empty result means that nothing was thrown. Exceptions other than runtime errors pass through
// and fail the calling test.
std::string failure_of(const std::function<void()>& action) {
    try {
        action();
        return "";
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

class InputDetection : public temp_dir_test {
protected:
    // 16 data bytes at 2 channels of 2 bytes make 4 frames. The seven "inst" bytes are all 3, so
    // the gain read back later must be 3.
    const bytes wav = wav_image().fmt(1, 2, 48000, 16).chunk("inst", repeat(3, 7)).data(repeat(0, 16)).image();
};

TEST_F(InputDetection, ExtensionsAreComparedInLowerCase) {
    struct named {
        std::string file;
        std::optional<container> expected;
    };
    // Only the last suffix counts, so "song.wav.bak" has no container, while a name that is
    // nothing but ".flac" has one.
    const std::vector<named> cases = {
        {"a.wav", container::wav},   {"b.WAV", container::wav},   {"c.Wave", container::wav},
        {"d.aif", container::aiff},  {"e.AIFF", container::aiff}, {"f.aifc", container::aiff},
        {"g.flac", container::flac}, {"h.mp3", container::mp3},   {"i.M4A", container::mp4},
        {"j.mp4", container::mp4},   {"k.ogg", container::ogg},   {".flac", container::flac},
        {"song", std::nullopt},      {"song.txt", std::nullopt},  {"song.wav.bak", std::nullopt}};
    for (const named& c : cases) {
        // The files are empty: they must exist for the lookup, but their content plays no part.
        write(c.file, {});
        EXPECT_EQ(audio::ifstream_container(path(c.file).string()), c.expected) << c.file;
        EXPECT_EQ(audio::can_read_file(path(c.file).string()), c.expected.has_value()) << c.file;
    }
    // The extension itself comes back in its original case; lower case matters only for the
    // comparison.
    EXPECT_EQ(audio::extension_from_url(path("b.WAV").string()), ".WAV");
    // The table above covers ten extensions too: wav, wave, aif, aiff, aifc, flac, mp3, m4a, mp4
    // and ogg.
    EXPECT_EQ(audio::ifstream_supported_formats().size(), 10u);
}

TEST_F(InputDetection, OnlyExistingRegularFilesHaveAnExtension) {
    boost::filesystem::create_directory(path("x.wav"));
    EXPECT_EQ(audio::extension_from_url(path("x.wav").string()), "");
    EXPECT_EQ(audio::extension_from_url(path("missing.wav").string()), "");
    // The output lookup also needs an existing file, so the name gives no container until
    // something has been written there. Of the two files written below, only the WAV one is
    // accepted for output.
    EXPECT_FALSE(audio::ofstream_container(path("out.wav").string()));
    write("out.WAVE", {});
    EXPECT_EQ(audio::ofstream_container(path("out.WAVE").string()), audio::ofstream_info::container_type::wav);
    write("out.aiff", {});
    EXPECT_FALSE(audio::ofstream_container(path("out.aiff").string()));

    // A directory, a missing file with a known extension and two names without a usable one are
    // all refused alike, because the lookup yields no container for them.
    for (const char* name : {"x.wav", "missing.wav", "song", "song.txt"}) {
        EXPECT_EQ(failure_of([&] { audio::ifstream in(path(name).string()); }), "Unsupported file extension") << name;
    }
}

// The link's name supplies the extension and its target must exist: "link.mp3" counts as MP3
// although it leads to "data.bin".
TEST_F(InputDetection, SymbolicLinksAreFollowedButKeepTheirOwnExtension) {
    write("data.bin", {});
    boost::filesystem::create_symlink(path("data.bin"), path("link.mp3"));
    boost::filesystem::create_symlink(path("nowhere.wav"), path("dangling.wav"));
    EXPECT_EQ(audio::ifstream_container(path("link.mp3").string()), container::mp3);
    EXPECT_FALSE(audio::ifstream_container(path("dangling.wav").string()));
}

TEST_F(InputDetection, ContainerSets) {
    write("clip.ogg", {});
    EXPECT_TRUE(audio::can_read_file(path("clip.ogg").string()));
    // The caller's set narrows the answer: a readable format outside it is reported as unreadable.
    EXPECT_FALSE(audio::can_read_file(path("clip.ogg").string(), {container::wav, container::aiff}));
    EXPECT_TRUE(audio::can_read_file(path("clip.ogg").string(), {container::ogg}));
}

TEST(InputUrls, ItunesLibraryPrefix) {
    EXPECT_TRUE(audio::is_itunes_url("ipod-library://item/item.m4a?id=1"));
    // The prefix needs both slashes and must stand at the very start.
    EXPECT_FALSE(audio::is_itunes_url("ipod-library:/x"));
    EXPECT_FALSE(audio::is_itunes_url("file:///ipod-library://"));
}

TEST_F(InputDetection, WavFilesOpenWithTheirRecord) {
    for (const char* name : {"song.wav", "song.WAV", "song.Wave"}) {
        const audio::ifstream in(write(name, wav).string());
        EXPECT_TRUE(in.good()) << name;
        EXPECT_EQ(in.info().container(), container::wav);
        EXPECT_EQ(in.info().num_frames(), 4u);
        EXPECT_EQ(in.info().sample_rate(), 48000u);
        const auto* record = dynamic_cast<const audio::wav_ifstream_info*>(&in.info());
        // The pointer is dereferenced below, so the test has to stop here if the record is not the
        // WAV one.
        ASSERT_NE(record, nullptr) << "the WAV extras were cut off";
        ASSERT_TRUE(record->instrument);
        EXPECT_EQ(record->instrument->gain, 3);
    }
}

TEST_F(InputDetection, ContentIsNeverSniffed) {
    const bytes flac_like = concat({text("fLaC"), repeat(0, 40)});
    EXPECT_EQ(failure_of([&] { audio::ifstream in(write("song.wav", flac_like).string()); }),
              "Could not read 'RIFF' tag.");
}

// WAV content under every other extension reaches the reader that the extension names.
TEST_F(InputDetection, EachExtensionHasItsOwnReader) {
    struct misnamed {
        std::string file;
        std::string message;
    };
    for (const misnamed& m : {misnamed{"a.aiff", "Could not read 'FORM' tag."},
                              misnamed{"a.flac", "FLAC: Can't decode metadata"},
                              misnamed{"a.mp3", "Could not create the audio file stream."},
                              misnamed{"a.m4a", "Could not create the audio file stream."},
                              misnamed{"a.ogg", "Could not open file."}}) {
        EXPECT_EQ(failure_of([&] { audio::ifstream in(write(m.file, wav).string()); }), m.message) << m.file;
    }
}

// The index is checked before the container: 9 with index 1 complains about the index, and only
// with index 0 about the container. The last call shows that the same file opens when both are
// right.
TEST_F(InputDetection, StreamIndexAndContainerChecks) {
    const std::string file = write("song.wav", wav).string();
    const auto open = [&](container c, std::size_t index) {
        return failure_of([&] { audio::ifstream in(file, c, index); });
    };
    EXPECT_EQ(open(container::wav, 1), "Unsupported stream index");
    EXPECT_EQ(open(container::mp3, 1), "Unsupported stream index");
    EXPECT_EQ(open(static_cast<container>(9), 1), "Unsupported stream index");
    EXPECT_EQ(open(static_cast<container>(9), 0), "Unsupported container_type");
    EXPECT_EQ(open(container::wav, 0), "");
}

}  // namespace
