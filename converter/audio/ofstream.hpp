#pragma once

#include <memory>
#include <utility>

#include "audio/ostream.hpp"

namespace audio {

// An output stream to an audio file.
class ofstream : public ostream {
public:
    // A stream without buffer (bad) and with a default record.
    ofstream();
    ofstream(std::unique_ptr<basic_streambuf> streambuf, std::unique_ptr<ofstream_info> info);
    // The standard streams' virtual base is default-constructed here; the base's move takes the state.
    ofstream(ofstream&& other) : ostream(std::move(other)) {}
    ofstream& operator=(ofstream&&) = default;

    const ofstream_info& info() const override;
};

}  // namespace audio
