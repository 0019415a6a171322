#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace detail {

// A sample rate given as a floating-point number, as an integer rate: truncated toward zero. A rate
// that truncates to 0 Hz, or that no 32-bit rate field can hold (including NaN), is rejected.
inline std::uint64_t checked_sample_rate(double rate) {
    if (!(rate >= 1.0 && rate < 4294967296.0)) throw std::runtime_error("Invalid sample rate: " + std::to_string(rate));
    return static_cast<std::uint64_t>(rate);
}

}  // namespace detail
