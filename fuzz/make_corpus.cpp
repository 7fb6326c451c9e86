// Writes the fuzz target's seed corpus into the folder given as argument:
// small raster streams from the test fixtures in every form libcups reads
// (RaS3, RaS2, PWG, byte-swapped, version 1, Apple), one and two pages,
// widths that are not a multiple of 8, an 8-bit page and truncations.
//
//   make_corpus DIR

#include <cups/raster.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "services/holders.h"
#include "tests/support/raster_fixture.h"

using namespace zovozezuv;
using namespace zovozezuv::test;

namespace {

constexpr std::size_t sync_bytes = 4;
constexpr std::size_t header_strings = 4 * 64;  // MediaClass … OutputType
constexpr std::size_t header_words = 81;        // AdvanceDistance … cupsReal
constexpr std::size_t v1_header_bytes = sizeof(cups_page_header_t);

struct seed {
    std::string name;
    std::string bytes;
};

raster_page gray_page(unsigned width, unsigned height) {
    raster_page p;
    p.width = width;
    p.height = height;
    p.bits_per_pixel = 8;
    p.bytes_per_line = width;
    p.rows.resize(static_cast<std::size_t>(width) * height);
    for (std::size_t i = 0; i < p.rows.size(); ++i) p.rows[i] = static_cast<unsigned char>(i * 37);
    return p;
}

// A sync word in the byte order of this machine, as libcups writes it.
std::string sync_word(unsigned value) {
    std::string s(sync_bytes, '\0');
    std::memcpy(s.data(), &value, sync_bytes);
    return s;
}

// A one-page RaS3 stream as a writer of the other byte order makes it.
std::string byte_swapped(std::string s) {
    std::reverse(s.begin(), s.begin() + sync_bytes);
    char* word = s.data() + sync_bytes + header_strings;
    for (std::size_t i = 0; i < header_words; ++i, word += 4) {
        std::swap(word[0], word[3]);
        std::swap(word[1], word[2]);
    }
    return s;
}

// The page of a one-page RaS3 stream behind the version 1 sync word, with
// the header cut to `header_bytes`.
std::string version1(const std::string& ras3, std::size_t header_bytes, std::size_t pixel_bytes) {
    std::string s = sync_word(CUPS_RASTER_SYNCv1) + ras3.substr(sync_bytes, header_bytes);
    s += ras3.substr(ras3.size() - pixel_bytes);
    return s;
}

std::vector<seed> make_seeds() {
    std::vector<seed> seeds;
    const raster_page text = make_page(100, 40, 1);
    const std::string one_ras3 = raster_stream({text});
    seeds.push_back({"ras3-one-page", one_ras3});
    seeds.push_back({"ras2-one-page", raster_stream({text}, CUPS_RASTER_WRITE_COMPRESSED)});
    seeds.push_back({"pwg-one-page", raster_stream({text}, CUPS_RASTER_WRITE_PWG)});
    seeds.push_back({"ras3-byte-swapped", byte_swapped(one_ras3)});
    seeds.push_back({"rast-v1-header", version1(one_ras3, v1_header_bytes, text.rows.size())});
    seeds.push_back({"rast-v2-header", version1(one_ras3, sizeof(cups_page_header2_t), text.rows.size())});

    const std::vector<raster_page> two = {make_page(64, 32, 2), make_page(13, 7, 3)};
    const std::string two_ras3 = raster_stream(two);
    seeds.push_back({"ras3-two-pages", two_ras3});
    seeds.push_back({"ras2-two-pages", raster_stream({noise_page(77, 33, 4), blank_page(200, 20)},
                                                     CUPS_RASTER_WRITE_COMPRESSED)});
    seeds.push_back({"ras3-width-1", raster_stream({make_page(1, 9, 5)})});
    seeds.push_back({"ras2-width-9-two-stripes", raster_stream({make_page(9, 130, 6)}, CUPS_RASTER_WRITE_COMPRESSED)});
    seeds.push_back({"ras2-wide-blank", raster_stream({blank_page(2401, 300)}, CUPS_RASTER_WRITE_COMPRESSED)});

    seeds.push_back({"ras3-8-bit", raster_stream({gray_page(20, 5)})});
    seeds.push_back({"ras2-1-bit-then-8-bit", raster_stream({make_page(30, 10, 7), gray_page(20, 5)},
                                                            CUPS_RASTER_WRITE_COMPRESSED)});
    seeds.push_back({"apple-8-bit", raster_stream({gray_page(20, 5)}, CUPS_RASTER_WRITE_APPLE)});

    // Truncations: in the first header, in the first page's pixels, between
    // the pages, in the second header and in the second page's pixels.
    const std::vector<page_offsets> at = ras3_offsets(two);
    const std::pair<const char*, std::size_t> cuts[] = {
        {"after-sync", sync_bytes},          {"in-first-header", at[0].header + 900},
        {"in-first-pixels", at[0].pixels + 100}, {"between-pages", at[1].header},
        {"in-second-header", at[1].header + 300}, {"in-second-pixels", at[1].pixels + 5},
    };
    for (const auto& [where, cut] : cuts) seeds.push_back({std::string("ras3-cut-") + where, two_ras3.substr(0, cut)});
    const std::string ras2 = raster_stream({noise_page(50, 20, 8)}, CUPS_RASTER_WRITE_COMPRESSED);
    seeds.push_back({"ras2-cut-in-pixels", ras2.substr(0, ras2.size() - 40)});
    return seeds;
}

bool write_seed(const std::string& dir, const seed& s) {
    const std::string path = dir + "/" + s.name;
    unique_file file(std::fopen(path.c_str(), "wb"));
    if (!file || std::fwrite(s.bytes.data(), 1, s.bytes.size(), file.get()) != s.bytes.size() ||
        std::fclose(file.release()) != 0) {
        std::fprintf(stderr, "make_corpus: %s can't be written\n", path.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "Usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::vector<seed> seeds = make_seeds();
    for (const seed& s : seeds) {
        if (s.bytes.size() <= sync_bytes && s.name.find("cut") == std::string::npos) {
            std::fprintf(stderr, "make_corpus: libcups wrote no page for %s\n", s.name.c_str());
            return 1;
        }
        if (!write_seed(argv[1], s)) return 1;
    }
    std::printf("make_corpus: %zu seeds in %s\n", seeds.size(), argv[1]);
    return 0;
}
