#include "printer_app/page_layout.h"

#include <algorithm>
#include <cstring>

namespace zovozezuv::app {
namespace {

// A page this little larger than the sheet (a document of 595 × 842
// points on an A4 sheet of 210 × 297 mm) counts as the sheet's size: it
// prints at its size, not scaled by a few hundredths of a percent.
constexpr double fit_tolerance = 1.005;

page_turn turn_for(int orientation, bool page_landscape, bool sheet_landscape) {
    switch (orientation) {
    case orientation_landscape: return page_turn::left;
    case orientation_reverse_landscape: return page_turn::right;
    case orientation_reverse_portrait: return page_turn::upside_down;
    case orientation_none: return page_landscape != sheet_landscape ? page_turn::left : page_turn::upright;
    default: return page_turn::upright;
    }
}

bool quarter_turn(page_turn t) { return t == page_turn::left || t == page_turn::right; }

bool bit_at(const bitmap& b, std::uint32_t x, std::uint32_t y) {
    return (b.rows[static_cast<std::size_t>(y) * b.bytes_per_line() + x / 8] >> (7 - x % 8)) & 1;
}

}  // namespace

page_placement place_page(double width_pt, double height_pt, double printer_dpi, const sheet_geometry& sheet,
                          page_scaling scaling, int orientation) {
    page_placement p;
    p.turn = turn_for(orientation, width_pt > height_pt, sheet.width > sheet.height);
    double w = width_pt * printer_dpi / 72.0, h = height_pt * printer_dpi / 72.0;
    if (quarter_turn(p.turn)) std::swap(w, h);
    const sheet_box whole{0, 0, sheet.width, sheet.height};
    const std::int64_t area_w = std::max<std::int64_t>(1, std::int64_t(sheet.width) - sheet.left - sheet.right);
    const std::int64_t area_h = std::max<std::int64_t>(1, std::int64_t(sheet.height) - sheet.top - sheet.bottom);
    const sheet_box area{sheet.left, sheet.top, area_w, area_h};
    if (scaling == page_scaling::automatic || scaling == page_scaling::auto_fit) {
        // A page no larger than the sheet prints at its own size, as a
        // document made for the sheet expects (an A4 page on A4 is not
        // shrunk by the margins, which the printer leaves white); a
        // larger one is fitted to the printable area.
        const bool fits = w <= double(sheet.width) * fit_tolerance && h <= double(sheet.height) * fit_tolerance;
        const bool fill = scaling == page_scaling::automatic && sheet.borderless;
        scaling = fits ? page_scaling::none : fill ? page_scaling::fill : page_scaling::fit;
    }
    double scale = 1.0;
    p.box = whole;
    if (w > 0 && h > 0) {
        if (scaling == page_scaling::fit) {
            scale = std::min(double(area_w) / w, double(area_h) / h);
            p.box = area;
        } else if (scaling == page_scaling::fill) {
            scale = std::max(double(sheet.width) / w, double(sheet.height) / h);
        }
    }
    p.dpi = printer_dpi * scale;
    return p;
}

bitmap turned(const bitmap& page, page_turn turn) {
    if (turn == page_turn::upright) return page;
    bitmap out;
    out.width = quarter_turn(turn) ? page.height : page.width;
    out.height = quarter_turn(turn) ? page.width : page.height;
    out.rows.assign(static_cast<std::size_t>(out.bytes_per_line()) * out.height, 0);
    const std::uint32_t obpl = out.bytes_per_line();
    for (std::uint32_t y = 0; y < page.height; ++y) {
        for (std::uint32_t x = 0; x < page.width; ++x) {
            if (!bit_at(page, x, y)) continue;
            std::uint32_t ox = x, oy = y;
            switch (turn) {
            case page_turn::left: ox = y, oy = page.width - 1 - x; break;
            case page_turn::right: ox = page.height - 1 - y, oy = x; break;
            case page_turn::upside_down: ox = page.width - 1 - x, oy = page.height - 1 - y; break;
            case page_turn::upright: break;
            }
            out.rows[static_cast<std::size_t>(oy) * obpl + ox / 8] |= static_cast<unsigned char>(0x80u >> (ox % 8));
        }
    }
    return out;
}

void sheet_row(const bitmap& page, const sheet_box& box, std::uint32_t sheet_width, std::uint32_t y,
               unsigned char* row, std::uint32_t sheet_bytes_per_line) {
    std::memset(row, 0, sheet_bytes_per_line);
    // The page's top left corner on the sheet; a page larger than the box
    // starts before it (floor division keeps the centring symmetric).
    const auto floor_half = [](std::int64_t v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); };
    const std::int64_t x0 = box.x + floor_half(box.width - std::int64_t(page.width));
    const std::int64_t y0 = box.y + floor_half(box.height - std::int64_t(page.height));
    const std::int64_t sy = std::int64_t(y) - y0;
    if (sy < 0 || sy >= std::int64_t(page.height)) return;
    const std::int64_t limit = std::min<std::int64_t>(sheet_width, std::int64_t(sheet_bytes_per_line) * 8);
    const std::int64_t src_begin = std::max<std::int64_t>(0, -x0);
    const std::int64_t dst_begin = std::max<std::int64_t>(0, x0);
    const std::int64_t count = std::min<std::int64_t>(std::int64_t(page.width) - src_begin, limit - dst_begin);
    if (count <= 0) return;
    const std::uint32_t sbpl = page.bytes_per_line();
    const unsigned char* src = page.rows.data() + static_cast<std::size_t>(sy) * sbpl;
    for (std::int64_t i = 0; i < count;) {
        const std::int64_t s = src_begin + i, d = dst_begin + i;
        const auto sb = static_cast<std::size_t>(s / 8);
        const unsigned window = (unsigned(src[sb]) << 8) | (sb + 1 < sbpl ? src[sb + 1] : 0u);
        const unsigned byte = (window >> (8 - s % 8)) & 0xffu;  // the 8 bits from s on
        const std::int64_t take = std::min<std::int64_t>(8 - d % 8, count - i);
        const unsigned mask = (0xffu << (8 - take)) & 0xffu;
        row[d / 8] = static_cast<unsigned char>(row[d / 8] | ((byte & mask) >> (d % 8)));
        i += take;
    }
    // Bits past the sheet's width in its last byte stay clear.
    if (sheet_width % 8 && sheet_width / 8 < sheet_bytes_per_line) {
        row[sheet_width / 8] = static_cast<unsigned char>(row[sheet_width / 8] & (0xffu << (8 - sheet_width % 8)));
    }
}

}  // namespace zovozezuv::app
