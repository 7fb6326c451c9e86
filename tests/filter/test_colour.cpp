// Colour spaces and orders on the real binary: black (K) prints as it is,
// luminance (W, SW: 1 is white) is inverted to the printer's black-is-1,
// anything with colours, inks or an unknown order is refused before any
// of the page is sent.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "tests/support/filter_run.h"
#include "tests/support/raster_fixture.h"
#include "tests/support/record_labels.h"
#include "tests/support/stream_reader.h"

using namespace zovozezuv::test;

namespace {

struct colour {
    unsigned space;
    unsigned order;
    unsigned colours;
};

// `raster` with the colour fields of the page header at `header_at` set.
std::string with_colour(std::string raster, std::size_t header_at, colour c) {
    auto put = [&](std::size_t field, unsigned value) { std::memcpy(raster.data() + header_at + field, &value, 4); };
    put(offsetof(cups_page_header2_t, cupsColorSpace), c.space);
    put(offsetof(cups_page_header2_t, cupsColorOrder), c.order);
    put(offsetof(cups_page_header2_t, cupsNumColors), c.colours);
    return raster;
}

// The page as the printer must get it when its 1 bits are white: every
// delivered bit inverted, the bits past the width clear, rows the raster
// never delivered white.
raster_page inverted(raster_page page, std::size_t delivered = SIZE_MAX) {
    const unsigned spare = page.bytes_per_line * 8 - page.width;
    for (std::size_t i = 0; i < page.rows.size(); ++i) {
        page.rows[i] = i < delivered ? static_cast<unsigned char>(~page.rows[i]) : 0;
        if (i % page.bytes_per_line == page.bytes_per_line - 1) page.rows[i] &= static_cast<unsigned char>(0xff << spare);
    }
    return page;
}

}  // namespace

TEST(Colour, BlackAndGreySpacesPrint) {
    const raster_page page = make_page(203, 150, 4);  // 5 bits past the width in each row
    const std::string raster = raster_stream({page});
    struct row {
        const char* name;
        colour c;
        bool white_is_one;
    };
    const row table[] = {
        {"K", {CUPS_CSPACE_K, CUPS_ORDER_CHUNKED, 1}, false},
        {"K banded", {CUPS_CSPACE_K, CUPS_ORDER_BANDED, 1}, false},
        {"K planar", {CUPS_CSPACE_K, CUPS_ORDER_PLANAR, 1}, false},
        {"W", {CUPS_CSPACE_W, CUPS_ORDER_CHUNKED, 1}, true},
        {"SW", {CUPS_CSPACE_SW, CUPS_ORDER_CHUNKED, 1}, true},
        {"SW planar", {CUPS_CSPACE_SW, CUPS_ORDER_PLANAR, 1}, true},
    };
    for (const auto& t : table) {
        SCOPED_TRACE(t.name);
        filter_result r = run_filter(job_call("901", "1", "Duplex=None", with_colour(raster, 4, t.c)));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("ERROR"), std::string::npos);
        EXPECT_EQ(describe_records(parse_stream(r.out), {t.white_is_one ? inverted(page) : page}), "P1(1,1,1)");
    }
}

TEST(Colour, WhiteIsOnePagesCutShortOrInDuplexKeepTheirWhite) {
    // A raster that ends inside a W page: what arrived is inverted, the
    // rest stays white. The blank back page of a W page is white too.
    const raster_page page = make_page(200, 150, 5);
    const std::string raster = with_colour(raster_stream({page}), 4, {CUPS_CSPACE_W, CUPS_ORDER_CHUNKED, 1});
    const std::size_t delivered = 25 * 60 + 7;
    const std::size_t pixels_at = ras3_offsets({page})[0].pixels;
    filter_result cut = run_filter(job_call("902", "1", "Duplex=None", raster.substr(0, pixels_at + delivered)));
    EXPECT_EQ(cut.status, 0) << cut.err;
    EXPECT_EQ(describe_records(parse_stream(cut.out), {inverted(page, delivered)}), "P1(1,1,1)");

    const raster_page blank = blank_page(200, 150);
    filter_result duplex = run_filter(job_call("902", "1", "Duplex=DuplexNoTumble", raster));
    EXPECT_EQ(duplex.status, 0) << duplex.err;
    EXPECT_EQ(describe_records(parse_stream(duplex.out), {inverted(page)}, &blank), "P1(1,0,1) B(0,1,2)");
}

