/*
 * Encodes one sample by indexing a table of writers built at compile time from all_formats, so a
 * runtime_format's index selects the writer instantiated for the same number type, width and byte
 * order.
 */
#include "pcm/conversion.hpp"

namespace pcm {

namespace {

using writer = void (*)(char*, double);

template <std::size_t... I>
constexpr std::array<writer, sizeof...(I)> make_writers(std::index_sequence<I...>) {
    return {{&detail::write_impl<std::tuple_element_t<I, detail::all_formats>>...}};
}

}  // namespace

void write(char* destination, double value, const runtime_format& format) {
    static constexpr std::array<writer, detail::format_count> impls =
        make_writers(std::make_index_sequence<detail::format_count>{});
    if (format.index() >= impls.size()) throw std::out_of_range("array::at");
    impls[format.index()](destination, value);
}

}  // namespace pcm
