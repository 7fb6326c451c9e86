// The JBIG1 coder of the driver: libjbig with the option set that the
// printer expects, the same as
//   pbmtojbg -q -r -s 128 -o 0 -p 8 -m 0
// (one resolution layer, SDRST after every 128-line stripe, data order 0,
// typical prediction TPBON, an adaptive template pixel that never moves).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zovozezuv {

inline constexpr unsigned long jbig_stripe_rows = 128;

// A 1-bit image: `height` rows of (width + 7) / 8 bytes each, leftmost
// pixel in the most significant bit, a set bit black. The coder clears the
// padding bits beyond `width` in place, so the rows must be writable
// memory even though the view is const.
struct bitmap_view {
    const unsigned char* rows = nullptr;
    unsigned long width = 0;
    unsigned long height = 0;
    std::size_t row_bytes() const { return (width + 7) / 8; }
};

// Codes `image` as one JBIG1 bi-level image entity (BIH and stripe data)
// into `out` on the calling thread. Returns false with `error` set when
// the image can't be coded.
bool jbig_encode(const bitmap_view& image, std::vector<unsigned char>& out, std::string& error);

}  // namespace zovozezuv
