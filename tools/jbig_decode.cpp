#include "tools/jbig_decode.h"

#include "services/holders.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <new>

extern "C" {
#include <jbig.h>
}

namespace zovozezuv {
namespace {

void free_decoder(jbg_dec_state* state) {
    jbg_dec_free(state);
    delete state;
}
using jbig_decoder = c_handle<jbg_dec_state, free_decoder>;

jbig_decoder make_decoder(const jbig_limits& limits) {
    auto* state = new (std::nothrow) jbg_dec_state{};
    if (state == nullptr) return {};
    jbg_dec_init(state);
    jbg_dec_maxsize(state, limits.max_width, limits.max_height);
    return jbig_decoder(state);
}

unsigned long read_be32(const unsigned char* p) {
    return (static_cast<unsigned long>(p[0]) << 24) | (static_cast<unsigned long>(p[1]) << 16) |
           (static_cast<unsigned long>(p[2]) << 8) | static_cast<unsigned long>(p[3]);
}

// The checks that keep libjbig away from data it would mis-handle: it
// aborts the process when an allocation fails, so the image size is
// bounded here before the decoder allocates the page.
bool check_header(const jbig_header& header, const jbig_limits& limits, jbig_fault& fault) {
    if (header.dl != 0) {
        fault = {0, "the image entity starts at resolution layer " + std::to_string(header.dl) + ", not 0"};
        return false;
    }
    if (header.planes != 1) {
        fault = {2, "the image has " + std::to_string(header.planes) + " planes; a page has one"};
        return false;
    }
    if (header.xd == 0 || header.yd == 0) {
        fault = {4, "the header gives an empty image of " + std::to_string(header.xd) + "x" +
                        std::to_string(header.yd) + " pixels"};
        return false;
    }
    if (header.xd > limits.max_width || header.yd > limits.max_height) {
        fault = {4, "the image of " + std::to_string(header.xd) + "x" + std::to_string(header.yd) +
                        " pixels is larger than the inspector takes (" + std::to_string(limits.max_width) + "x" +
                        std::to_string(limits.max_height) + ")"};
        return false;
    }
    return true;
}

bool explain_status(int status, std::size_t consumed, std::size_t size, jbig_fault& fault) {
    if (status == JBG_EOK) {
        if (consumed == size) return true;
        fault = {consumed, std::to_string(size - consumed) + " bytes follow the end of the image entity"};
        return false;
    }
    if (status == JBG_EAGAIN) {
        fault = {size, "the data ends before the image is complete"};
        return false;
    }
    if (status == JBG_EOK_INTR) {
        fault = {consumed, "libjbig stopped at a lower resolution layer"};
        return false;
    }
    fault = {consumed, std::string("libjbig can't decode it: ") + jbg_strerror(status)};
    return false;
}

// Copies plane 0 out of the decoder and clears the padding bits.
bool copy_page(const jbg_dec_state& state, page_bitmap& page, jbig_fault& fault) {
    page.width = jbg_dec_getwidth(&state);
    page.height = jbg_dec_getheight(&state);
    const unsigned char* image = jbg_dec_getimage(&state, 0);
    if (page.width == 0 || page.height == 0 || image == nullptr) {
        fault = {0, "the decoded image is empty"};
        return false;
    }
    const std::size_t bytes = page.row_bytes() * page.height;
    try {
        page.rows.assign(image, image + bytes);
    } catch (const std::bad_alloc&) {
        fault = {0, "no memory for the decoded page"};
        return false;
    }
    const unsigned pad = static_cast<unsigned>(page.row_bytes() * 8 - page.width);
    if (pad != 0) {
        const auto keep = static_cast<unsigned char>(0xffu << pad);
        for (std::size_t end = page.row_bytes(); end <= bytes; end += page.row_bytes()) page.rows[end - 1] &= keep;
    }
    return true;
}

}  // namespace

bool read_jbig_header(std::span<const unsigned char> data, jbig_header& header) {
    if (data.size() < jbig_header_size) return false;
    header.dl = data[0];
    header.d = data[1];
    header.planes = data[2];
    header.xd = read_be32(&data[4]);
    header.yd = read_be32(&data[8]);
    header.l0 = read_be32(&data[12]);
    header.mx = data[16];
    header.my = data[17];
    header.order = data[18];
    header.options = data[19];
    return true;
}

bool has_filter_coding(const jbig_header& header) {
    return header.dl == 0 && header.d == 0 && header.planes == 1 && header.l0 == 128 && header.mx == 0 &&
           header.my == 0 && header.order == 0 && header.options == JBG_TPBON;
}

std::string describe_coding(const jbig_header& header) {
    char text[128];
    std::snprintf(text, sizeof text, "D %d P %d L0 %lu MX %d MY %d order %d options 0x%02x", header.d,
                  header.planes, header.l0, header.mx, header.my, header.order,
                  static_cast<unsigned>(header.options));
    return text;
}

bool jbig_decode(std::span<const unsigned char> data, const jbig_limits& limits, page_bitmap& page,
                 jbig_header& header, jbig_fault& fault) {
    if (!read_jbig_header(data, header)) {
        fault = {data.size(), "the data of " + std::to_string(data.size()) + " bytes is shorter than a " +
                                  std::to_string(jbig_header_size) + "-byte JBIG header"};
        return false;
    }
    if (!check_header(header, limits, fault)) return false;
    jbig_decoder decoder = make_decoder(limits);
    if (!decoder) {
        fault = {0, "no memory for the JBIG decoder"};
        return false;
    }
    // libjbig takes the data as non-const but only reads it.
    auto* bytes = const_cast<unsigned char*>(data.data());
    std::size_t consumed = 0;
    const int status = jbg_dec_in(decoder.get(), bytes, data.size(), &consumed);
    if (!explain_status(status, consumed, data.size(), fault)) return false;
    if (jbg_dec_getplanes(decoder.get()) != 1) {
        fault = {2, "the decoded image has more than one plane"};
        return false;
    }
    return copy_page(*decoder.get(), page, fault);
}

std::uint64_t count_black(const page_bitmap& page) {
    std::uint64_t black = 0;
    const unsigned char* p = page.rows.data();
    const std::size_t size = page.rows.size();
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        black += static_cast<std::uint64_t>(std::popcount(word));
    }
    for (; i < size; ++i) black += static_cast<std::uint64_t>(std::popcount(static_cast<unsigned>(p[i])));
    return black;
}

}  // namespace zovozezuv