TEST(Colour, SpacesAndOrdersThePrinterCantPrintAreRefusedBeforeThePage) {
    struct row {
        colour c;
        const char* says;
    };
    const row table[] = {
        {{CUPS_CSPACE_RGB, CUPS_ORDER_BANDED, 3}, "colour space RGB (1), 3 colour(s), banded order (1)"},
        {{CUPS_CSPACE_CMYK, CUPS_ORDER_PLANAR, 4}, "colour space CMYK (6), 4 colour(s), planar order (2)"},
        {{CUPS_CSPACE_KCMYcm, CUPS_ORDER_PLANAR, 6}, "colour space KCMYcm (9), 6 colour(s), planar order (2)"},
        {{CUPS_CSPACE_RGBW, CUPS_ORDER_BANDED, 4}, "colour space RGBW (17), 4 colour(s)"},
        {{CUPS_CSPACE_SRGB, CUPS_ORDER_PLANAR, 3}, "colour space SRGB (19), 3 colour(s)"},
        // One colour, but not black or grey: ink, foil, CIE, ICC, DeviceN.
        {{CUPS_CSPACE_WHITE, CUPS_ORDER_CHUNKED, 1}, "colour space WHITE (12), 1 colour(s), chunked order (0)"},
        {{CUPS_CSPACE_GOLD, CUPS_ORDER_CHUNKED, 1}, "colour space GOLD (13)"},
        {{CUPS_CSPACE_SILVER, CUPS_ORDER_CHUNKED, 1}, "colour space SILVER (14)"},
        {{CUPS_CSPACE_CIELab, CUPS_ORDER_CHUNKED, 1}, "colour space CIELab (16)"},
        {{CUPS_CSPACE_ICC1, CUPS_ORDER_CHUNKED, 1}, "colour space ICC (32)"},
        {{CUPS_CSPACE_DEVICE1, CUPS_ORDER_CHUNKED, 1}, "colour space DeviceN (48)"},
        {{99, CUPS_ORDER_CHUNKED, 1}, "colour space unknown (99)"},
        // Black, but more than one colour or an order CUPS doesn't define.
        {{CUPS_CSPACE_K, CUPS_ORDER_PLANAR, 4}, "colour space K (3), 4 colour(s), planar order (2)"},
        {{CUPS_CSPACE_K, 3, 1}, "colour space K (3), 1 colour(s), unknown order (3)"},
        {{CUPS_CSPACE_W, 7, 1}, "colour space W (0), 1 colour(s), unknown order (7)"},
    };
    const auto pages = numbered_pages(2, 64, 40);
    const std::string raster = raster_stream(pages);
    const auto at = ras3_offsets(pages);
    for (const auto& t : table) {
        SCOPED_TRACE(t.says);
        // As the first page: nothing is sent, status 1.
        filter_result first = run_filter(job_call("903", "1", "Duplex=None", with_colour(raster, at[0].header, t.c)));
        EXPECT_EQ(first.status, 1);
        EXPECT_TRUE(first.out.empty());
        EXPECT_NE(first.err.find(std::string("ERROR: Page 1 is in ") + t.says), std::string::npos) << first.err;
        EXPECT_NE(first.err.find("; this printer prints one colour, black: colour space K, or grey W or SW\n"),
                  std::string::npos);
        // As a later page: the pages before it are complete, the page
        // before it the last, status 255, and nothing of it was read or
        // sent.
        filter_result later = run_filter(job_call("903", "2", "Duplex=None", with_colour(raster, at[1].header, t.c)));
        EXPECT_EQ(later.status, 255);
        EXPECT_NE(later.err.find(std::string("ERROR: Page 2 is in ") + t.says), std::string::npos) << later.err;
        EXPECT_EQ(later.err.find("INFO: Printing page 2"), std::string::npos);
        parsed_stream s = parse_stream(later.out);
        ASSERT_TRUE(s.ok) << s.error;
        EXPECT_EQ(describe_records(s, pages), "P1(1,0,1) P1(1,1,2)");
    }
}
