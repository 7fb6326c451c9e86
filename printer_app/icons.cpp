#include "printer_app/icons.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <memory>

namespace zovozezuv::app {
namespace {

struct rgba {
    std::uint8_t r, g, b, a;
};

constexpr rgba clear{0, 0, 0, 0};
constexpr rgba body{0x37, 0x47, 0x4f, 0xff};
constexpr rgba body_edge{0x21, 0x2b, 0x30, 0xff};
constexpr rgba slot{0x12, 0x18, 0x1b, 0xff};
constexpr rgba paper{0xff, 0xff, 0xff, 0xff};
constexpr rgba paper_edge{0x90, 0x9a, 0xa0, 0xff};
constexpr rgba text_line{0xb0, 0xb8, 0xbd, 0xff};
constexpr rgba accent{0x15, 0x65, 0xc0, 0xff};
constexpr rgba lamp{0x43, 0xa0, 0x47, 0xff};

bool in_round_rect(double x, double y, double x0, double y0, double x1, double y1, double r) {
    if (x < x0 || x > x1 || y < y0 || y > y1) return false;
    const double cx = std::clamp(x, x0 + r, x1 - r), cy = std::clamp(y, y0 + r, y1 - r);
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
}

// The band between the two parallel lines through (ax, ay)-(bx, by) at
// half-width w, between the two ends.
bool in_stroke(double x, double y, double ax, double ay, double bx, double by, double w) {
    const double dx = bx - ax, dy = by - ay, len2 = dx * dx + dy * dy;
    const double t = ((x - ax) * dx + (y - ay) * dy) / len2;
    if (t < 0 || t > 1) return false;
    const double px = ax + t * dx - x, py = ay + t * dy - y;
    return px * px + py * py <= w * w;
}

// The picture in a unit square (y down): a sheet going in at the top, the
// printer's body with its output slot and lamp, and a printed sheet
// coming out with a bold Z.
rgba colour_at(double x, double y) {
    if (in_round_rect(x, y, 0.68, 0.46, 0.80, 0.52, 0.03)) return lamp;
    if (in_round_rect(x, y, 0.24, 0.60, 0.76, 0.95, 0.015)) {
        if (!in_round_rect(x, y, 0.255, 0.615, 0.745, 0.935, 0.01)) return paper_edge;
        if (in_round_rect(x, y, 0.35, 0.68, 0.65, 0.73, 0.005) || in_round_rect(x, y, 0.35, 0.84, 0.65, 0.89, 0.005) ||
            in_stroke(x, y, 0.62, 0.71, 0.38, 0.86, 0.03))
            return accent;
        return paper;
    }
    if (in_round_rect(x, y, 0.16, 0.585, 0.84, 0.625, 0.01)) return slot;
    if (in_round_rect(x, y, 0.05, 0.36, 0.95, 0.78, 0.07)) {
        return in_round_rect(x, y, 0.075, 0.385, 0.925, 0.755, 0.05) ? body : body_edge;
    }
    if (in_round_rect(x, y, 0.24, 0.05, 0.76, 0.40, 0.015)) {
        if (!in_round_rect(x, y, 0.255, 0.065, 0.745, 0.40, 0.01)) return paper_edge;
        for (double line_y : {0.13, 0.19, 0.25, 0.31}) {
            if (in_round_rect(x, y, 0.32, line_y, 0.68, line_y + 0.025, 0.005)) return text_line;
        }
        return paper;
    }
    return clear;
}

// The picture at n x n pixels, each pixel the mean of 4 x 4 samples
// (colours weighted by their cover), as rows of RGBA.
std::vector<std::uint8_t> draw(int n) {
    constexpr int grid = 4;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(n) * static_cast<std::size_t>(n) * 4);
    for (int py = 0; py < n; ++py) {
        for (int px = 0; px < n; ++px) {
            unsigned r = 0, g = 0, b = 0, a = 0;
            for (int sy = 0; sy < grid; ++sy) {
                for (int sx = 0; sx < grid; ++sx) {
                    const rgba c = colour_at((px + (sx + 0.5) / grid) / n, (py + (sy + 0.5) / grid) / n);
                    r += c.r * c.a;
                    g += c.g * c.a;
                    b += c.b * c.a;
                    a += c.a;
                }
            }
            std::uint8_t* out = &pixels[(static_cast<std::size_t>(py) * static_cast<std::size_t>(n) + static_cast<std::size_t>(px)) * 4];
            out[0] = static_cast<std::uint8_t>(a ? r / a : 0);
            out[1] = static_cast<std::uint8_t>(a ? g / a : 0);
            out[2] = static_cast<std::uint8_t>(a ? b / a : 0);
            out[3] = static_cast<std::uint8_t>(a / (grid * grid));
        }
    }
    return pixels;
}

struct png_writer {
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::vector<unsigned char> bytes;
    ~png_writer() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

void on_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void on_warning(png_structp, png_const_charp) {}

void append(png_structp png, png_bytep data, png_size_t n) {
    auto* w = static_cast<png_writer*>(png_get_io_ptr(png));
    w->bytes.insert(w->bytes.end(), data, data + n);
}

void no_flush(png_structp) {}

// The pixels as an 8-bit RGBA PNG; empty when libpng fails. The writer
// lives on the heap: libpng's errors longjmp out of the writing.
std::vector<unsigned char> encode(const std::vector<std::uint8_t>& pixels, int n) {
    auto w = std::make_unique<png_writer>();
    w->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning);
    if (w->png) w->info = png_create_info_struct(w->png);
    if (!w->png || !w->info) return {};
    if (setjmp(png_jmpbuf(w->png)) != 0) return {};
    png_set_write_fn(w->png, w.get(), append, no_flush);
    const auto side = static_cast<png_uint_32>(n);
    png_set_IHDR(w->png, w->info, side, side, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(w->png, w->info);
    for (png_uint_32 y = 0; y < side; ++y) {
        png_write_row(w->png, pixels.data() + static_cast<std::size_t>(y) * side * 4);
    }
    png_write_end(w->png, w->info);
    return std::move(w->bytes);
}

std::vector<unsigned char> make_icon(icon_size size) {
    const int n = static_cast<int>(size);
    return encode(draw(n), n);
}

void set_icon(pappl_icon_t& icon, icon_size size) {
    const std::vector<unsigned char>& png = icon_png(size);
    icon.filename[0] = '\0';
    icon.data = png.empty() ? nullptr : png.data();
    icon.datalen = png.size();
}

}  // namespace

const std::vector<unsigned char>& icon_png(icon_size size) {
    static const std::vector<unsigned char> small = make_icon(icon_size::small);
    static const std::vector<unsigned char> medium = make_icon(icon_size::medium);
    static const std::vector<unsigned char> large = make_icon(icon_size::large);
    switch (size) {
    case icon_size::small: return small;
    case icon_size::medium: return medium;
    case icon_size::large: break;
    }
    return large;
}

void set_driver_icons(pappl_pr_driver_data_t& data) {
    set_icon(data.icons[0], icon_size::small);
    set_icon(data.icons[1], icon_size::medium);
    set_icon(data.icons[2], icon_size::large);
}

void add_web_icons(pappl_system_t* system) {
    // Added before the server runs, so that they stand in for the
    // framework's own (its fallbacks are added only for paths still free).
    const std::vector<unsigned char>& medium = icon_png(icon_size::medium);
    const std::vector<unsigned char>& small = icon_png(icon_size::small);
    if (!medium.empty()) papplSystemAddResourceData(system, "/favicon.png", "image/png", medium.data(), medium.size());
    if (!small.empty()) papplSystemAddResourceData(system, "/navicon.png", "image/png", small.data(), small.size());
}

}  // namespace zovozezuv::app
