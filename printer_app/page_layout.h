// Where a document page goes on the sheet: its print-scaling and
// orientation-requested as IPP defines them, worked out from the page's
// size, then the page's bitmap turned and centred into the sheet's.
//
//   fit       scaled (up or down) to the largest size that fits the
//             printable area, centred in it;
//   fill      scaled to the smallest size that covers the whole sheet,
//             centred, what overflows cut off;
//   none      at its own size, centred on the sheet, what overflows cut off;
//   auto-fit  fit for a page larger than the printable area, else none;
//   auto      as auto-fit; fill instead of fit when the printer is
//             borderless and the job's media has no margins.
//
// Orientation turns the page's top: portrait upright, landscape 90°
// counter-clockwise, reverse-landscape 90° clockwise, reverse-portrait
// 180°; none (automatic) turns a page 90° counter-clockwise when its long
// side lies across the sheet's, else keeps it upright.
#pragma once

#include <cstdint>
#include <vector>

namespace zovozezuv::app {

enum class page_scaling { automatic, auto_fit, fill, fit, none };

// How the page's top is turned on the sheet.
enum class page_turn { upright, left, upside_down, right };  // left: 90° counter-clockwise

// The sheet in printer pixels and its margins (the printable area).
struct sheet_geometry {
    std::uint32_t width = 0, height = 0;
    std::uint32_t left = 0, top = 0, right = 0, bottom = 0;
    bool borderless = false;  // the printer prints to the edge and the media asks for it
};

// A rectangle of the sheet, in pixels.
struct sheet_box {
    std::int64_t x = 0, y = 0, width = 0, height = 0;
};

struct page_placement {
    double dpi = 0;       // the resolution to render the page at: its scale
    page_turn turn = page_turn::upright;
    sheet_box box;        // the rendered, turned page is centred in this
};

// IPP enum values of orientation-requested.
inline constexpr int orientation_portrait = 3, orientation_landscape = 4, orientation_reverse_landscape = 5,
                     orientation_reverse_portrait = 6, orientation_none = 7;

// The placement of a page of `width_pt` × `height_pt` points (as shown,
// after its own rotation) on `sheet` at `printer_dpi`.
page_placement place_page(double width_pt, double height_pt, double printer_dpi, const sheet_geometry& sheet,
                          page_scaling scaling, int orientation);

// A 1-bit bitmap, rows of (width + 7) / 8 bytes, a set bit black.
struct bitmap {
    std::uint32_t width = 0, height = 0;
    std::vector<unsigned char> rows;
    std::uint32_t bytes_per_line() const { return (width + 7) / 8; }
};

// The bitmap turned as `turn` says.
bitmap turned(const bitmap& page, page_turn turn);

// Row `y` of the sheet (`sheet_bytes_per_line` bytes, cleared first) with
// `page` centred in `box`: what falls outside the sheet is cut off.
void sheet_row(const bitmap& page, const sheet_box& box, std::uint32_t sheet_width, std::uint32_t y,
               unsigned char* row, std::uint32_t sheet_bytes_per_line);

}  // namespace zovozezuv::app
