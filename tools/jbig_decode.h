// Decoding of the JBIG1 image entity (BIE) that a page record carries,
// with libjbig's decoder, and the header checks made before libjbig sees
// the data.
#pragma once

#include "tools/inspect.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace zovozezuv {

inline constexpr std::size_t jbig_header_size = 20;

// The fields of a BIH, the 20-byte header in front of the stripe data.
struct jbig_header {
    int dl = 0;             // lowest resolution layer in the entity
    int d = 0;              // highest resolution layer
    int planes = 0;
    unsigned long xd = 0;   // width and height of the highest layer
    unsigned long yd = 0;
    unsigned long l0 = 0;   // lines per stripe in the lowest layer
    int mx = 0;             // adaptive template pixel range
    int my = 0;
    int order = 0;
    int options = 0;
};

// Reads a BIH from the first 20 bytes of `data`; false if it is shorter.
bool read_jbig_header(std::span<const unsigned char> data, jbig_header& header);

// True when `header` has the coding the filter uses: one layer, one
// plane, 128-line stripes, data order 0, TPBON only, a fixed AT pixel.
bool has_filter_coding(const jbig_header& header);
// "D 0 P 1 L0 128 MX 0 MY 0 order 0 options 0x08".
std::string describe_coding(const jbig_header& header);

struct jbig_limits {
    unsigned long max_width = 0;
    unsigned long max_height = 0;
};

struct jbig_fault {
    std::size_t at = 0;  // offset of the fault from the start of the data
    std::string what;
};

// Decodes `data`, which must be exactly one complete single-plane BIE,
// into `page`. Returns false with `fault` set when it is not, or when the
// image is larger than `limits`.
bool jbig_decode(std::span<const unsigned char> data, const jbig_limits& limits, page_bitmap& page,
                 jbig_header& header, jbig_fault& fault);

// Number of set pixels in `page` (padding bits must be clear).
std::uint64_t count_black(const page_bitmap& page);

}  // namespace zovozezuv
