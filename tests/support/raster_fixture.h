// Test fixtures: CUPS raster streams written with libcups' own writer.
#pragma once

#include <cups/raster.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zovozezuv::test {

struct raster_page {
    unsigned width = 0;
    unsigned height = 0;
    unsigned bits_per_pixel = 1;
    unsigned bytes_per_line = 0;
    unsigned num_copies = 1;
    std::vector<unsigned char> rows;  // height × bytes_per_line
};

// A 1-bit page of `width` × `height` whose content is told apart by `seed`:
// a few black bars and a seed-dependent pattern, with padding bits clear.
raster_page make_page(unsigned width, unsigned height, unsigned seed);
// Pages 1 to n of `width` × `height`, each told apart from the others.
std::vector<raster_page> numbered_pages(int n, unsigned width = 200, unsigned height = 150);
// A white page.
raster_page blank_page(unsigned width, unsigned height);
// Random noise, dense enough that JBIG hardly compresses it.
raster_page noise_page(unsigned width, unsigned height, unsigned seed);

// The raster stream of `pages` as libcups writes it: uncompressed RaS3 with
// CUPS_RASTER_WRITE, RaS2 with CUPS_RASTER_WRITE_COMPRESSED.
std::string raster_stream(const std::vector<raster_page>& pages, cups_mode_t mode = CUPS_RASTER_WRITE);

// Byte offsets in a RaS3 stream: where each page's header and pixel data start.
struct page_offsets {
    std::size_t header;
    std::size_t pixels;
    std::size_t end;
};
std::vector<page_offsets> ras3_offsets(const std::vector<raster_page>& pages);

// The page as a P4 file: "P4\nW H\n" and its rows.
std::string pbm_bytes(const raster_page& page);

}  // namespace zovozezuv::test
