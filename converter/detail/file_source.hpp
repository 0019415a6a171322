#pragma once

#include <ios>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/iostreams/device/file_descriptor.hpp>

namespace detail {

// The byte source of a file input: the file opened read-only, in binary mode.
inline boost::iostreams::file_descriptor_source open_file_source(const std::string& path) {
    return boost::iostreams::file_descriptor_source(boost::filesystem::path(path), std::ios_base::in | std::ios_base::binary);
}

}  // namespace detail
