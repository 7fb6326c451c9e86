/*
 * Turns one JBIG1 image entity, read from a byte source, into a 1-bit page bitmap by way of
 * libjbig. jbig_decode drives it all: it reads the 20-byte header, checks it, tries out the
 * memory, and only then creates a decoder and feeds it the header and the remaining bytes in
 * pieces. Each step returns false on failure and leaves an offset and a text in the shared
 * jbig_fault. The finished bitmap stays in libjbig's memory, so decoded_page must keep its decoder
 * for as long as the page view is used.
 */
#include "tools/jbig_decode.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

extern "C" {
#include <jbig.h>
}

namespace zovozezuv::inspect {
namespace {

// The pieces the data is read and decoded in.
constexpr std::size_t piece_size = 1 << 16;

// Widens each byte before shifting: a byte of 0x80 or more, shifted by 24 as an int, would reach
// the sign bit. Bytes 00 00 09 60 give 2400.
unsigned long read_be32(const unsigned char* p) {
    return (static_cast<unsigned long>(p[0]) << 24) | (static_cast<unsigned long>(p[1]) << 16) |
           (static_cast<unsigned long>(p[2]) << 8) | static_cast<unsigned long>(p[3]);
}

// Returns false so that a check can refuse with one return statement. Assigning the whole struct
// also puts no_memory back to false.
bool fail(jbig_fault& fault, std::size_t at, std::string what) {
    fault = {at, std::move(what)};
    return false;
}

std::string pixels(unsigned long width, unsigned long height) {
    return std::to_string(width) + "x" + std::to_string(height) + " pixels";
}

// Rounds a row up to whole bytes before multiplying: 2401 pixels take 301 bytes, so 3 rows take
// 903. The 64-bit cast keeps the product from wrapping where unsigned long has 32 bits.
std::uint64_t bitmap_bytes(const jbig_header& header) {
    return (static_cast<std::uint64_t>(header.xd) + 7) / 8 * header.yd;
}

// Offsets 4 and 8 are where xd and yd stand in the header. The side limits alone don't bound the
// memory: 2^18 by 2^18 pixels pass them but need 2^33 bytes, hence the separate test of the bitmap
// size.
bool check_size(const jbig_header& h, jbig_fault& fault) {
    if (h.xd == 0 || h.yd == 0) {
        return fail(fault, h.xd == 0 ? 4 : 8, "the header gives an empty image of " + pixels(h.xd, h.yd));
    }
    const std::string larger = "the image of " + pixels(h.xd, h.yd) + " is larger than the inspector takes: ";
    const std::string side = std::to_string(max_page_side);
    if (h.xd > max_page_side) return fail(fault, 4, larger + "it is wider than any sheet (" + side + " pixels)");
    if (h.yd > max_page_side) return fail(fault, 8, larger + "it is longer than any sheet (" + side + " pixels)");
    if (bitmap_bytes(h) > max_page_bytes) {
        return fail(fault, 4, larger + "its bitmap of " + std::to_string(bitmap_bytes(h)) + " bytes is more than " +
                                  std::to_string(max_page_bytes));
    }
    return true;
}

// A field of the BIH that the filter always writes the same.
struct fixed_field {
    std::size_t at;
    const char* name;
    unsigned long value;
    unsigned long expected;
    // Must take exactly one unsigned long, since format_value passes it straight to snprintf.
    const char* format;
};

std::string format_value(const char* format, unsigned long value) {
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Reports the first field that differs, in header order. An l0 of 64 gives a fault at offset 12,
// with both 64 and 128 in the text.
bool check_coding(const jbig_header& h, jbig_fault& fault) {
    const auto u = [](int v) { return static_cast<unsigned long>(v); };
    const fixed_field fields[] = {
        {12, "L0 (lines per stripe)", h.l0, 128, "%lu"},
        {16, "MX", u(h.mx), 0, "%lu"},
        {17, "MY", u(h.my), 0, "%lu"},
        {18, "the order byte", u(h.order), 0, "0x%02lx"},
        {19, "the options byte", u(h.options), JBG_TPBON, "0x%02lx"},
    };
    for (const fixed_field& f : fields) {
        if (f.value == f.expected) continue;
        std::string what = std::string(f.name) + " is " + format_value(f.format, f.value) +
                           "; the printer stream holds " + format_value(f.format, f.expected) + " only";
        // VLENGTH has already failed the comparison with TPBON; this only extends the message.
        // Refusing it means that the height check_size has bounded is the one that holds.
        if (f.at == 19 && (f.value & JBG_VLENGTH) != 0) {
            what += ", never VLENGTH (a height that a NEWLEN marker may change)";
        }
        return fail(fault, f.at, std::move(what));
    }
    return true;
}

// libjbig aborts the process when an allocation fails. Before it
// allocates a page, the same blocks are asked for here and given back,
// so that a page too large for the memory at hand is refused instead.
// With one layer libjbig takes the page and a half-resolution buffer.
bool room_for_page(const jbig_header& h) {
    // Calling through a volatile pointer keeps the compiler from removing the unused malloc and
    // free pairs and assuming that they succeed.
    void* (*volatile allocate)(std::size_t) = std::malloc;
    const auto page = static_cast<std::size_t>(bitmap_bytes(h));
    // Half the rows and half the width, both rounded up. For 4961x7016 pixels the page takes 621 *
    // 7016 = 4356936 bytes and this buffer 3508 * 311 = 1090988.
    const std::size_t half = static_cast<std::size_t>((h.yd + 1) / 2) * ((h.xd + 15) / 16);
    void* first = allocate(page);
    // Asked for while the first block is still held, so that both must fit at once. A null here
    // stands for either failure, and free accepts null.
    void* second = first != nullptr ? allocate(half) : nullptr;
    std::free(second);
    std::free(first);
    return second != nullptr;
}

// Gives an empty handle when there is no memory. The state is initialised before the handle owns
// it, because free_decoder passes it to jbg_dec_free.
jbig_decoder make_decoder() {
    auto* state = new (std::nothrow) jbg_dec_state{};
    if (state == nullptr) return {};
    jbg_dec_init(state);
    return jbig_decoder(state);
}

// Sets the no_memory flag, which tells this refusal apart from a fault in the data.
bool no_memory(const jbig_header& h, jbig_fault& fault) {
    fault = {0, "no memory for a page of " + pixels(h.xd, h.yd) + " (" + std::to_string(bitmap_bytes(h)) + " bytes)",
             true};
    return false;
}

bool data_ends(std::size_t at, jbig_fault& fault) {
    return fail(fault, at, "the data ends before the image is complete");
}

// Expects a status other than JBG_EOK and JBG_EAGAIN, which run_decoder handles itself. libjbig
// counts JBG_EOK_INTR as a success, so it gets its own text here.
bool explain_status(int status, std::size_t at, jbig_fault& fault) {
    if (status == JBG_EOK_INTR) return fail(fault, at, "libjbig stopped at a lower resolution layer");
    return fail(fault, at, std::string("libjbig can't decode it: ") + jbg_strerror(status));
}

// Feeds the data to the decoder piece by piece, the header first, until
// the image entity ends.
bool run_decoder(byte_source& data, std::size_t size, const unsigned char* header, jbg_dec_state* state,
                 jbig_fault& fault) {
    unsigned char buffer[piece_size];
    // The header has already been taken from `data`, so it goes in as the first piece. With a size
    // of 100020 the pieces are 20, then at most 65536, then the remaining bytes.
    const unsigned char* piece = header;
    std::size_t length = jbig_header_size;
    std::size_t fed = 0;  // bytes given to the decoder before `piece`
    for (;;) {
        std::size_t used = 0;
        // libjbig takes the data as non-const but only reads it.
        const int status = jbg_dec_in(state, const_cast<unsigned char*>(piece), length, &used);
        if (status == JBG_EOK) {
            // `used` counts within the current piece, so adding `fed` gives an offset in the whole
            // data. An entity ending at 990 of 1000 bytes is refused with 10 bytes left over.
            const std::size_t end = fed + used;
            if (end == size) return true;
            return fail(fault, end, std::to_string(size - end) + " bytes follow the end of the image entity");
        }
        if (status != JBG_EAGAIN) return explain_status(status, fed + used, fault);
        // JBG_EAGAIN means that libjbig has consumed the whole piece and wants more, so the full
        // length counts as fed.
        fed += length;
        if (fed == size) return data_ends(size, fault);
        // The bound keeps the read from going past this entity in the source. A short read is
        // fine; only a read of 0 bytes counts as the end.
        length = data.read(buffer, std::min(piece_size, size - fed));
        if (length == 0) return data_ends(fed, fault);
        piece = buffer;
    }
}

// Shows the decoder's plane 0 as the page, its padding bits cleared.
bool take_page(decoded_page& decoded, jbig_fault& fault) {
    jbg_dec_state* state = decoded.decoder.get();
    const jbig_header& h = decoded.header;
    const unsigned long width = jbg_dec_getwidth(state);
    const unsigned long height = jbg_dec_getheight(state);
    unsigned char* image = jbg_dec_getimage(state, 0);
    if (width != h.xd || height != h.yd || image == nullptr) {
        return fail(fault, 0, "the decoded image of " + pixels(width, height) + " differs from the header's " +
                                  pixels(h.xd, h.yd));
    }
    // Borrows the decoder's bitmap without copying it; freeing the decoder leaves this view
    // dangling.
    decoded.page = {width, height, image};
    const std::size_t row = decoded.page.row_bytes();
    const unsigned pad = static_cast<unsigned>(row * 8 - width);
    if (pad != 0) {
        // Pixels run from the high bit down, so the padding is in the low bits of a row's last
        // byte. A row of 301 bytes at width 2401 has 7 padding bits, which makes the mask 0x80.
        // count_black relies on them being clear.
        const auto keep = static_cast<unsigned char>(0xffu << pad);
        for (std::size_t end = row; end <= decoded.page.size(); end += row) image[end - 1] &= keep;
    }
    return true;
}

}  // namespace

// The order matters: jbg_dec_free needs the state to find the buffers it owns, and delete then
// matches the new in make_decoder.
void free_decoder(jbg_dec_state* state) {
    jbg_dec_free(state);
    delete state;
}

// Leaves `header` untouched when the data is too short. The multi-byte fields are big-endian.
bool read_jbig_header(std::span<const unsigned char> data, jbig_header& header) {
    if (data.size() < jbig_header_size) return false;
    header.dl = data[0];
    header.d = data[1];
    header.planes = data[2];
    header.fill = data[3];
    header.xd = read_be32(&data[4]);
    header.yd = read_be32(&data[8]);
    header.l0 = read_be32(&data[12]);
    header.mx = data[16];
    header.my = data[17];
    header.order = data[18];
    header.options = data[19];
    return true;
}

// Stops at the first fault, with the size tested before the coding parameters, so `fault`
// describes a single problem.
bool check_jbig_header(const jbig_header& h, jbig_fault& fault) {
    if (h.dl != 0) return fail(fault, 0, "the image entity starts at resolution layer " + std::to_string(h.dl) + ", not 0");
    if (h.d != 0) {
        return fail(fault, 1, "the image has " + std::to_string(h.d + 1) +
                                  " resolution layers; the printer stream holds one (D 0)");
    }
    if (h.planes != 1) return fail(fault, 2, "the image has " + std::to_string(h.planes) + " planes; a page has one");
    if (h.fill != 0) return fail(fault, 3, "byte 3 of the header is " + std::to_string(h.fill) + ", not 0");
    return check_size(h, fault) && check_coding(h, fault);
}

// On failure `decoded` may be partly filled: the header, and perhaps a decoder, which the handle
// frees later. Only take_page sets the page.
bool jbig_decode(byte_source& data, std::size_t size, decoded_page& decoded, jbig_fault& fault) {
    unsigned char header[jbig_header_size];
    const std::size_t got = data.read(header, std::min(size, jbig_header_size));
    if (size < jbig_header_size) {
        return fail(fault, size, "the data of " + std::to_string(size) + " bytes is shorter than a " +
                                     std::to_string(jbig_header_size) + "-byte JBIG header");
    }
    if (got < jbig_header_size) return data_ends(got, fault);
    read_jbig_header(header, decoded.header);
    if (!check_jbig_header(decoded.header, fault)) return false;
    // Has to come before the decoder sees the header, because libjbig would abort the process on a
    // failed allocation.
    if (!room_for_page(decoded.header)) return no_memory(decoded.header, fault);
    decoded.decoder = make_decoder();
    if (!decoded.decoder) return no_memory(decoded.header, fault);
    if (!run_decoder(data, size, header, decoded.decoder.get(), fault)) return false;
    return take_page(decoded, fault);
}

std::uint64_t count_black(const page_view& page) {
    std::uint64_t black = 0;
    const unsigned char* p = page.rows;
    const std::size_t size = page.size();
    std::size_t i = 0;
    // Counts eight bytes at a time; memcpy avoids an unaligned access, and byte order doesn't
    // change a bit count. For 21 bytes this takes two words and leaves 5 bytes to the loop below.
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        black += static_cast<std::uint64_t>(std::popcount(word));
    }
    for (; i < size; ++i) black += static_cast<std::uint64_t>(std::popcount(static_cast<unsigned>(p[i])));
    return black;
}

}  // namespace zovozezuv::inspect
