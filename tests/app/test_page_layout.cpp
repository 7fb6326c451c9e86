// Where a document page lands on the sheet: print-scaling and
// orientation-requested worked out from the page's size, the turns of a
// bitmap and the rows of the sheet it is centred on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "printer_app/page_layout.h"

namespace zovozezuv::app {
namespace {

// An A4 sheet at 600 dpi as PAPPL makes it, no margins.
sheet_geometry a4() {
    sheet_geometry s;
    s.width = 4960;
    s.height = 7015;
    return s;
}

struct scaling_case {
    const char* name;
    double width_pt, height_pt;
    page_scaling scaling;
    int orientation;
    double dpi;  // expected, within 0.01
    page_turn turn;
};

// The resolution that scales a page of w x h points (as turned) to fit
// an A4 sheet, or to fill it.
double fit_dpi(double w, double h) { return 600 * std::min(4960.0 / (w * 600 / 72), 7015.0 / (h * 600 / 72)); }
double fill_dpi(double w, double h) { return 600 * std::max(4960.0 / (w * 600 / 72), 7015.0 / (h * 600 / 72)); }

TEST(PageLayout, ScalingAndOrientationTable) {
    const int portrait = orientation_portrait, none = orientation_none;
    const scaling_case cases[] = {
        // A5 (420 x 595 pt) is smaller than A4: auto keeps its size, fit
        // grows it to the width, fill to the height, none keeps it.
        {"A5 auto", 420, 595, page_scaling::automatic, none, 600, page_turn::upright},
        {"A5 auto-fit", 420, 595, page_scaling::auto_fit, none, 600, page_turn::upright},
        {"A5 fit", 420, 595, page_scaling::fit, none, fit_dpi(420, 595), page_turn::upright},
        {"A5 fill", 420, 595, page_scaling::fill, none, fill_dpi(420, 595), page_turn::upright},
        {"A5 none", 420, 595, page_scaling::none, none, 600, page_turn::upright},
        // A3 (842 x 1191 pt) is larger: auto and auto-fit fit it.
        {"A3 auto", 842, 1191, page_scaling::automatic, none, fit_dpi(842, 1191), page_turn::upright},
        {"A3 auto-fit", 842, 1191, page_scaling::auto_fit, none, fit_dpi(842, 1191), page_turn::upright},
        {"A3 none", 842, 1191, page_scaling::none, none, 600, page_turn::upright},
        // A PostScript A4 page (595 x 842) is 2 pixels taller than PAPPL's
        // A4 sheet: it still counts as fitting.
        {"A4 auto", 595, 842, page_scaling::automatic, none, 600, page_turn::upright},
        // A landscape page turns to the portrait sheet unless the job asks
        // for portrait; landscape and reverse turn it either way.
        {"A4 landscape auto", 842, 595, page_scaling::automatic, none, 600, page_turn::left},
        {"A4 landscape portrait fit", 842, 595, page_scaling::fit, portrait, fit_dpi(842, 595), page_turn::upright},
        {"A4 portrait landscape fit", 595, 842, page_scaling::fit, orientation_landscape, fit_dpi(842, 595),
         page_turn::left},
        {"reverse-landscape", 842, 595, page_scaling::none, orientation_reverse_landscape, 600, page_turn::right},
        {"reverse-portrait", 595, 842, page_scaling::none, orientation_reverse_portrait, 600, page_turn::upside_down},
    };
    for (const scaling_case& c : cases) {
        const page_placement p = place_page(c.width_pt, c.height_pt, 600, a4(), c.scaling, c.orientation);
        EXPECT_NEAR(p.dpi, c.dpi, 0.01) << c.name;
        EXPECT_EQ(p.turn, c.turn) << c.name;
    }
}

TEST(PageLayout, FitUsesThePrintableAreaAndAutoFillsOnlyBorderless) {
    sheet_geometry s = a4();
    s.left = s.right = s.top = s.bottom = 100;
    const page_placement fit = place_page(842, 1191, 600, s, page_scaling::fit, orientation_portrait);
    EXPECT_EQ(fit.box.x, 100);
    EXPECT_EQ(fit.box.width, 4760);
    EXPECT_NEAR(fit.dpi, 600 * (4760.0 / (842 * 600 / 72.0)), 0.01);
    // Fill and none centre on the whole sheet.
    EXPECT_EQ(place_page(842, 1191, 600, s, page_scaling::fill, orientation_portrait).box.width, 4960);
    sheet_geometry borderless = a4();
    borderless.borderless = true;
    // A Letter page on A4: auto fits it, or fills a borderless sheet.
    const double letter_fit = place_page(612, 792, 600, a4(), page_scaling::automatic, orientation_portrait).dpi;
    const double letter_fill = place_page(612, 792, 600, borderless, page_scaling::automatic, orientation_portrait).dpi;
    EXPECT_NEAR(letter_fit, 600 * (4960.0 / 5100.0), 0.01);
    EXPECT_NEAR(letter_fill, 600 * (7015.0 / 6600.0), 0.01);
}

bitmap make(std::uint32_t w, std::uint32_t h) {
    bitmap b;
    b.width = w;
    b.height = h;
    b.rows.assign(static_cast<std::size_t>(b.bytes_per_line()) * h, 0);
    return b;
}

void set(bitmap& b, std::uint32_t x, std::uint32_t y) {
    b.rows[y * b.bytes_per_line() + x / 8] |= static_cast<unsigned char>(0x80u >> (x % 8));
}

bool get(const bitmap& b, std::uint32_t x, std::uint32_t y) {
    return (b.rows[y * b.bytes_per_line() + x / 8] >> (7 - x % 8)) & 1;
}

TEST(PageLayout, TurnsMoveTheTopLeftCorner) {
    bitmap page = make(11, 5);  // wider than tall, rows end inside a byte
    set(page, 0, 0);
    const bitmap left = turned(page, page_turn::left);
    ASSERT_EQ(left.width, 5u);
    ASSERT_EQ(left.height, 11u);
    EXPECT_TRUE(get(left, 0, 10));  // the top left goes to the bottom left
    const bitmap right = turned(page, page_turn::right);
    EXPECT_TRUE(get(right, 4, 0));  // to the top right
    const bitmap half = turned(page, page_turn::upside_down);
    EXPECT_TRUE(get(half, 10, 4));  // to the bottom right
    EXPECT_EQ(turned(page, page_turn::upright).rows, page.rows);
}

TEST(PageLayout, SheetRowsCentreAndCutThePage) {
    // A 13 x 3 page, every pixel black, centred on a 20 x 7 sheet: columns
    // 3 to 15 of rows 2 to 4.
    bitmap page = make(13, 3);
    for (std::uint32_t y = 0; y < 3; ++y)
        for (std::uint32_t x = 0; x < 13; ++x) set(page, x, y);
    const sheet_box box{0, 0, 20, 7};
    unsigned char row[3];
    for (std::uint32_t y = 0; y < 7; ++y) {
        sheet_row(page, box, 20, y, row, 3);
        for (std::uint32_t x = 0; x < 24; ++x) {
            const bool black = (row[x / 8] >> (7 - x % 8)) & 1;
            EXPECT_EQ(black, y >= 2 && y <= 4 && x >= 3 && x <= 15) << x << "," << y;
        }
    }
    // A page wider than the sheet loses as much on either side; bits past
    // the sheet's width stay clear.
    bitmap wide = make(30, 1);
    set(wide, 4, 0);   // cut off: the page starts 5 columns left of the sheet
    set(wide, 5, 0);   // the sheet's first column
    set(wide, 24, 0);  // its last (column 19)
    set(wide, 25, 0);  // cut off
    sheet_row(wide, sheet_box{0, 0, 20, 1}, 20, 0, row, 3);
    EXPECT_EQ(row[0], 0x80);
    EXPECT_EQ(row[1], 0x00);
    EXPECT_EQ(row[2], 0x10);
}

}  // namespace
}  // namespace zovozezuv::app
