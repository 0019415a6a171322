// What real encoders' Vorbis setup headers make libvorbis build, read by the converter's own header
// check (converter/detail/vorbis_headers.hpp), and whether the check and libvorbis take every one.
//
//   g++ -O2 -std=c++17 -I converter bench/vorbis_setup_sizes.cpp -o /tmp/vorbis_setup_sizes
//   (link with -lvorbisenc -lvorbis -logg)
//   /tmp/vorbis_setup_sizes sweep          libvorbis's encoder: quality -2..10, 8-192 kHz, 1-8 channels
//   /tmp/vorbis_setup_sizes FILE.ogg...    every link of each file
//
// One tab-separated row per setup header; the exit status is 1 if any header was refused.

#include <detail/vorbis_headers.hpp>

#include <ogg/ogg.h>
#include <vorbis/codec.h>
#include <vorbis/vorbisenc.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

bool failed = false;

// Hands the three headers to the check and to libvorbis as the converter does, and builds a decoder.
bool takes(ogg_packet* headers) {
    vorbis_info info;
    vorbis_comment comment;
    vorbis_info_init(&info);
    vorbis_comment_init(&comment);
    bool ok = true;
    for (int i = 0; i < 3 && ok; ++i) ok = detail::vorbis_header_in(&info, &comment, &headers[i]) == 0;
    if (ok) {
        vorbis_dsp_state dsp;
        ok = vorbis_synthesis_init(&dsp, &info) == 0;
        if (ok) vorbis_dsp_clear(&dsp);
    }
    vorbis_comment_clear(&comment);
    vorbis_info_clear(&info);
    return ok;
}

void row(const std::string& source, const ogg_packet* headers_in) {
    ogg_packet headers[3];
    std::memcpy(headers, headers_in, sizeof headers);
    const detail::vorbis_codebook_sizes sizes = detail::read_vorbis_codebooks(headers[2].packet, headers[2].bytes);
    const bool taken = sizes.whole && detail::within_setup_bounds(sizes) && takes(headers);
    if (!taken) failed = true;
    std::printf("%s\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%s\n", source.c_str(), headers[2].bytes, sizes.books,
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
                vorbis_info info;
                vorbis_info_init(&info);
                if (vorbis_encode_init_vbr(&info, channels, rate, static_cast<float>(quality) / 10.f) != 0) {
                    std::printf("%s\tencoder refuses the setting\n", source.c_str());
                    vorbis_info_clear(&info);
                    continue;
                }
                vorbis_dsp_state dsp;
                vorbis_comment comment;
                vorbis_comment_init(&comment);
                vorbis_analysis_init(&dsp, &info);
                ogg_packet headers[3];
                vorbis_analysis_headerout(&dsp, &comment, &headers[0], &headers[1], &headers[2]);
                row(source, headers);
                vorbis_dsp_clear(&dsp);
                vorbis_comment_clear(&comment);
                vorbis_info_clear(&info);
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
    std::vector<std::vector<unsigned char>> held;
    std::vector<ogg_packet> headers;
    int link = 0;
    ogg_page page;
    while (ogg_sync_pageout(&sync, &page) == 1) {
        if (ogg_page_bos(&page)) {
            ogg_stream_reset_serialno(&stream, ogg_page_serialno(&page));
            held.clear();
            headers.clear();
            ++link;
        }
        if (ogg_page_serialno(&page) != stream.serialno || headers.size() == 3) continue;
        ogg_stream_pagein(&stream, &page);
        ogg_packet packet;
        while (headers.size() < 3 && ogg_stream_packetout(&stream, &packet) == 1) {
            held.emplace_back(packet.packet, packet.packet + packet.bytes);
            headers.push_back(packet);
        }
        if (headers.size() == 3) {
            for (std::size_t i = 0; i < 3; ++i) headers[i].packet = held[i].data();
            row(std::string(path) + " link " + std::to_string(link), headers.data());
        }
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
