#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>

namespace pcm {

enum class number_type : std::uint8_t { signed_integer = 0, unsigned_integer = 1, floating_point = 2 };

enum class bitwidth_type : std::uint8_t { bits8 = 8, bits16 = 16, bits24 = 24, bits32 = 32, bits64 = 64 };

enum class endian_type : std::uint8_t { big = 0, little = 1 };

// Names one sample format at compile time; the readers and writers are instantiated over it.
template <number_type Number, bitwidth_type Bits, endian_type Endian>
struct compiletime_format {
    static constexpr pcm::number_type number = Number;
    static constexpr pcm::bitwidth_type bitwidth = Bits;
    static constexpr pcm::endian_type endian = Endian;
    static constexpr std::size_t bytes = static_cast<std::size_t>(Bits) / 8;
};

namespace detail {

template <number_type N, bitwidth_type B>
using format_pair = std::tuple<compiletime_format<N, B, endian_type::big>,
                               compiletime_format<N, B, endian_type::little>>;

template <number_type N>
using integer_formats =
    decltype(std::tuple_cat(format_pair<N, bitwidth_type::bits8>{}, format_pair<N, bitwidth_type::bits16>{},
                            format_pair<N, bitwidth_type::bits24>{}, format_pair<N, bitwidth_type::bits32>{},
                            format_pair<N, bitwidth_type::bits64>{}));

// The 24 formats in table order: the position of a format in this list is its index.
using all_formats = decltype(std::tuple_cat(
    integer_formats<number_type::signed_integer>{}, integer_formats<number_type::unsigned_integer>{},
    format_pair<number_type::floating_point, bitwidth_type::bits32>{},
    format_pair<number_type::floating_point, bitwidth_type::bits64>{}));

inline constexpr std::size_t format_count = std::tuple_size_v<all_formats>;

template <class Format, class Tuple>
struct index_of;

template <class Format, class... Formats>
struct index_of<Format, std::tuple<Formats...>> {
    static constexpr std::size_t value = [] {
        constexpr bool matches[] = {std::is_same_v<Format, Formats>...};
        std::size_t i = 0;
        while (!matches[i]) ++i;
        return i;
    }();
};

}  // namespace detail

// A sample format chosen at run time: number type, width, byte order and its position in the format table.
class runtime_format {
public:
    runtime_format(pcm::number_type number, pcm::bitwidth_type bitwidth, pcm::endian_type endian);
    // Takes the width as a bit count, as read from a file header.
    runtime_format(pcm::number_type number, std::size_t bits, pcm::endian_type endian);

    template <pcm::number_type N, pcm::bitwidth_type B, pcm::endian_type E>
    constexpr runtime_format(compiletime_format<N, B, E>)
        : number_(N), bitwidth_(B), endian_(E),
          index_(static_cast<std::uint8_t>(detail::index_of<compiletime_format<N, B, E>, detail::all_formats>::value)) {}

    constexpr pcm::number_type number_type() const { return number_; }
    constexpr pcm::bitwidth_type bitwidth() const { return bitwidth_; }
    constexpr pcm::endian_type endian() const { return endian_; }
    constexpr std::uint8_t index() const { return index_; }
    constexpr std::size_t bits() const { return static_cast<std::size_t>(bitwidth_); }
    constexpr std::size_t bytes() const { return bits() / 8; }

    friend constexpr bool operator==(const runtime_format& a, const runtime_format& b) { return a.index_ == b.index_; }
    friend constexpr bool operator!=(const runtime_format& a, const runtime_format& b) { return !(a == b); }

private:
    pcm::number_type number_;
    pcm::bitwidth_type bitwidth_;
    pcm::endian_type endian_;
    std::uint8_t index_;
};

static_assert(sizeof(runtime_format) == 4);

namespace detail {

template <class... Formats, std::size_t... I>
constexpr std::array<runtime_format, sizeof...(Formats)> tuple_to_array_impl(std::tuple<Formats...>,
                                                                             std::index_sequence<I...>) {
    return {{runtime_format(std::tuple_element_t<I, std::tuple<Formats...>>{})...}};
}

}  // namespace detail

// The format table, in index order.
const std::array<runtime_format, detail::format_count>& formats();

// The format's notation: kind letter, width and byte order, such as "s16le" or "f32be".
std::string to_string(const runtime_format& format);

}  // namespace pcm
