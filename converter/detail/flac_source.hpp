/*
 * Turns FLAC data, from a file or from memory, into plain PCM bytes that Boost.Iostreams can read
 * and seek. libFLAC drives the work through callbacks: read() and seek() ask the decoder for a
 * block, the decoder fetches encoded bytes from the byte source through the static callbacks, and
 * write_callback leaves the decoded block in a buffer from which read() copies. The constructor
 * must get through the metadata first, because the sample layout, the total length and the bit
 * rate all come from STREAMINFO. An exception caught by the guard inside a callback is kept there,
 * and is thrown again once the libFLAC call has returned.
 */
#pragma once

#include <FLAC/stream_decoder.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ios>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/endian/conversion.hpp>
#include <boost/iostreams/categories.hpp>
#include <boost/iostreams/device/file_descriptor.hpp>

#include "audio/stream_info.hpp"
#include "boostext/iostreams/container_source.hpp"
#include "detail/callback_guard.hpp"
#include "detail/file_source.hpp"
#include "detail/position.hpp"
#include "detail/source_impl.hpp"

namespace detail {

// Interleaves one decoded block: the low Bytes bytes of each sample, least significant first. Channels
// that the block does not carry are silent.
template <std::size_t Bytes>
void interleave_flac_block(char* out, const FLAC__int32* const buffer[], unsigned block_size, unsigned block_channels,
                           std::size_t channels) {
    // The output is addressed byte by byte, so 3-byte samples need no alignment or padding.
    auto* p = reinterpret_cast<unsigned char*>(out);
    for (unsigned i = 0; i < block_size; ++i) {
        for (std::size_t c = 0; c < channels; ++c, p += Bytes) {
            // The channel count of the stream sets the output width: a mono block in a stereo
            // stream gives each sample followed by a zero, and channels of a block beyond the
            // stream's count are dropped.
            const FLAC__int32 sample = c < block_channels ? buffer[c][i] : 0;
            // Negative samples keep their two's complement form when cut to the low bytes: -2
            // becomes FE FF with Bytes = 2, and FE FF FF with Bytes = 3.
            boost::endian::endian_store<std::int32_t, Bytes, boost::endian::order::little>(p, sample);
        }
    }
}

}  // namespace detail

namespace audio {

// The FLAC decoder device: decodes a FLAC stream read from a byte source, one block at a time, into
// interleaved signed little-endian samples of the stream's width.
//
// libFLAC keeps the device's address for the decoder's whole life, so a device never moves: it is made
// on the heap and held through a pointer (source_impl and the holders below).
template <class ByteSource>
class flac_source {
public:
    using char_type = char;
    // Without closable_tag the device offers no close of its own; the decoder and the byte source
    // are released by the destructor.
    struct category : boost::iostreams::input_seekable, boost::iostreams::device_tag {};

    // Takes the byte source and decodes the metadata; throws when the stream cannot be decoded.
    explicit flac_source(ByteSource source);
    // Declaring the copy operations as deleted also keeps the compiler from supplying move
    // operations, so the address given to libFLAC cannot go stale by a move.
    flac_source(const flac_source&) = delete;
    flac_source& operator=(const flac_source&) = delete;

    // Hands out up to n bytes of decoded samples; 0 once none remain.
    std::streamsize read(char* destination, std::streamsize n);

    // Moves to a byte position of the decoded samples, limited to [0, total]; returns the position in
    // force, which a seek the decoder refuses leaves unchanged.
    std::streampos seek(std::streamoff offset, std::ios_base::seekdir direction);

    ifstream_info info() const { return info_; }

private:
    // unique_ptr does not call the deleter on a null pointer, so a decoder that could not be
    // created never reaches these calls.
    struct decoder_deleter {
        void operator()(FLAC__StreamDecoder* decoder) const {
            FLAC__stream_decoder_finish(decoder);
            FLAC__stream_decoder_delete(decoder);
        }
    };

    // Recovers the device from the pointer that the constructor registered; libFLAC is a C library
    // and can call only static functions.
    static flac_source& self(void* client_data) { return *static_cast<flac_source*>(client_data); }

