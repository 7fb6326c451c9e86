/*
 * Builds 1-bit test pages in memory and turns them into the byte forms the tests need: a CUPS
 * raster stream, a PBM file, or the offsets of its parts. Page makers start from a zeroed page,
 * draw from a seeded generator and clear the padding last. The stream writer lets libcups write to
 * an anonymous memory file and reads that back.
 */
#include "tests/support/raster_fixture.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>

namespace zovozezuv::test {
namespace {

raster_page empty_page(unsigned width, unsigned height) {
    raster_page p;
    p.width = width;
    p.height = height;
    // Rounds up to whole bytes: a width of 333 gives 42 bytes, which is 336 bits with 3 of
    // padding.
    p.bytes_per_line = (width + 7) / 8;
    p.rows.assign(static_cast<std::size_t>(p.bytes_per_line) * height, 0);
    return p;
}

void clear_padding(raster_page& p) {
    // For a multiple of 8 the shift below would be 8 and the mask 0, wiping eight real pixels from
    // each row.
    if (p.width % 8 == 0) return;
    const auto mask = static_cast<unsigned char>(0xff << (8 - p.width % 8));
    for (unsigned y = 0; y < p.height; ++y) p.rows[static_cast<std::size_t>(y) * p.bytes_per_line + p.bytes_per_line - 1] &= mask;
}

}  // namespace

// The same arguments give the same page in every run, since mt19937's sequence is fixed by the
// standard. The width must be at least 1, because the bar's column is taken modulo bytes_per_line.
raster_page make_page(unsigned width, unsigned height, unsigned seed) {
    raster_page p = empty_page(width, height);
    std::mt19937 rng(seed * 7919u + 17u);
    for (unsigned y = 0; y < height; ++y) {
        unsigned char* row = &p.rows[static_cast<std::size_t>(y) * p.bytes_per_line];
        // Text-like runs: short black words on some lines.
        if ((y / 4 + seed) % 3 != 0) {
            for (unsigned x = 0; x < p.bytes_per_line; ++x) {
                // Two neighbouring bytes in every five get random bits, and the pattern moves one
                // byte left every 8 rows: with seed 1, row 0 fills bytes 0, 4, 5, 9, 10, and row 8
                // fills 3, 4, 8, 9.
                if ((x + y / 8 + seed) % 5 < 2) row[x] = static_cast<unsigned char>(rng());
            }
        }
        // A seed-dependent bar so that pages differ everywhere.
        row[(seed * 3 + y / 16) % p.bytes_per_line] = 0xff;
    }
    // Has to come last, as both the words and the bar can land on a row's final byte.
    clear_padding(p);
    return p;
}

std::vector<raster_page> numbered_pages(int n, unsigned width, unsigned height) {
    std::vector<raster_page> pages;
    for (int i = 1; i <= n; ++i) pages.push_back(make_page(width, height, static_cast<unsigned>(i)));
    return pages;
}

raster_page blank_page(unsigned width, unsigned height) { return empty_page(width, height); }

raster_page noise_page(unsigned width, unsigned height, unsigned seed) {
    raster_page p = empty_page(width, height);
    std::mt19937 rng(seed);
    for (auto& b : p.rows) b = static_cast<unsigned char>(rng());
    clear_padding(p);
    return p;
}

std::string raster_stream(const std::vector<raster_page>& pages, cups_mode_t mode) {
    int fd = memfd_create("raster", MFD_CLOEXEC);
    cups_raster_t* r = cupsRasterOpen(fd, mode);
    for (const raster_page& page : pages) {
        cups_page_header2_t h;
        std::memset(&h, 0, sizeof h);
        std::strcpy(h.MediaClass, "PwgRaster");
        h.HWResolution[0] = h.HWResolution[1] = 600;
        // Page size is in points, rounded down: 333 pixels at 600 dpi give 39.
        h.PageSize[0] = static_cast<unsigned>(page.width * 72 / 600);
        h.PageSize[1] = static_cast<unsigned>(page.height * 72 / 600);
        h.NumCopies = page.num_copies;
        h.cupsWidth = page.width;
        h.cupsHeight = page.height;
        h.cupsMediaType = 0;
        h.cupsBitsPerColor = page.bits_per_pixel;
        h.cupsBitsPerPixel = page.bits_per_pixel;
        h.cupsBytesPerLine = page.bytes_per_line;
        h.cupsColorOrder = CUPS_ORDER_CHUNKED;
        h.cupsColorSpace = page.bits_per_pixel == 1 ? CUPS_CSPACE_K : CUPS_CSPACE_W;
        h.cupsNumColors = 1;
        cupsRasterWriteHeader2(r, &h);
        if (!page.rows.empty())
            cupsRasterWritePixels(r, const_cast<unsigned char*>(page.rows.data()), static_cast<unsigned>(page.rows.size()));
    }
    // Closing the raster leaves the descriptor open, so the bytes can still be read back below.
    cupsRasterClose(r);
    std::string bytes;
    off_t size = lseek(fd, 0, SEEK_END);
    bytes.resize(static_cast<std::size_t>(size));
    if (size > 0 && pread(fd, bytes.data(), bytes.size(), 0) != size) bytes.clear();
    close(fd);
    return bytes;
}

// Holds for uncompressed streams only, where the pixel data is as long as the rows. A first page
// of 200 × 150 has 25 × 150 = 3750 bytes: header at 4, pixels at 1800, end at 5550, where the next
// header starts.
std::vector<page_offsets> ras3_offsets(const std::vector<raster_page>& pages) {
    std::vector<page_offsets> out;
    std::size_t at = 4;  // the sync word
    for (const raster_page& page : pages) {
        page_offsets o{};
        o.header = at;
        o.pixels = at + 1796;  // a version 2 page header
        o.end = o.pixels + page.rows.size();
        at = o.end;
        out.push_back(o);
    }
    return out;
}

std::string pbm_bytes(const raster_page& page) {
    std::string s = "P4\n" + std::to_string(page.width) + " " + std::to_string(page.height) + "\n";
    s.append(reinterpret_cast<const char*>(page.rows.data()), page.rows.size());
    return s;
}

}  // namespace zovozezuv::test
