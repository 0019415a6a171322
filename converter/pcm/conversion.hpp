#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <utility>

#include <boost/endian/conversion.hpp>
#include <boost/iterator/iterator_facade.hpp>

#include "pcm/format.hpp"

namespace pcm {

// Encodes one sample in the given format at the destination (bits / 8 bytes).
void write(char* destination, double value, const runtime_format& format);

namespace detail {

template <std::size_t Bytes> struct integers;
template <> struct integers<1> { using s = std::int8_t;  using u = std::uint8_t; };
template <> struct integers<2> { using s = std::int16_t; using u = std::uint16_t; };
template <> struct integers<4> { using s = std::int32_t; using u = std::uint32_t; };
template <> struct integers<8> { using s = std::int64_t; using u = std::uint64_t; };

// 2 to the power n, for |n| < 1024.
constexpr double power_of_two(int n) {
    double result = 1.0;
    for (; n > 0; --n) result *= 2.0;
    for (; n < 0; ++n) result /= 2.0;
    return result;
}

template <class Format>
constexpr boost::endian::order byte_order =
    Format::endian == endian_type::big ? boost::endian::order::big : boost::endian::order::little;

// Integer samples are handled at the width of the integer that holds them; 24-bit samples live in the
// top three bytes of a 32-bit word.
template <class Format>
constexpr std::size_t word_bytes = Format::bytes == 3 ? 4 : Format::bytes;

template <class Format>
double read_impl(const char* source) {
    const auto* p = reinterpret_cast<const unsigned char*>(source);
    constexpr auto order = byte_order<Format>;
    if constexpr (Format::number == number_type::floating_point) {
        using U = typename integers<Format::bytes>::u;
        using F = std::conditional_t<Format::bytes == 4, float, double>;
        const U bits = boost::endian::endian_load<U, Format::bytes, order>(p);
        F value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    } else {
        constexpr std::size_t bytes = word_bytes<Format>;
        using U = typename integers<bytes>::u;
        using S = typename integers<bytes>::s;
        constexpr int shift = 8 * static_cast<int>(bytes - Format::bytes);
        U word = static_cast<U>(boost::endian::endian_load<U, Format::bytes, order>(p) << shift);
        if constexpr (Format::number == number_type::unsigned_integer) word ^= U{1} << (8 * bytes - 1);
        constexpr double scale = power_of_two(1 - 8 * static_cast<int>(bytes));
        return static_cast<double>(static_cast<S>(word)) * scale;
    }
}

// Scales a double to a signed integer of the given width: [-1, ceiling] maps linearly onto the full
// range, rounding half away from zero; NaN gives 0.
template <class S>
S quantize(double x) {
    constexpr int bits = 8 * sizeof(S);
    constexpr double ceiling = bits == 64 ? 1.0 - power_of_two(-52) : 1.0 - power_of_two(1 - bits);
    constexpr double full_scale = power_of_two(bits - 1);
    if (std::isnan(x)) return 0;
    if (x < -1.0) return std::numeric_limits<S>::min();
    const double scaled = std::min(x, ceiling) * full_scale;
    // Adding a half of the value's sign rounds half away from zero; copysign keeps this branch-free.
    return static_cast<S>(scaled + std::copysign(0.5, scaled));
}

template <class Format>
void write_impl(char* destination, double value) {
    auto* p = reinterpret_cast<unsigned char*>(destination);
    constexpr auto order = byte_order<Format>;
    if constexpr (Format::number == number_type::floating_point) {
        using U = typename integers<Format::bytes>::u;
        using F = std::conditional_t<Format::bytes == 4, float, double>;
        const F narrowed = static_cast<F>(value);
        U bits;
        std::memcpy(&bits, &narrowed, sizeof bits);
        boost::endian::endian_store<U, Format::bytes, order>(p, bits);
    } else {
        constexpr std::size_t bytes = word_bytes<Format>;
        using U = typename integers<bytes>::u;
        using S = typename integers<bytes>::s;
        U word = static_cast<U>(quantize<S>(value));
        if constexpr (Format::number == number_type::unsigned_integer) word ^= U{1} << (8 * bytes - 1);
        constexpr int shift = 8 * static_cast<int>(bytes - Format::bytes);
        boost::endian::endian_store<U, Format::bytes, order>(p, static_cast<U>(word >> shift));
    }
}

// Calls f with the compile-time format whose table index is the given one.
template <class F, std::size_t... I>
decltype(auto) dispatch_impl(std::size_t index, F&& f, std::index_sequence<I...>) {
    using result = decltype(f(std::tuple_element_t<0, all_formats>{}));
    static constexpr result (*table[])(F&) = {
        [](F& g) -> result { return g(std::tuple_element_t<I, all_formats>{}); }...};
    return table[index](f);
}

template <class F>
decltype(auto) dispatch_impl(const runtime_format& format, F&& f) {
    return dispatch_impl(format.index(), f, std::make_index_sequence<format_count>{});
}

// A random-access iterator over raw sample bytes; dereferencing converts the sample to Value.
template <class Value, class Pointer, class Format>
class iterator : public boost::iterator_facade<iterator<Value, Pointer, Format>, Value,
                                               std::random_access_iterator_tag, Value> {
public:
    iterator(Pointer position, Format format) : position_(position), format_(format) {}

    Pointer base() const { return position_; }
    const Format& format() const { return format_; }

private:
    friend class boost::iterator_core_access;

    Value dereference() const {
        return dispatch_impl(format_, [this](auto f) { return static_cast<Value>(read_impl<decltype(f)>(position_)); });
    }
    bool equal(const iterator& other) const { return position_ == other.position_; }
    void increment() { position_ += format_.bytes(); }
    void decrement() { position_ -= format_.bytes(); }
    void advance(std::ptrdiff_t n) { position_ += n * static_cast<std::ptrdiff_t>(format_.bytes()); }
    std::ptrdiff_t distance_to(const iterator& other) const {
        return (other.position_ - position_) / static_cast<std::ptrdiff_t>(format_.bytes());
    }

    Pointer position_;
    Format format_;
};

using sample_iterator = iterator<double, const char*, runtime_format>;

// Converts samples from [first, last) into [out_first, out_last) while both have room, with one loop
// compiled per format. Returns the positions reached in both ranges.
template <class OutputIt>
std::pair<sample_iterator, OutputIt> copy_impl(sample_iterator first, sample_iterator last, OutputIt out_first,
                                               OutputIt out_last) {
    if (first.format() != last.format()) throw std::runtime_error("runtime argument mismatch");
    const runtime_format format = first.format();
    const char* const end = last.base();
    return dispatch_impl(format, [&](auto f) {
        using Format = decltype(f);
        const char* p = first.base();
        OutputIt out = out_first;
        while (end - p >= static_cast<std::ptrdiff_t>(Format::bytes) && out != out_last) {
            *out = read_impl<Format>(p);
            ++out;
            p += Format::bytes;
        }
        return std::make_pair(sample_iterator(p, format), out);
    });
}

}  // namespace detail
}  // namespace pcm
