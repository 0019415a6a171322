#pragma once

#include <cstdint>
#include <ios>

#include <boost/endian/conversion.hpp>

namespace detail {

// The size fields of a RIFF or FORM chunk limit a file to 4 GiB plus the 8 bytes of the chunk header.
inline constexpr std::streamoff max_chunked_file_size = std::streamoff{0xFFFFFFFF} + 8;

// Reads exactly n bytes through the device; false when fewer arrive.
template <class Device>
bool read_exact(Device& device, unsigned char* destination, std::streamsize n) {
    return device.read(reinterpret_cast<char*>(destination), n) == n;
}

// Reads consecutive 32-bit values of the given byte order, one 4-byte read each. Every read is
// attempted; the result is true only when all of them got their 4 bytes.
template <boost::endian::order Order, class Device, class... Values>
bool fetch(Device& device, Values&... values) {
    const auto fetch_one = [&device](std::uint32_t& value) {
        unsigned char bytes[4];
        if (!read_exact(device, bytes, sizeof bytes)) return false;
        value = boost::endian::endian_load<std::uint32_t, 4, Order>(bytes);
        return true;
    };
    bool complete = true;
    ((complete = fetch_one(values) && complete), ...);
    return complete;
}

// A chunk identifier as fetch reads it in the given byte order.
template <boost::endian::order Order>
constexpr std::uint32_t chunk_id(const char (&name)[5]) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        const auto byte = static_cast<std::uint32_t>(static_cast<unsigned char>(name[i]));
        value |= Order == boost::endian::order::little ? byte << (8 * i) : byte << (8 * (3 - i));
    }
    return value;
}

}  // namespace detail
