/*
 * Holds the run-time format table and resolves number type, width and byte order to one of its
 * entries.
 */
#include "pcm/format.hpp"

#include <stdexcept>

namespace pcm {

const std::array<runtime_format, detail::format_count>& formats() {
    // Built once, on the first call, in all_formats order, so an entry's position equals its
    // index().
    static const std::array<runtime_format, detail::format_count> formats =
        detail::tuple_to_array_impl(detail::all_formats{}, std::make_index_sequence<detail::format_count>{});
    return formats;
}

// Entry 0 is only a placeholder until a match overwrites it, index included; combinations absent
// from the table, such as 16-bit floating point, throw.
runtime_format::runtime_format(pcm::number_type number, pcm::bitwidth_type bitwidth, pcm::endian_type endian)
    : runtime_format(formats()[0]) {
    for (const runtime_format& candidate : formats()) {
        if (candidate.number_ == number && candidate.bitwidth_ == bitwidth && candidate.endian_ == endian) {
            *this = candidate;
            return;
        }
    }
    throw std::runtime_error("Invalid format");
}

namespace {

// Checks before narrowing to the 8-bit enum, where 264 would wrap to 8.
bitwidth_type checked_bitwidth(std::size_t bits) {
    switch (bits) {
        case 8:
        case 16:
        case 24:
        case 32:
        case 64:
            return static_cast<bitwidth_type>(bits);
        default:
            throw std::runtime_error("Invalid bitwidth: " + std::to_string(bits));
    }
}

}  // namespace

runtime_format::runtime_format(pcm::number_type number, std::size_t bits, pcm::endian_type endian)
    : runtime_format(number, checked_bitwidth(bits), endian) {}

std::string to_string(const runtime_format& format) {
    // Ordered by number_type's values: unsigned 24-bit big-endian picks kinds[1] and gives
    // "u24be".
    static constexpr char kinds[] = {'s', 'u', 'f'};
    return kinds[static_cast<int>(format.number_type())] + std::to_string(format.bits()) +
           (format.endian() == endian_type::big ? "be" : "le");
}

}  // namespace pcm
