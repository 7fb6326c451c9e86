// The driver's own JBIG1 coder against libjbig, byte for byte, on small
// images that each stand at an edge where a coder goes wrong: stripe and
// row edges, word edges, padding bits, typical prediction across a
// stripe boundary, runs and busy patterns, and a real text page.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "convert/jbig_codec.h"
#include "tests/support/libjbig_oracle.h"
#include "tests/support/temp_dir.h"
#include "tests/support/status_text.h"

namespace zovozezuv {
namespace {

using bytes = std::vector<unsigned char>;
using test::kept_text;

struct image {
    unsigned long width = 0;
    unsigned long height = 0;
    bytes rows;
    std::size_t row_bytes() const { return (width + 7) / 8; }
    bitmap_view view() const { return {rows.data(), width, height}; }
    void set(unsigned long x, unsigned long y) {
        rows[y * row_bytes() + x / 8] |= static_cast<unsigned char>(0x80 >> (x % 8));
    }
    bool get(unsigned long x, unsigned long y) const {
        return (rows[y * row_bytes() + x / 8] >> (7 - x % 8)) & 1;
    }
};

image blank(unsigned long width, unsigned long height) { return {width, height, bytes((width + 7) / 8 * height)}; }

using painter = std::function<void(image&)>;

void black(image& im) { std::fill(im.rows.begin(), im.rows.end(), 0xFF); }

void checker(image& im) {
    for (unsigned long y = 0; y < im.height; ++y)
        for (std::size_t i = 0; i < im.row_bytes(); ++i) im.rows[y * im.row_bytes() + i] = y % 2 ? 0x55 : 0xAA;
}

void noise(image& im) {
    std::mt19937 rng(static_cast<unsigned>(im.width * 131 + im.height));
    for (auto& b : im.rows) b = static_cast<unsigned char>(rng());
}

// Sparse noise: mostly white with runs broken by single pixels, the
// mix where the run coder and the pixel coder hand over most often.
void sparse(image& im) {
    std::mt19937 rng(static_cast<unsigned>(im.width * 7 + im.height * 3));
    for (unsigned long y = 0; y < im.height; ++y)
        for (unsigned long x = 0; x < im.width; ++x)
            if (rng() % 23 == 0) im.set(x, y);
}

// Ordered dither of a horizontal gradient: a halftone.
void halftone(image& im) {
    static const int bayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
    for (unsigned long y = 0; y < im.height; ++y)
        for (unsigned long x = 0; x < im.width; ++x)
            if (static_cast<unsigned long>(bayer[y % 4][x % 4]) * im.width < 16 * x) im.set(x, y);
}

// On each line one burst of alternating pixels, 16 to 39 long, at a
// place that moves from line to line, the rest white: rows of busy
// pixels longer than the coder takes in one step, in words with too few
// busy pixels to be coded pixel by pixel.
void bursts(image& im) {
    for (unsigned long y = 0; y < im.height; ++y) {
        const unsigned long length = std::min(im.width, 16 + (y * 7) % 24);
        const unsigned long first = (y * 13) % (im.width - length + 1);
        for (unsigned long x = first; x < first + length; ++x)
            if ((x + y) % 2 == 0) im.set(x, y);
    }
}

// Vertical bars 4 pixels wide, 5 apart, that move one pixel to the right
// every 4 lines: edges that pass through the template on three lines,
// the most common group of busy pixels in text, beside a short white
// run, at every place in a word and up to the line's end.
void steps(image& im) {
    for (unsigned long y = 0; y < im.height; ++y)
        for (unsigned long x = 0; x < im.width; ++x)
            if ((x + 9 * im.height - y / 4) % 9 < 4) im.set(x, y);
}

// Bars of solid black between white, some lines repeated: long runs of
// both colours, typical lines, and coded bytes of 0xFF.
void bars(image& im) {
    for (unsigned long y = 0; y < im.height; ++y)
        for (unsigned long x = 0; x < im.width; ++x)
            if ((x / 5 + y / 3) % 4 == 0 || (y / 16) % 3 == 1) im.set(x, y);
}

// Lines 100 to 160 the same as line 100, so that typical lines run
// across the boundary of the first two stripes; the first line of the
// second stripe repeats the line above it, which does not make it
// typical (the line above a stripe counts as white).
void repeats_across_stripe(image& im) {
    noise(im);
    for (unsigned long y = 101; y < im.height && y <= 160; ++y)
        std::copy_n(im.rows.begin() + static_cast<std::ptrdiff_t>(100 * im.row_bytes()), im.row_bytes(),
                    im.rows.begin() + static_cast<std::ptrdiff_t>(y * im.row_bytes()));
}

// A white stripe between coded ones, and one white line in each stripe.
void white_stripe(image& im) {
    sparse(im);
    for (unsigned long y = 128; y < 256 && y < im.height; ++y)
        std::fill_n(im.rows.begin() + static_cast<std::ptrdiff_t>(y * im.row_bytes()), im.row_bytes(), 0);
}

std::string hex_around(const bytes& b, std::size_t at) {
    std::ostringstream s;
    const std::size_t from = at > 8 ? at - 8 : 0;
    for (std::size_t i = from; i < b.size() && i < at + 8; ++i) {
        char h[4];
        std::snprintf(h, sizeof h, "%02x ", b[i]);
        s << (i == at ? "[" : "") << h;
    }
    return s.str();
}

// Ours on the image as given (padding bits and all), libjbig on a copy;
// the rows must be left as they were.
void expect_same_as_libjbig(const image& im, const std::string& name) {
    SCOPED_TRACE(name + " " + std::to_string(im.width) + "x" + std::to_string(im.height));
    const bytes before = im.rows;
    bytes ours, theirs;
    std::string error;
    ASSERT_TRUE(kept_text(jbig_encode(im.view(), ours), error)) << error;
    EXPECT_EQ(im.rows, before) << "the coder wrote to the rows it codes";
    image copy = im;
    ASSERT_TRUE(libjbig_encode(copy.view(), theirs, error)) << error;
    if (ours == theirs) return;
    std::size_t at = 0;
    while (at < ours.size() && at < theirs.size() && ours[at] == theirs[at]) ++at;
    ADD_FAILURE() << "differs from libjbig at byte " << at << " of " << theirs.size() << " (ours " << ours.size()
                  << ")\n  libjbig: " << hex_around(theirs, at) << "\n  ours:    " << hex_around(ours, at);
}

TEST(JbigCoder, SameBytesAsLibjbigForEveryWidthAndHeightAtAnEdge) {
    const std::vector<std::pair<const char*, painter>> painters = {
        {"white", [](image&) {}}, {"black", black},       {"checker", checker}, {"noise", noise},
        {"sparse", sparse},       {"halftone", halftone}, {"bars", bars},       {"bursts", bursts},
        {"steps", steps},
    };
    for (unsigned long width : {1UL, 7UL, 8UL, 9UL, 63UL, 64UL, 65UL, 127UL, 129UL, 4960UL}) {
        for (unsigned long height : {1UL, 2UL, 3UL, 127UL, 128UL, 129UL, 257UL}) {
            for (const auto& [name, paint] : painters) {
                image im = blank(width, height);
                paint(im);
                expect_same_as_libjbig(im, name);
            }
        }
    }
}

TEST(JbigCoder, SameBytesAsLibjbigForOneBlackPixelAtEachStripeEdgeAndRowEnd) {
    for (unsigned long width : {1UL, 9UL, 64UL, 65UL, 4960UL}) {
        const unsigned long height = 257;
        for (unsigned long y : {0UL, 1UL, 126UL, 127UL, 128UL, 129UL, 255UL, 256UL}) {
            for (unsigned long x : {0UL, 1UL, 2UL, width / 2, width - 2, width - 1}) {
                if (x >= width) continue;
                image im = blank(width, height);
                im.set(x, y);
                expect_same_as_libjbig(im, "pixel at " + std::to_string(x) + "," + std::to_string(y));
            }
        }
    }
}

TEST(JbigCoder, PaddingBitsDoNotReachTheCoder) {
    for (unsigned long width : {1UL, 7UL, 9UL, 63UL, 65UL, 4959UL}) {
        for (const painter& paint : {painter([](image&) {}), painter(sparse), painter(noise)}) {
            image clean = blank(width, 257);
            paint(clean);
            for (unsigned long y = 0; y < clean.height; ++y)
                for (unsigned long x = width; x < clean.row_bytes() * 8; ++x)
                    clean.rows[y * clean.row_bytes() + x / 8] &= static_cast<unsigned char>(~(0x80 >> (x % 8)));
            image dirty = clean;
            for (unsigned long y = 0; y < dirty.height; ++y)
                for (unsigned long x = width; x < dirty.row_bytes() * 8; ++x) dirty.set(x, y);
            expect_same_as_libjbig(dirty, "dirty padding");
            bytes from_clean, from_dirty;
            std::string error;
            ASSERT_TRUE(kept_text(jbig_encode(clean.view(), from_clean), error));
            ASSERT_TRUE(kept_text(jbig_encode(dirty.view(), from_dirty), error));
            EXPECT_EQ(from_clean, from_dirty) << "width " << width;
        }
    }
}

TEST(JbigCoder, SameBytesAsLibjbigForTypicalLinesAcrossStripes) {
    for (unsigned long width : {9UL, 64UL, 4960UL}) {
        for (unsigned long height : {129UL, 200UL, 384UL, 385UL}) {
            image im = blank(width, height);
            repeats_across_stripe(im);
            expect_same_as_libjbig(im, "repeats across a stripe");
            image w = blank(width, height);
            white_stripe(w);
            expect_same_as_libjbig(w, "a white stripe");
        }
    }
}

// Every stripe run alone gives the bytes it has in the whole image.
TEST(JbigCoder, StripesCodedApartJoinToTheWholeImage) {
    image im = blank(4960, 700);
    halftone(im);
    for (unsigned long y = 300; y < 420; ++y) im.rows[y * im.row_bytes() + 7] = 0;
    bytes whole, joined;
    std::string error;
    ASSERT_TRUE(kept_text(jbig_encode(im.view(), whole), error)) << error;
    ASSERT_TRUE(put_jbig_header(im.view(), joined));
    for (unsigned long first : {0UL, 1UL, 3UL}) {
        const unsigned long count = first == 0 ? 1 : first == 1 ? 2 : 3;
        ASSERT_TRUE(kept_text(jbig_encode_stripes(im.view(), first, count, joined), error)) << error;
    }
    EXPECT_EQ(joined, whole);
}

TEST(JbigCoder, RefusesAnEmptyImage) {
    bytes out{1, 2, 3};
    std::string error;
    unsigned char row = 0;
    EXPECT_FALSE(kept_text(jbig_encode({&row, 0, 1}, out), error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(out.empty());
    error.clear();
    EXPECT_FALSE(kept_text(jbig_encode({&row, 1, 0}, out), error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(kept_text(jbig_encode({nullptr, 1, 1}, out), error));
}

// A real page: the filter's man page typeset by groff and rendered by
// Ghostscript at 600 dpi, as a text job reaches the filter.
bool render_text_page(const std::filesystem::path& dir, image& im) {
    const std::filesystem::path pbm = dir / "page.pbm";
    const std::string command = "groff -Tps -man -dpaper=a4 -P-pa4 '" ZZ_SOURCE_DIR "/man/zovozezuv.7' | " +
                                std::string("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pbmraw -r600 -sPAPERSIZE=a4 "
                                            "-dFirstPage=1 -dLastPage=1 -sOutputFile='") +
                                pbm.string() + "' - >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return false;
    std::ifstream in(pbm, std::ios::binary);
    std::string magic;
    in >> magic;
    // Ghostscript writes a comment line into the header.
    while (in >> std::ws && in.peek() == '#') in.ignore(1 << 20, '\n');
    in >> im.width >> im.height;
    in.get();
    if (magic != "P4" || !in) return false;
    im.rows.assign(std::istreambuf_iterator<char>(in), {});
    return im.rows.size() >= im.row_bytes() * im.height;
}

TEST(JbigCoder, SameBytesAsLibjbigForARealTextPage) {
    test::temp_dir dir("zz-coder");
    image page;
    ASSERT_TRUE(render_text_page(dir.path, page)) << "groff or Ghostscript could not render the man page";
    page.rows.resize(page.row_bytes() * page.height);
    expect_same_as_libjbig(page, "text page");
    // Cut to widths that end inside a word and a byte, and to a height
    // inside a stripe.
    for (unsigned long width : {4959UL, 1001UL}) {
        image cut = blank(width, 1000);
        for (unsigned long y = 0; y < cut.height; ++y)
            for (unsigned long x = 0; x < width; ++x)
                if (page.get(x, y + 1200)) cut.set(x, y);
        expect_same_as_libjbig(cut, "text page cut");
    }
}

}  // namespace
}  // namespace zovozezuv
