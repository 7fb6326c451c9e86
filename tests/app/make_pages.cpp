// Test pages for the printer application, written twice: as a PWG raster
// document for IPP clients and as a CUPS raster (RaS3) of the same
// 1-bit bitmaps for the CUPS filter.
//
//   zovozezuv_app_pages MEDIA PWG_PAGES PWG_OUT CUPS_PAGES CUPS_OUT
//
// MEDIA is a PWG size name; the pages have the size PAPPL gives a job on
// that media at 600 dpi. The page lists are comma-separated: k > 0 is page
// k, which holds k black bars down pixel column 3750 (as the CUPS tests'
// documents do, so that tests/cups/zzcups.py names it "Pk") beside lines
// of text-like runs that differ from page to page; 0 is a white page.
// "1,2,3" and "1,2,3,0,1,2,3,0" give a document and the raster CUPS
// makes of two collated duplex copies of it. Prints the page size.
#include <cups/raster.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr unsigned bar_column = 3750;

std::vector<unsigned char> page_bits(const cups_page_header2_t& h, unsigned k) {
    const unsigned bpl = h.cupsBytesPerLine;
    std::vector<unsigned char> rows(static_cast<std::size_t>(bpl) * h.cupsHeight, 0);
    if (k == 0) return rows;
    unsigned seed = 2166136261u ^ k;
    const unsigned text_bytes = std::min(bpl, (bar_column - 200) / 8);
    for (unsigned y = 200; y + 40 < h.cupsHeight; y += 90) {
        for (unsigned x = 25; x < text_bytes; ++x) {
            seed = seed * 1664525u + 1013904223u;
            if ((seed >> 28) < 5) continue;  // a gap between words
            const unsigned char value = static_cast<unsigned char>(seed >> 16);
            for (unsigned r = 0; r < 40; r += 2) rows[static_cast<std::size_t>(y + r) * bpl + x] = value;
        }
    }
    for (unsigned bar = 0; bar < k; ++bar) {
        const unsigned top = 600 + bar * 250;
        for (unsigned y = top; y < top + 125 && y < h.cupsHeight; ++y) {
            for (unsigned x = bar_column - 100; x < bar_column + 400 && x < h.cupsWidth; ++x) {
                rows[static_cast<std::size_t>(y) * bpl + x / 8] |= static_cast<unsigned char>(0x80 >> (x % 8));
            }
        }
    }
    return rows;
}

std::vector<unsigned> page_list(const char* text) {
    std::vector<unsigned> pages;
    for (const char* p = text; *p;) {
        char* end = nullptr;
        pages.push_back(static_cast<unsigned>(std::strtoul(p, &end, 10)));
        if (end == p) return {};
        p = *end == ',' ? end + 1 : end;
    }
    return pages;
}

bool write_pages(const char* path, cups_mode_t mode, cups_page_header2_t header, const std::vector<unsigned>& pages) {
    FILE* f = std::fopen(path, "wb");
    if (!f) return false;
    cups_raster_t* ras = cupsRasterOpen(fileno(f), mode);
    bool ok = ras != nullptr;
    for (unsigned k : pages) {
        if (!ok) break;
        header.cupsInteger[CUPS_RASTER_PWG_TotalPageCount] = static_cast<unsigned>(pages.size());
        std::vector<unsigned char> rows = page_bits(header, k);
        ok = cupsRasterWriteHeader2(ras, &header) &&
             cupsRasterWritePixels(ras, rows.data(), static_cast<unsigned>(rows.size())) == rows.size();
    }
    if (ras) cupsRasterClose(ras);
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s MEDIA PWG_PAGES PWG_OUT CUPS_PAGES CUPS_OUT\n", argv[0]);
        return 2;
    }
    pwg_media_t* media = pwgMediaForPWG(argv[1]);
    const std::vector<unsigned> pwg_pages = page_list(argv[2]), cups_pages = page_list(argv[4]);
    cups_page_header2_t header;
    if (!media || pwg_pages.empty() || cups_pages.empty() ||
        !cupsRasterInitPWGHeader(&header, media, "black_1", 600, 600, "one-sided", "normal")) {
        std::fprintf(stderr, "%s: no page header for %s\n", argv[0], argv[1]);
        return 2;
    }
    if (!write_pages(argv[3], CUPS_RASTER_WRITE_PWG, header, pwg_pages) ||
        !write_pages(argv[5], CUPS_RASTER_WRITE, header, cups_pages)) {
        std::perror(argv[0]);
        return 1;
    }
    std::printf("%u %u\n", header.cupsWidth, header.cupsHeight);
    return 0;
}
