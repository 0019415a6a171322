#pragma once

#include <algorithm>
#include <cstddef>
#include <ios>
#include <memory>
#include <utility>
#include <vector>

#include <boost/iostreams/categories.hpp>
#include <boost/iostreams/device/file_descriptor.hpp>

#include <unistd.h>

namespace detail {

// The size of the requests that the buffered file devices make of the file: far larger than the
// 4096-frame blocks of the stream buffers above them, so that a whole-file copy makes few system calls.
inline constexpr std::size_t file_buffer_size = std::size_t{1} << 20;

// A file opened for reading, read in large requests. It keeps its position itself: asking for it (a
// seek by 0 from the current position) costs no system call, and neither does a seek that lands in
// the bytes already read.
class buffered_file_source {
public:
    using char_type = char;
    struct category : boost::iostreams::input_seekable, boost::iostreams::device_tag, boost::iostreams::closable_tag {};

    // Opens the file, as boost::iostreams::file_descriptor_source does with the same arguments.
    template <class... Args>
    explicit buffered_file_source(Args&&... args) : file_(std::forward<Args>(args)...) {}

    std::streamsize read(char* destination, std::streamsize n) {
        std::streamsize done = 0;
        while (done < n) {
            if (next_ == held_) {
                // A request at least as large as the buffer goes straight to the file.
                if (n - done >= static_cast<std::streamsize>(file_buffer_size)) {
                    const std::streamsize got = file_.read(destination + done, n - done);
                    if (got <= 0) break;
                    moved(file_position() + got);
                    done += got;
                    continue;
                }
                if (!refill()) break;
            }
            const auto count = std::min<std::streamsize>(n - done, static_cast<std::streamsize>(held_ - next_));
            std::copy_n(buffer_.get() + next_, count, destination + done);
            next_ += static_cast<std::size_t>(count);
            done += count;
        }
        // Like the file itself, nothing to give (at the end, or for a request of 0 bytes) is -1.
        return done == 0 ? -1 : done;
    }

    std::streampos seek(std::streamoff offset, std::ios_base::seekdir direction) {
        if (direction == std::ios_base::end) return moved(file_.seek(offset, direction));
        const std::streamoff target = direction == std::ios_base::beg ? offset : position() + offset;
        // Within the bytes held, only the read position moves.
        if (target >= start_ && target <= file_position()) {
            next_ = static_cast<std::size_t>(target - start_);
            return target;
        }
        return moved(file_.seek(target, std::ios_base::beg));
    }

    void close() { file_.close(); }

private:
    std::streamoff position() const { return start_ + static_cast<std::streamoff>(next_); }
    std::streamoff file_position() const { return start_ + static_cast<std::streamoff>(held_); }

    // Drops the bytes held once the file has been moved to `at`.
    std::streamoff moved(std::streamoff at) {
        start_ = at;
        held_ = 0;
        next_ = 0;
        return at;
    }

    // Reads the next bytes of the file into the buffer; false at the end of the file.
    bool refill() {
        moved(file_position());
        if (!buffer_) buffer_.reset(new char[file_buffer_size]);
        const std::streamsize got = file_.read(buffer_.get(), static_cast<std::streamsize>(file_buffer_size));
        held_ = got > 0 ? static_cast<std::size_t>(got) : 0;
        return got > 0;
    }

    boost::iostreams::file_descriptor_source file_;
    std::unique_ptr<char[]> buffer_;
    // The file position of buffer_[0], how many bytes the buffer holds, and the read position in it.
    std::streamoff start_ = 0;
    std::size_t held_ = 0;
    std::size_t next_ = 0;
};

// A file opened for writing, written in large requests. It keeps its position itself: asking for it
// costs no system call. Any other seek, flush and close first write the bytes held, so a failed write
// shows at the latest there. Like a std::filebuf, it writes what it still holds when it is destroyed
// unclosed (a writer that failed half-way through its header leaves what it wrote).
class buffered_file_sink {
public:
    using char_type = char;
    struct category : boost::iostreams::output_seekable,
                      boost::iostreams::device_tag,
                      boost::iostreams::closable_tag,
                      boost::iostreams::flushable_tag {};

    // Opens the file, as boost::iostreams::file_descriptor_sink does with the same arguments.
    template <class... Args>
    explicit buffered_file_sink(Args&&... args)
        : file_(std::forward<Args>(args)...), seekable_(::lseek(file_.handle(), 0, SEEK_CUR) != -1) {}

    buffered_file_sink(buffered_file_sink&& other) noexcept
        : file_(other.file_), buffer_(std::move(other.buffer_)), start_(other.start_), seekable_(other.seekable_) {
        other.buffer_.clear();
    }
    buffered_file_sink& operator=(buffered_file_sink&&) = delete;

    ~buffered_file_sink() {
        try {
            write_held();
        } catch (...) {
        }
    }

    std::streamsize write(const char* source, std::streamsize n) {
        if (buffer_.size() + static_cast<std::size_t>(n) > file_buffer_size) {
            write_held();
            if (n >= static_cast<std::streamsize>(file_buffer_size)) {
                const std::streamsize written = file_.write(source, n);
                start_ += written;
                return written;
            }
        }
        if (buffer_.capacity() < file_buffer_size) buffer_.reserve(file_buffer_size);
        buffer_.insert(buffer_.end(), source, source + n);
        return n;
    }

    std::streampos seek(std::streamoff offset, std::ios_base::seekdir direction) {
        const std::streamoff here = start_ + static_cast<std::streamoff>(buffer_.size());
        if (direction == std::ios_base::cur && offset == 0) return here;
        write_held();
        start_ = file_.seek(offset, direction);
        return start_;
    }

    bool flush() {
        write_held();
        return true;
    }

    // Whether the file can seek: false for a pipe, a socket or a terminal, which take bytes only in order.
    bool seekable() const { return seekable_; }

    void close() {
        write_held();
        file_.close();
    }

private:
    void write_held() {
        if (buffer_.empty()) return;
        // The bytes are dropped even when the write fails, so that closing does not try them again.
        struct clear_at_exit {
            std::vector<char>& bytes;
            ~clear_at_exit() { bytes.clear(); }
        } clear{buffer_};
        start_ += file_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    }

    boost::iostreams::file_descriptor_sink file_;
    std::vector<char> buffer_;
    // The file position of buffer_[0]: the file's own position whenever bytes are held.
    std::streamoff start_ = 0;
    bool seekable_;
};

}  // namespace detail
