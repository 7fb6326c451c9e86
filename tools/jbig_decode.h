// Decoding of the JBIG1 image entity (BIE) that a page record carries,
// with libjbig's decoder, and the header checks made before libjbig sees
// any of it.
#pragma once

#include "tools/byte_source.h"
#include "tools/holders.h"
#include "tools/inspect.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

struct jbg_dec_state;

namespace zovozezuv::inspect {

inline constexpr std::size_t jbig_header_size = 20;

// The largest page the printer stream holds, as the filter bounds its
// pages: no side longer than any sheet, no bitmap larger than what the
// filter holds in memory.
inline constexpr unsigned long max_page_side = 1ul << 18;
inline constexpr std::uint64_t max_page_bytes = 512ull << 20;

// The fields of a BIH, the 20-byte header in front of the stripe data.
struct jbig_header {
    int dl = 0;             // lowest resolution layer in the entity
    int d = 0;              // highest resolution layer
    int planes = 0;
    int fill = 0;           // byte 3, zero
    unsigned long xd = 0;   // width and height of the highest layer
    unsigned long yd = 0;
    unsigned long l0 = 0;   // lines per stripe in the lowest layer
    int mx = 0;             // adaptive template pixel range
    int my = 0;
    int order = 0;
    int options = 0;
};

struct jbig_fault {
    std::size_t at = 0;  // offset of the fault from the start of the data
    std::string what;
    bool no_memory = false;
};

// Reads a BIH from the first 20 bytes of `data`; false if it is shorter.
bool read_jbig_header(std::span<const unsigned char> data, jbig_header& header);

// Refuses a BIH that the printer stream never holds: the filter codes a
// page in one resolution layer (DL 0, D 0) of one plane, in stripes of
// 128 lines, with data order 0, options TPBON alone and no AT pixel
// movement (MX 0, MY 0), as `pbmtojbg -q -r -s 128 -o 0 -p 8 -m 0` does;
// and a page is at most max_page_side pixels a side and max_page_bytes
// of bitmap.
bool check_jbig_header(const jbig_header& header, jbig_fault& fault);

void free_decoder(jbg_dec_state* state);
using jbig_decoder = c_handle<jbg_dec_state, free_decoder>;

// A decoded page. The decoder holds the bitmap that `page` shows.
struct decoded_page {
    jbig_decoder decoder;
    jbig_header header;
    page_view page;
};

// Decodes the `size` bytes that `data` gives, which must be exactly one
// complete BIE that check_jbig_header takes; reads them in pieces, so
// that the data is never held whole. Returns false with `fault` set when
// they are not, or when they end early (fewer than `size` bytes come).
bool jbig_decode(byte_source& data, std::size_t size, decoded_page& decoded, jbig_fault& fault);

// Number of set pixels in `page` (padding bits must be clear).
std::uint64_t count_black(const page_view& page);

}  // namespace zovozezuv::inspect