    static FLAC__StreamDecoderReadStatus read_callback(const FLAC__StreamDecoder*, FLAC__byte buffer[], std::size_t* bytes,
                                                       void* client_data);
    static FLAC__StreamDecoderSeekStatus seek_callback(const FLAC__StreamDecoder*, FLAC__uint64 offset, void* client_data);
    static FLAC__StreamDecoderTellStatus tell_callback(const FLAC__StreamDecoder*, FLAC__uint64* offset, void* client_data);
    static FLAC__StreamDecoderLengthStatus length_callback(const FLAC__StreamDecoder*, FLAC__uint64* length,
                                                           void* client_data);
    static FLAC__bool eof_callback(const FLAC__StreamDecoder*, void* client_data);
    static FLAC__StreamDecoderWriteStatus write_callback(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                         const FLAC__int32* const buffer[], void* client_data);
    static void metadata_callback(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata, void* client_data);
    // Nothing is thrown for a lost sync or a damaged frame: libFLAC looks for the next frame by
    // itself, and decoding goes on from there.
    static void error_callback(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {}

    FLAC__StreamDecoderWriteStatus writeCallbackImpl(const FLAC__Frame* frame, const FLAC__int32* const buffer[]);
    void metadataCallbackImpl(const FLAC__StreamMetadata* metadata);

    // Bytes of one sample for every channel; it is meaningful only once metadataCallbackImpl has
    // filled info_.
    std::streamoff frame_size() const { return static_cast<std::streamoff>(info_.bytes_per_frame()); }
    // Bits per second of the encoded audio frames.
    std::uint64_t audio_bit_rate();

    ByteSource source_;
    ifstream_info info_;
    // The block decoded last, already interleaved; write_callback overwrites it as a whole, so
    // read() must use it up before asking for another.
    std::vector<char> decoded_;
    // How many bytes of decoded_ were handed out or skipped; it is 0 whenever has_pending_ is
    // false, which lets a new block start at its first byte.
    std::size_t read_offset_ = 0;
    bool has_pending_ = false;
    // Counts decoded bytes handed to the caller, not samples, and not the place in the encoded
    // data, which belongs to source_.
    std::streamoff position_ = 0;
    bool has_stream_info_ = false;
    // Holds back an exception raised in a callback, since it must not unwind through libFLAC's C
    // code; each decoder call that may run a guarded callback is followed by rethrow().
    detail::callback_guard guard_;
    // Declared last, so it is destroyed first: the decoder is finished while the byte source and
    // the guard it refers to still exist.
    std::unique_ptr<FLAC__StreamDecoder, decoder_deleter> decoder_;
};

// A FLAC file opened by path.
class flac_file_source : public file_decoder_source<flac_source> {
public:
    explicit flac_file_source(const std::string& path) : source_impl(make_file_decoder<flac_source>(path)) {}
};

// A FLAC file image held in memory.
class flac_vector_source : public vector_decoder_source<flac_source> {
public:
    explicit flac_vector_source(std::vector<char> image) : source_impl(make_vector_decoder<flac_source>(std::move(image))) {}
};

// Processing the metadata calls metadata_callback before it returns, so info_ is filled by the
// time the bit rate is worked out. Where the constructor throws, the members already built are
// destroyed, and the decoder is released with them.
template <class ByteSource>
flac_source<ByteSource>::flac_source(ByteSource source)
    : source_(std::move(source)), decoder_(FLAC__stream_decoder_new()) {
    if (!decoder_) throw std::runtime_error("flac_file_source: Could not instantiate decoder.");
    FLAC__stream_decoder_set_metadata_respond(decoder_.get(), FLAC__METADATA_TYPE_STREAMINFO);
    // From here on libFLAC holds `this` and may call back during any decoder call.
    if (FLAC__stream_decoder_init_stream(decoder_.get(), read_callback, seek_callback, tell_callback, length_callback,
                                         eof_callback, write_callback, metadata_callback, error_callback,
                                         this) != FLAC__STREAM_DECODER_INIT_STATUS_OK)
        throw std::runtime_error("flac_file_source: Could not initialize FLAC decoder.");
    const bool decoded = FLAC__stream_decoder_process_until_end_of_metadata(decoder_.get());
    // A failed STREAMINFO check, or a failure of the byte source, comes first.
    guard_.rethrow();
    // The flag is checked beside the result because success alone does not prove that a STREAMINFO
    // block was delivered.
    if (!decoded || !has_stream_info_) throw std::runtime_error("FLAC: Can't decode metadata");
    info_.bit_rate(audio_bit_rate());
}

// Averages the encoded size over the playing time, multiplying before the integer division to keep
// precision. With 1,000,000 bytes of frames, 44,100 Hz and 441,000 sample frames (10 seconds), the
// result is 800,000. Returns 0 when the sizes cannot be told or no bytes follow the metadata.
template <class ByteSource>
std::uint64_t flac_source<ByteSource>::audio_bit_rate() {
    // The audio frames are the bytes from the decoder's position after the metadata to the end: libFLAC
    // has read ahead of that position, so the byte source's own position would leave out what it holds.
    FLAC__uint64 frames_start = 0;
    const bool placed = FLAC__stream_decoder_get_decode_position(decoder_.get(), &frames_start);
    guard_.rethrow();
    const std::streamoff here = source_.seek(0, std::ios_base::cur);
    const std::streamoff length = source_.seek(0, std::ios_base::end);
    // libFLAC's next read must go on right behind the bytes it already holds, so the byte source
    // is put back after its length was measured.
    source_.seek(here, std::ios_base::beg);
    if (!placed || length < 0 || static_cast<FLAC__uint64>(length) <= frames_start) return 0;
    // num_frames() is not 0 here, since metadataCallbackImpl refuses a stream with no samples.
    return (static_cast<std::uint64_t>(length) - frames_start) * info_.sample_rate() * 8 / info_.num_frames();
}

// Alternates between decoding a block and copying from it until n bytes are delivered or the
// decoder stops. A block may serve several calls: of a 16,384-byte block, a read of 10,000 leaves
// 6,384 for the next call, which then decodes further blocks if it wants more. A short count
// therefore means that the decoder stopped, not that a block ended.
template <class ByteSource>
std::streamsize flac_source<ByteSource>::read(char* destination, std::streamsize n) {
    std::streamsize got = 0;
    while (got < n) {
        if (!has_pending_) {
            const bool stepped = FLAC__stream_decoder_process_single(decoder_.get());
            guard_.rethrow();
            // write_callback runs inside the step above and sets has_pending_, so the flag tells
            // whether the step brought audio.
            if (!has_pending_) {
                const FLAC__StreamDecoderState state = FLAC__stream_decoder_get_state(decoder_.get());
                // Without this check a decoder that has stopped would be stepped forever, as it
                // brings no more blocks.
                if (!stepped || state == FLAC__STREAM_DECODER_END_OF_STREAM || state == FLAC__STREAM_DECODER_ABORTED) break;
                continue;  // a step without audio, such as a metadata block
            }
        }
        const auto count = std::min<std::size_t>(static_cast<std::size_t>(n - got), decoded_.size() - read_offset_);
        std::copy_n(decoded_.data() + read_offset_, count, destination + got);
        read_offset_ += count;
        got += static_cast<std::streamsize>(count);
        // A block used up is marked as such at once, so that the next pass, or the next call,
        // decodes a new one.
        if (read_offset_ == decoded_.size()) {
            has_pending_ = false;
            read_offset_ = 0;
        }
    }
    position_ += got;
    return got;
}

// libFLAC seeks by sample frame while callers seek by byte, so the target is split into a frame
// index and a rest inside that frame. With 4-byte frames, byte 10 is frame 2 and rest 2. The byte
// position need not lie on a frame boundary.
template <class ByteSource>
std::streampos flac_source<ByteSource>::seek(std::streamoff offset, std::ios_base::seekdir direction) {
    const std::streamoff frame = frame_size();
    const auto total = static_cast<std::streamoff>(info_.num_frames()) * frame;
    const std::streamoff target = detail::clamped_target(detail::seek_base(direction, position_, total), offset, total);
    // The end has no frame to seek to: the decoder goes to the last frame, which is then passed over.
    const std::streamoff index = std::min<std::streamoff>(target / frame, static_cast<std::streamoff>(info_.num_frames()) - 1);
    // A decoder that stopped at an unreadable end of the data, or at a failed seek, seeks again only
    // once flushed.
    const FLAC__StreamDecoderState state = FLAC__stream_decoder_get_state(decoder_.get());
    if (state == FLAC__STREAM_DECODER_ABORTED || state == FLAC__STREAM_DECODER_SEEK_ERROR)
        FLAC__stream_decoder_flush(decoder_.get());
    // A successful seek also decodes: it calls write_callback with a block that begins at the very
    // frame sought, replacing whatever was pending.
    const bool sought = FLAC__stream_decoder_seek_absolute(decoder_.get(), static_cast<FLAC__uint64>(index));
    guard_.rethrow();
    if (sought) {
        position_ = target;
        // Skips the bytes of the frame that lie before the target. For the end of a stream of 100
        // frames of 4 bytes, the target is 400 and the index 99, so the offset is 4.
        read_offset_ = static_cast<std::size_t>(target - index * frame);
        // In that end case the block holds just the last frame, 4 bytes, so nothing is left: the
        // pending block is dropped and the next read() finds the end of the stream.
        if (read_offset_ >= decoded_.size()) {
            has_pending_ = false;
            read_offset_ = 0;
        }
    }
    return position_;
}

// Feeds libFLAC encoded bytes; `*bytes` comes in as the room in the buffer and goes out as the
// count delivered. A failure caught by the guard makes the decoder abort, and the exception
// surfaces at the next rethrow().
template <class ByteSource>
FLAC__StreamDecoderReadStatus flac_source<ByteSource>::read_callback(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                                                     std::size_t* bytes, void* client_data) {
    flac_source& device = self(client_data);
    return device.guard_.run(
        [&] {
            // A request for no bytes would otherwise read 0 and be taken for the end of the
            // stream.
            if (*bytes == 0) return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
            const std::streamsize got =
                device.source_.read(reinterpret_cast<char*>(buffer), static_cast<std::streamsize>(*bytes));
            if (got < 0) return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
            *bytes = static_cast<std::size_t>(got);
            return got == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
        },
        FLAC__STREAM_DECODER_READ_STATUS_ABORT);
}

// The offset is absolute in the encoded data; a negative result from the byte source is reported
// as an error, so the decoder's seek fails and seek() keeps its position.
template <class ByteSource>
FLAC__StreamDecoderSeekStatus flac_source<ByteSource>::seek_callback(const FLAC__StreamDecoder*, FLAC__uint64 offset,
                                                                     void* client_data) {
    flac_source& device = self(client_data);
    return device.guard_.run(
        [&] {
            const std::streamoff at = device.source_.seek(static_cast<std::streamoff>(offset), std::ios_base::beg);
            return at < 0 ? FLAC__STREAM_DECODER_SEEK_STATUS_ERROR : FLAC__STREAM_DECODER_SEEK_STATUS_OK;
        },
        FLAC__STREAM_DECODER_SEEK_STATUS_ERROR);
}

// Reports how far the byte source was read, which lies past what was decoded, because libFLAC
// buffers ahead; libFLAC makes up for its unused bytes itself when audio_bit_rate() asks for the
// decode position.
template <class ByteSource>
FLAC__StreamDecoderTellStatus flac_source<ByteSource>::tell_callback(const FLAC__StreamDecoder*, FLAC__uint64* offset,
                                                                     void* client_data) {
    flac_source& device = self(client_data);
    return device.guard_.run(
        [&] {
            const std::streamoff at = device.source_.seek(0, std::ios_base::cur);
            if (at < 0) return FLAC__STREAM_DECODER_TELL_STATUS_ERROR;
            *offset = static_cast<FLAC__uint64>(at);
            return FLAC__STREAM_DECODER_TELL_STATUS_OK;
        },
        FLAC__STREAM_DECODER_TELL_STATUS_ERROR);
}

template <class ByteSource>
FLAC__StreamDecoderLengthStatus flac_source<ByteSource>::length_callback(const FLAC__StreamDecoder*,
                                                                         FLAC__uint64* length, void* client_data) {
    flac_source& device = self(client_data);
    return device.guard_.run(
        [&] {
            const std::streamoff size = device.source_.seek(0, std::ios_base::end);
            if (size < 0) return FLAC__STREAM_DECODER_LENGTH_STATUS_ERROR;
            *length = static_cast<FLAC__uint64>(size);
            return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
        },
        FLAC__STREAM_DECODER_LENGTH_STATUS_ERROR);
}

// True only when the byte source cannot tell its position or throws. Reaching the end of the data
// is signalled by read_callback instead, through a read of 0 bytes.
template <class ByteSource>
FLAC__bool flac_source<ByteSource>::eof_callback(const FLAC__StreamDecoder*, void* client_data) {
    flac_source& device = self(client_data);
    return device.guard_.run([&] { return FLAC__bool{device.source_.seek(0, std::ios_base::cur) < 0}; }, FLAC__bool{true});
}

template <class ByteSource>
FLAC__StreamDecoderWriteStatus flac_source<ByteSource>::write_callback(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                                       const FLAC__int32* const buffer[], void* client_data) {
    return self(client_data).writeCallbackImpl(frame, buffer);
}

template <class ByteSource>
void flac_source<ByteSource>::metadata_callback(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata,
                                                void* client_data) {
    flac_source& device = self(client_data);
    device.guard_.run([&] { device.metadataCallbackImpl(metadata); });
}

// Stores the block in the form read() hands out. The size follows from the frame size: 4,096
// frames of 4 bytes take 16,384 bytes. It leaves read_offset_ alone, which read() and seek()
// maintain.
template <class ByteSource>
FLAC__StreamDecoderWriteStatus flac_source<ByteSource>::writeCallbackImpl(const FLAC__Frame* frame,
                                                                           const FLAC__int32* const buffer[]) {
    // The layout is STREAMINFO's, whatever the frame header says.
    const std::size_t channels = info_.num_channels();
    const unsigned block_size = frame->header.blocksize;
    const unsigned block_channels = frame->header.channels;
    decoded_.resize(std::size_t{block_size} * static_cast<std::size_t>(frame_size()));
    // The sample width is a template argument, so the width known at run time is turned into one
    // of four instances here, once per block and not once per sample.
    switch (info_.bytes_per_sample()) {
        case 1:
            detail::interleave_flac_block<1>(decoded_.data(), buffer, block_size, block_channels, channels);
            break;
        case 2:
            detail::interleave_flac_block<2>(decoded_.data(), buffer, block_size, block_channels, channels);
            break;
        case 3:
            detail::interleave_flac_block<3>(decoded_.data(), buffer, block_size, block_channels, channels);
            break;
        default:
            detail::interleave_flac_block<4>(decoded_.data(), buffer, block_size, block_channels, channels);
            break;
    }
    has_pending_ = true;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

// Checks STREAMINFO and copies it to info_. A failed check throws into the guard in
// metadata_callback, and the constructor throws it again.
template <class ByteSource>
void flac_source<ByteSource>::metadataCallbackImpl(const FLAC__StreamMetadata* metadata) {
    if (metadata->type != FLAC__METADATA_TYPE_STREAMINFO) return;
    const FLAC__StreamMetadata_StreamInfo& stream = metadata->data.stream_info;
    // In STREAMINFO a total of 0 means that the length is unknown; seek() and the bit rate both
    // need a real total, the latter as a divisor.
    if (stream.total_samples == 0) throw std::runtime_error("Empty File");
    if (stream.channels < 1 || stream.channels > 8)
        throw std::runtime_error("Invalid number of channels: " + std::to_string(stream.channels));
    if (stream.bits_per_sample < 4 || stream.bits_per_sample > 32)
        throw std::runtime_error("Invalid bits per sample: " + std::to_string(stream.bits_per_sample));
    if (stream.sample_rate < 1 || stream.sample_rate > 655350)
        throw std::runtime_error("Invalid sample rate: " + std::to_string(stream.sample_rate));
    if (stream.min_blocksize != stream.max_blocksize) throw std::runtime_error("Only Constant blocksize supported ");
    // The format is made before info_ is touched, so a width it might refuse leaves info_ as it
    // was.
    const pcm::runtime_format format(pcm::number_type::signed_integer, std::size_t{stream.bits_per_sample},
                                     pcm::endian_type::little);

    info_.lossless(true);
    info_.sample_rate(stream.sample_rate);
    info_.num_channels(stream.channels);
    info_.num_frames(stream.total_samples);
    info_.format(format);
    info_.container(ifstream_info::container_type::flac);
    info_.codec(ifstream_info::codec_type::flac);
    // Set last, so the flag stands only for a description that passed the checks and was stored in
    // full.
    has_stream_info_ = true;
}

}  // namespace audio
