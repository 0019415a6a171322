// What real encoders' Vorbis setup headers make libvorbis build, read by the converter's own header
// check (converter/detail/vorbis_headers.hpp), and whether the check and libvorbis take every one.
//
//   g++ -O2 -std=c++17 -I converter -I converter/tests bench/vorbis_setup_sizes.cpp -o /tmp/vorbis_setup_sizes
//   (link with -lvorbisenc -lvorbis -logg)
//   /tmp/vorbis_setup_sizes sweep          libvorbis's encoder: quality -2..10, 8-192 kHz, 1-8 channels
//   /tmp/vorbis_setup_sizes FILE.ogg...    every link of each file
//
// One tab-separated row per setup header; the exit status is 1 if any header was refused.

#include <detail/vorbis_headers.hpp>

#include <ogg/ogg.h>
#include <vorbis/codec.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vorbis_packets.hpp"

namespace {

using vorbis_packets::packet;

bool failed = false;

// Hands the three headers to the check and to libvorbis as the converter does, and builds a decoder.
bool takes(const std::vector<packet>& headers) {
    vorbis_info info;
    vorbis_comment comment;
    vorbis_info_init(&info);
    vorbis_comment_init(&comment);
    bool ok = true;
    for (int i = 0; i < 3 && ok; ++i) {
        ogg_packet p{};
        p.packet = const_cast<unsigned char*>(headers[i].data());
        p.bytes = static_cast<long>(headers[i].size());
        p.b_o_s = i == 0;
        p.packetno = i;
        ok = detail::vorbis_header_in(&info, &comment, &p) == 0;
    }
    if (ok) {
        vorbis_dsp_state dsp;
        ok = vorbis_synthesis_init(&dsp, &info) == 0;
        if (ok) vorbis_dsp_clear(&dsp);
    }
    vorbis_comment_clear(&comment);
    vorbis_info_clear(&info);
    return ok;
}

void row(const std::string& source, const std::vector<packet>& headers) {
    const packet& setup = headers[2];
    const long bytes = static_cast<long>(setup.size());
    const detail::vorbis_codebook_sizes sizes = detail::read_vorbis_codebooks(setup.data(), bytes);
    const bool taken = sizes.whole && detail::within_setup_bounds(sizes) && takes(headers);
    if (!taken) failed = true;
    std::printf("%s\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%s\n", source.c_str(), bytes, sizes.books,
                sizes.max_entries, sizes.total_entries, sizes.max_dimensions, sizes.max_lookup, sizes.total_values,
                taken ? "taken" : "REFUSED");
}

void sweep() {
    const long rates[] = {8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000, 88200, 96000, 176400, 192000};
    for (int quality = -2; quality <= 10; ++quality) {
        for (const long rate : rates) {
            for (int channels = 1; channels <= 8; ++channels) {
                const std::string source = "vorbisenc q" + std::to_string(quality) + " " + std::to_string(rate) + " Hz " +
                                           std::to_string(channels) + " ch";
                const std::vector<packet> headers = vorbis_packets::encoded_headers(quality, rate, channels);
                if (headers.empty())
                    std::printf("%s\tencoder refuses the setting\n", source.c_str());
                else
                    row(source, headers);
            }
        }
    }
}

// The first three packets of every Vorbis link of a file.
void file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ogg_sync_state sync;
    ogg_sync_init(&sync);
    char* buffer = ogg_sync_buffer(&sync, static_cast<long>(bytes.size()));
    std::memcpy(buffer, bytes.data(), bytes.size());
    ogg_sync_wrote(&sync, static_cast<long>(bytes.size()));
    ogg_stream_state stream;
    ogg_stream_init(&stream, 0);
    std::vector<packet> headers;
    int link = 0;
    ogg_page page;
    while (ogg_sync_pageout(&sync, &page) == 1) {
        if (ogg_page_bos(&page)) {
            ogg_stream_reset_serialno(&stream, ogg_page_serialno(&page));
            headers.clear();
            ++link;
        }
        if (ogg_page_serialno(&page) != stream.serialno || headers.size() == 3) continue;
        ogg_stream_pagein(&stream, &page);
        ogg_packet out;
        while (headers.size() < 3 && ogg_stream_packetout(&stream, &out) == 1)
            headers.emplace_back(out.packet, out.packet + out.bytes);
        if (headers.size() == 3) row(std::string(path) + " link " + std::to_string(link), headers);
    }
    ogg_stream_clear(&stream);
    ogg_sync_clear(&sync);
}

}  // namespace

int main(int argc, char** argv) {
    std::printf("source\tsetup bytes\tbooks\tmax entries\ttotal entries\tmax dimensions\tmax lookup values\t"
                "total mapped values\tcheck and libvorbis\n");
    if (argc == 2 && std::strcmp(argv[1], "sweep") == 0) sweep();
    else
        for (int i = 1; i < argc; ++i) file(argv[i]);
    return failed ? 1 : 0;
}
