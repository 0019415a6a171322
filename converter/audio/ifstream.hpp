#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <utility>
#include <optional>
#include <set>
#include <string>

#include "audio/custom_backend_source.hpp"
#include "audio/istream.hpp"
#include "audio/istream_source.hpp"

namespace audio {

// An input stream over an audio file, decoded by the reader of its container.
class ifstream : public istream {
public:
    // A stream without buffer (bad) and with a default record.
    ifstream();
    ifstream(std::unique_ptr<basic_streambuf> streambuf, std::unique_ptr<ifstream_info> info);
    // Opens the file with the reader that its extension names.
    explicit ifstream(const std::string& path);
    // Opens the file with the reader of the given container; the stream index selects the audio track
    // of an MP4 file and must be 0 for every other container.
    ifstream(const std::string& path, ifstream_info::container_type container, std::size_t stream_index);
    // Decodes the file image that the backend delivers as the given container; the stream index is as
    // for a path.
    ifstream(std::unique_ptr<custom_backend_source> backend, ifstream_info::container_type container,
             std::size_t stream_index);
    // A stream whose sample bytes and record come from the source.
    explicit ifstream(std::unique_ptr<istream_source<ifstream>> source);
    ifstream(ifstream&& other) : istream(std::move(other)) {}
    ifstream& operator=(ifstream&&) = default;

    const ifstream_info& info() const override;
};

// Input extensions (lower case, with the dot) and their containers.
const std::map<std::string, ifstream_info::container_type>& ifstream_supported_formats();

// The extension of an existing regular file, as written; empty for anything else.
std::string extension_from_url(const std::string& path);

std::optional<ifstream_info::container_type> ifstream_container(const std::string& path);
std::optional<ofstream_info::container_type> ofstream_container(const std::string& path);

bool can_read_file(const std::string& path);
bool can_read_file(const std::string& path, const std::set<ifstream_info::container_type>& containers);

bool is_itunes_url(const std::string& url);

}  // namespace audio
