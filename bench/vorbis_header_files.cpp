// Writes the files of costly Vorbis headers measured in bench/RESULTS.md, from the converter tests' fixtures:
//   g++ -O2 -std=c++17 -I converter -I converter/tests -DFIXTURE_DIR='""' bench/vorbis_header_files.cpp \
//       -o /tmp/vorbis_header_files -lvorbis -logg -lboost_filesystem
//   /tmp/vorbis_header_files build/converter/tests/fixtures OUTPUT_DIRECTORY
#include <fstream>
#include <iostream>
#include "vorbis_packets.hpp"
#include "media_support.hpp"
using namespace vorbis_packets;
// A file that does not open gives an empty vector, since its stream ends before the first byte.
static std::vector<char> load(const std::string& p) { std::ifstream in(p, std::ios::binary); return {std::istreambuf_iterator<char>(in), {}}; }
static void save(const std::string& p, const std::vector<char>& b) { std::ofstream(p, std::ios::binary).write(b.data(), b.size()); }
int main(int, char** argv) {
    const std::string fx = argv[1], out = argv[2];
    auto l1 = load(fx + "/paged_link1.ogg"), l2 = load(fx + "/paged_link2.ogg"), l3 = load(fx + "/paged_link3.ogg");
    auto s = load(fx + "/chain_a_short.ogg");
    auto h2 = headers_of(l2); auto hs = headers_of(s);
    save(out + "/intact.ogg", ogg_pages::joined({l1, l2, l3}));
    // Only the setup packet of the middle link is replaced. Its own comment packet is passed
    // through, and the links around it stay as loaded.
    save(out + "/huge_books.ogg", ogg_pages::joined({l1, with_headers(l2, h2.packets[1], huge_ordered_books(256)), l3}));
    std::vector<std::vector<char>> four;
    // The copies get serials 80 to 83, because the links of a chained Ogg stream must each have
    // their own serial number.
    for (int i = 0; i < 4; ++i) four.push_back(ogg_pages::with_serial(with_headers(l2, h2.packets[1], huge_ordered_books(64)), 80 + i));
    four.push_back(l3);
    save(out + "/four_huge_links.ogg", ogg_pages::joined(four));
    // An empty comment still takes a 4-byte length field in the header, so (14 << 20) / 4 =
    // 3,670,016 of them fill 14 MiB with lengths alone.
    const std::vector<std::string> empty((14u << 20) / 4, std::string());
    save(out + "/comments_14mb.ogg", ogg_pages::joined({l1, with_headers(l2, comment_header("vendor", empty), h2.packets[2]), l3}));
    // The opposite shape to the many empty comments: two entries, one of them carrying a value of
    // 5 << 20 = 5,242,880 characters.
    save(out + "/picture_5mb.ogg", ogg_pages::joined({l1, with_headers(l2, comment_header("vendor", {"TITLE=x", "METADATA_BLOCK_PICTURE=" + std::string(5u << 20, 'Q')}), h2.packets[2]), l3}));
    // Small regressions: a short link's audio after the headers.
    save(out + "/reg_huge_books.ogg", ogg_pages::joined({with_headers(s, hs.packets[1], huge_ordered_books(256)), ogg_pages::with_serial(s, 7)}));
    std::vector<std::vector<char>> fs;
    // Serials 90 to 93 here and 7 for the closing link keep the five links distinct, though all
    // come from the same fixture.
    for (int i = 0; i < 4; ++i) fs.push_back(ogg_pages::with_serial(with_headers(s, hs.packets[1], huge_ordered_books(64)), 90 + i));
    fs.push_back(ogg_pages::with_serial(s, 7));
    save(out + "/reg_four_links.ogg", ogg_pages::joined(fs));
}
