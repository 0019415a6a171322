#pragma once

#include <algorithm>
#include <ios>
#include <limits>
#include <utility>

#include "detail/position.hpp"

namespace detail {

inline constexpr std::streamoff max_pos = std::numeric_limits<std::streamoff>::max();

// Confines a seekable byte device to the positions [begin, end]: every read, write and seek is
// clamped into the window. The window keeps no position of its own; it asks the byte device.
template <class ByteDevice>
class data_window {
public:
    template <class... Args>
    explicit data_window(Args&&... args) : device_(std::forward<Args>(args)...) {}

    ByteDevice& device() { return device_; }
    std::streamoff begin() const { return begin_; }
    std::streamoff end() const { return end_; }

    void set(std::streamoff begin, std::streamoff end) {
        begin_ = begin;
        end_ = end;
    }

    std::streamoff clamp(std::streamoff position) const { return std::clamp(position, begin_, end_); }

    // The byte device's position limited to the window (a byte offset into the device).
    std::streamoff position() { return clamp(device_.seek(0, std::ios_base::cur)); }

    // Moves the byte device to its position limited to the window and returns that position, or -1
    // when the device cannot go there.
    std::streamoff enter() {
        const std::streamoff current = device_.seek(0, std::ios_base::cur);
        const std::streamoff at = clamp(current);
        if (at != current && device_.seek(at, std::ios_base::beg) == std::streampos(-1)) return -1;
        return at;
    }

    // Reads at most n bytes in whole frames; -1 once no whole frame is left, 0 for a request smaller
    // than a frame. Only whole frames are asked of the byte device, so every byte it gives up is
    // delivered, but for a partial frame where a short file ends.
    std::streamsize read(char* destination, std::streamsize n, std::streamsize frame_size) {
        const std::streamoff at = enter();
        if (at < 0 || at > end_) return -1;
        const std::streamsize available = std::min<std::streamoff>(n, end_ - at);
        if (available < frame_size && available == n && n > 0) return 0;
        const std::streamsize got = device_.read(destination, available - available % frame_size);
        if (got < 0) return -1;
        return got - got % frame_size;
    }

    std::streamsize write(const char* source, std::streamsize n) { return write_at(enter(), source, n); }

    // Writes at a position that enter() has just returned.
    std::streamsize write_at(std::streamoff at, const char* source, std::streamsize n) {
        if (at < 0 || at > end_) return -1;
        return device_.write(source, std::min<std::streamoff>(n, end_ - at));
    }

    // Moves to base + offset, clamped; returns the position relative to begin, or -1.
    std::streampos seek(std::streamoff offset, std::ios_base::seekdir direction) {
        std::streamoff base = begin_;
        if (direction == std::ios_base::cur) base = device_.seek(0, std::ios_base::cur);
        if (direction == std::ios_base::end) base = end_;
        const std::streamoff target = clamp(add_saturated(base, offset));
        if (device_.seek(target, std::ios_base::beg) == std::streampos(-1)) return -1;
        return target - begin_;
    }

private:
    ByteDevice device_;
    std::streamoff begin_ = 0;
    std::streamoff end_ = max_pos;
};

}  // namespace detail
