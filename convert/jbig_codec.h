// The JBIG1 (ITU-T T.82) coder of the driver, for the one option set that
// the printer expects, the bytes of
//   pbmtojbg -q -r -s 128 -o 0 -p 8 -m 0
// one plane, one resolution layer, 128-line stripes each closed by SDRST
// (the coder and its probabilities start afresh in every stripe), data
// order 0, typical prediction TPBON, the three-line template with an
// adaptive template pixel that never moves.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "services/error.h"

namespace zovozezuv {

inline constexpr unsigned long jbig_stripe_rows = 128;
// The bi-level image header (BIH) that starts the coded image.
inline constexpr std::size_t jbig_header_bytes = 20;

// A 1-bit image: `height` rows of (width + 7) / 8 bytes each, leftmost
// pixel in the most significant bit, a set bit black. The padding bits
// beyond `width` count as white whatever they hold; the coder only reads
// the rows.
struct bitmap_view {
    const unsigned char* rows = nullptr;
    unsigned long width = 0;
    unsigned long height = 0;
    std::size_t row_bytes() const { return (width + 7) / 8; }
};

inline unsigned long jbig_stripe_count(const bitmap_view& image) {
    return (image.height + jbig_stripe_rows - 1) / jbig_stripe_rows;
}

// The coder's failures carry the cause alone (no level prefix): the
// caller's line names the page.
//
// An image the coder takes: not empty, and a size that fits the header.
status jbig_codable(const bitmap_view& image);

// Appends the image's BIH to `out`. False when out of memory.
[[nodiscard]] bool put_jbig_header(const bitmap_view& image, std::vector<unsigned char>& out);

// Appends to `out` the coded data of the stripes [first, first + count)
// of `image`, each closed by its SDRST marker: the bytes they take in the
// whole image's data. Fails when out of memory; `out` holds a part of
// the stripes then.
status jbig_encode_stripes(const bitmap_view& image, unsigned long first, unsigned long count,
                           std::vector<unsigned char>& out);

// Codes `image` as one JBIG1 bi-level image entity (BIH and stripe data)
// into `out` on the calling thread. Fails when the image can't be coded.
status jbig_encode(const bitmap_view& image, std::vector<unsigned char>& out);

}  // namespace zovozezuv
