// Page previews written by the inspector: PNG (1-bit, or 8-bit gray when
// reduced) and raw PBM (P4), black ink on white.
#pragma once

#include "tools/inspect.h"

#include <string>
#include <vector>

namespace zovozezuv::inspect {

// 8-bit gray, 0 black, 255 white, `width` bytes per row.
struct gray_image {
    unsigned long width = 0;
    unsigned long height = 0;
    std::vector<unsigned char> pixels;
};

// Reduces `page` by `scale` in each direction: every output pixel is the
// black share of its scale x scale cell (cut short at the right and
// bottom edges) as a gray level. `scale` must be at least 1.
gray_image reduce_to_gray(const page_view& page, unsigned scale);

// Writes `page` to `path` as PNG: 1-bit gray at scale 1, else 8-bit gray
// reduced by `scale`.
bool write_png(const std::string& path, const page_view& page, unsigned scale, std::string& error);

// Writes `page` to `path` as raw PBM (P4).
bool write_pbm(const std::string& path, const page_view& page, std::string& error);

}  // namespace zovozezuv::inspect
