/*
 * Gives output streams an ofstream_info record; the constructor accepts no other type, which makes
 * the cast in info() valid.
 */
#include "audio/ofstream.hpp"

namespace audio {

ofstream::ofstream() : ofstream(nullptr, make_info(ofstream_info{})) {}

ofstream::ofstream(std::unique_ptr<basic_streambuf> streambuf, std::unique_ptr<ofstream_info> info)
    : ostream(std::move(streambuf), std::move(info)) {}

const ofstream_info& ofstream::info() const { return static_cast<const ofstream_info&>(ostream::info()); }

}  // namespace audio
