#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/iostreams/device/file_descriptor.hpp>

#include "boostext/iostreams/container_source.hpp"
#include "boostext/iostreams/custom_source.hpp"
#include "detail/file_source.hpp"

namespace audio {

// Owns a device on the heap and forwards to it. A decoder hands its own address to its library, so it
// must not move: moving the holder moves only the pointer.
template <class T>
class source_impl : public boostext::iostreams::custom_source<T> {
public:
    using boostext::iostreams::custom_source<T>::custom_source;

    auto info() const { return this->backend().info(); }
    // Present where the device has it.
    template <class U = T>
    auto stop_reason() const -> decltype(std::declval<const U&>().stop_reason()) {
        return this->backend().stop_reason();
    }
    template <class U = T>
    auto format_changes() const -> decltype(std::declval<const U&>().format_changes()) {
        return this->backend().format_changes();
    }
};

// A decoder reading a file opened by path, and one reading a file image held in memory.
template <template <class> class Decoder>
using file_decoder_source = source_impl<Decoder<boost::iostreams::file_descriptor_source>>;
template <template <class> class Decoder>
using vector_decoder_source = source_impl<Decoder<boostext::iostreams::container_source<std::vector<char>>>>;

// The decoder of the file at path, made on the heap; args follow the byte source to its constructor.
template <template <class> class Decoder, class... Args>
auto make_file_decoder(const std::string& path, Args&&... args) {
    return std::make_unique<Decoder<boost::iostreams::file_descriptor_source>>(detail::open_file_source(path),
                                                                               std::forward<Args>(args)...);
}

// The decoder of a file image, made on the heap; args follow the byte source to its constructor.
template <template <class> class Decoder, class... Args>
auto make_vector_decoder(std::vector<char> image, Args&&... args) {
    using byte_source = boostext::iostreams::container_source<std::vector<char>>;
    return std::make_unique<Decoder<byte_source>>(byte_source(std::move(image)), std::forward<Args>(args)...);
}

}  // namespace audio
