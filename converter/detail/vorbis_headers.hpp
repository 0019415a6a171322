#pragma once

// The header packets of a Vorbis link, checked before libvorbis takes them.
//
// The setup header lists the link's codebooks. libvorbis allocates and fills each book's length list as
// soon as it has read the book's size, before it knows whether the rest of the header is sound, and a
// book in the length-ordered form costs 13 bytes of packet whatever its size: a few kilobytes of header
// can make it build gigabytes. The books are walked here first, bit for bit as libvorbis reads them but
// allocating nothing, and a header whose books exceed what real encoders write is refused.
//
// The comment header is read by libvorbis into one string and two slots per comment, which the
// conversion never uses. It is checked here by the rules libvorbis applies to it, and libvorbis is handed
// an equivalent header holding no comments instead.

#include <ogg/ogg.h>
#include <vorbis/codec.h>

#include <cstring>

namespace detail {

// What the codebooks of a setup header make libvorbis build, read as libvorbis reads them.
struct vorbis_codebook_sizes {
    long books = 0;          // books read whole
    long max_entries = 0;    // entries of the largest book, counting a book that breaks off
    long total_entries = 0;  // entries of every book
    long max_dimensions = 0;
    long total_values = 0;   // entries times dimensions of the books that map values: their value tables
    long max_lookup = 0;     // quantized values listed by one book
    bool whole = false;      // every book was read whole; false where libvorbis refuses the header
};

// The most that the setup header of a link may ask libvorbis to build. Real encoders' setup headers
// hold at most 6,561 entries in one book, 19,413 in all, 8 dimensions and 85,928 values in the tables
// of the books that map values (bench/RESULTS.md). One book's entries are held to 2.5 times the
// largest because each of up to 64 residues may build a partition table as large as the book that
// classifies it (about 75 MB at 16,384 entries); the others leave 6 to 13 times what real files hold.
struct vorbis_setup_bounds {
    static constexpr long entries_per_book = 16384;
    static constexpr long total_entries = 262144;
    static constexpr long dimensions = 64;
    static constexpr long total_values = 524288;
};

namespace vorbis_header_detail {

inline int bits_of(unsigned long value) {
    int bits = 0;
    for (; value != 0; value >>= 1) ++bits;
    return bits;
}

// Passes over `count` bytes as reading them one by one would, ending past the packet where they do not fit.
inline void skip_bytes(oggpack_buffer* reader, long count) {
    constexpr long chunk = 1 << 20;
    for (; count > chunk; count -= chunk) oggpack_adv(reader, static_cast<int>(chunk * 8));
    if (count > 0) oggpack_adv(reader, static_cast<int>(count * 8));
}

inline bool has_signature(oggpack_buffer* reader) {
    char signature[6];
    for (char& c : signature) c = static_cast<char>(oggpack_read(reader, 8));
    return std::memcmp(signature, "vorbis", 6) == 0;
}

// The values a lookup of type 1 lists: the greatest v whose dim-th power is no more than the entries.
inline long lookup1_values(long entries, long dimensions) {
    if (entries < 1 || dimensions < 1) return 0;
    auto fits = [&](long v) {
        long power = 1;
        for (long i = 0; i < dimensions; ++i) {
            if (power > entries / v) return false;
            power *= v;
        }
        return power <= entries;
    };
    long low = 1, high = entries;  // fits(low) always
    while (low < high) {
        const long middle = low + (high - low + 1) / 2;
        if (fits(middle)) low = middle;
        else high = middle - 1;
    }
    return low;
}

// Reads one codebook as libvorbis does, adding what it builds to `sizes`; false where libvorbis stops.
inline bool read_codebook(oggpack_buffer* reader, vorbis_codebook_sizes& sizes) {
    if (oggpack_read(reader, 24) != 0x564342) return false;
    const long dimensions = oggpack_read(reader, 16);
    const long entries = oggpack_read(reader, 24);
    if (entries == -1) return false;
    if (bits_of(static_cast<unsigned long>(dimensions)) + bits_of(static_cast<unsigned long>(entries)) > 24)
        return false;
    // From here libvorbis holds a length list of `entries` bytes.
    if (entries > sizes.max_entries) sizes.max_entries = entries;
    sizes.total_entries += entries;
    if (dimensions > sizes.max_dimensions) sizes.max_dimensions = dimensions;
    switch (oggpack_read(reader, 1)) {
    case 0: {
        const long sparse = oggpack_read(reader, 1);
        if ((entries * (sparse ? 1 : 5) + 7) >> 3 > reader->storage - oggpack_bytes(reader)) return false;
        for (long i = 0; i < entries; ++i) {
            if (sparse && !oggpack_read(reader, 1)) continue;
            if (oggpack_read(reader, 5) == -1) return false;
        }
        break;
    }
    case 1: {
        long length = oggpack_read(reader, 5) + 1;
        if (length == 0) return false;
        for (long i = 0; i < entries;) {
            const long count = oggpack_read(reader, bits_of(static_cast<unsigned long>(entries - i)));
            if (count == -1) return false;
            if (length > 32 || count > entries - i || (count > 0 && (count - 1) >> (length - 1) > 1)) return false;
            i += count;
            ++length;
        }
        break;
    }
    default:
        return false;
    }
    const long lookup = oggpack_read(reader, 4);
    if (lookup == 1 || lookup == 2) {
        oggpack_read(reader, 32);
        oggpack_read(reader, 32);
        const long quant_bits = oggpack_read(reader, 4) + 1;
        if (oggpack_read(reader, 1) == -1) return false;
        const long values = lookup == 1 ? lookup1_values(entries, dimensions) : entries * dimensions;
        if ((values * quant_bits + 7) >> 3 > reader->storage - oggpack_bytes(reader)) return false;
        if (values > sizes.max_lookup) sizes.max_lookup = values;
        // Decoding builds a table of every entry's values.
        sizes.total_values += entries * dimensions;
        long last = 0;
        for (long i = 0; i < values; ++i) last = oggpack_read(reader, static_cast<int>(quant_bits));
        if (values != 0 && last == -1) return false;
    } else if (lookup != 0) {
        return false;
    }
    ++sizes.books;
    return true;
}

}  // namespace vorbis_header_detail

// The codebooks of a setup header packet (type 5) as libvorbis reads them; nothing when the packet is
// not a Vorbis setup header.
inline vorbis_codebook_sizes read_vorbis_codebooks(const unsigned char* data, long bytes) {
    using namespace vorbis_header_detail;
    vorbis_codebook_sizes sizes;
    oggpack_buffer reader;
    oggpack_readinit(&reader, const_cast<unsigned char*>(data), bytes);
    if (oggpack_read(&reader, 8) != 5 || !has_signature(&reader)) return sizes;
    const long books = oggpack_read(&reader, 8) + 1;
    if (books <= 0) return sizes;
    for (long i = 0; i < books; ++i)
        if (!read_codebook(&reader, sizes)) return sizes;
    sizes.whole = true;
    return sizes;
}

inline bool within_setup_bounds(const vorbis_codebook_sizes& sizes) {
    return sizes.max_entries <= vorbis_setup_bounds::entries_per_book &&
           sizes.total_entries <= vorbis_setup_bounds::total_entries &&
           sizes.max_dimensions <= vorbis_setup_bounds::dimensions &&
           sizes.total_values <= vorbis_setup_bounds::total_values;
}

// Whether a comment header packet (type 3) is one libvorbis takes, read by its rules without keeping
// any of the strings.
inline bool is_sound_comment_header(const unsigned char* data, long bytes) {
    using namespace vorbis_header_detail;
    oggpack_buffer reader;
    oggpack_readinit(&reader, const_cast<unsigned char*>(data), bytes);
    if (oggpack_read(&reader, 8) != 3 || !has_signature(&reader)) return false;
    const int vendor = static_cast<int>(oggpack_read(&reader, 32));
    if (vendor < 0 || vendor > reader.storage - 8) return false;
    skip_bytes(&reader, vendor);
    const int comments = static_cast<int>(oggpack_read(&reader, 32));
    if (comments < 0 || comments > (reader.storage - oggpack_bytes(&reader)) >> 2) return false;
    for (int i = 0; i < comments; ++i) {
        const int length = static_cast<int>(oggpack_read(&reader, 32));
        if (length < 0 || length > reader.storage - oggpack_bytes(&reader)) return false;
        skip_bytes(&reader, length);
    }
    return oggpack_read(&reader, 1) == 1;
}

// Hands one header packet of a Vorbis link to libvorbis, as vorbis_synthesis_headerin does: 0 when
// libvorbis took it, anything else when the link's headers do not decode. A setup header whose
// codebooks exceed the bounds is refused before libvorbis reads it; a sound comment header reaches
// libvorbis as one with no vendor and no comments.
inline int vorbis_header_in(vorbis_info* info, vorbis_comment* comment, ogg_packet* packet) {
    if (packet != nullptr && packet->bytes > 0) {
        if (packet->packet[0] == 5) {
            const vorbis_codebook_sizes sizes = read_vorbis_codebooks(packet->packet, packet->bytes);
            if (!within_setup_bounds(sizes)) return OV_EBADHEADER;
        } else if (packet->packet[0] == 3) {
            if (!is_sound_comment_header(packet->packet, packet->bytes)) return OV_EBADHEADER;
            static const unsigned char empty[] = {3, 'v', 'o', 'r', 'b', 'i', 's', 0, 0, 0, 0, 0, 0, 0, 0, 1};
            ogg_packet without_comments = *packet;
            without_comments.packet = const_cast<unsigned char*>(empty);
            without_comments.bytes = sizeof empty;
            return vorbis_synthesis_headerin(info, comment, &without_comments);
        }
    }
    return vorbis_synthesis_headerin(info, comment, packet);
}

}  // namespace detail
