// The JBIG1 coder for the driver's option set, as ITU-T T.82 describes
// it: the arithmetic coder of its section 6.8 (the QM coder), typical
// prediction for the lowest resolution layer and the three-line template.
//
// The work on a page goes where the pixels change. A pixel whose template
// sees one colour on each of its three lines, and that has the colour of
// the pixel before it, has the context and the value of the pixel before
// it; such a stretch is coded as one run: each more probable symbol that
// leaves the interval above 1/2 only takes Qe off A, so a run costs one
// multiplication, or one division to find the symbol that renormalises.
// Where a line's run starts ("busy" pixels) is found 64 pixels at a time
// from shifted words of the three lines; a word where most pixels start a
// run (halftones, noise) is coded pixel by pixel without that search.
#include "convert/jbig_codec.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>

#include "services/buffer.h"

// The line coder is built twice on x86-64, once for the processors of
// the last decade (count-leading-zeros and shifts by a register in one
// instruction), once for any; the loader picks one. It is never inlined,
// so that its registers are its own (clang never inlines a function
// built twice, and refuses to be told).
#if defined(__x86_64__) && defined(__ELF__) && defined(__clang__)
#define ZZ_LINE_CODER __attribute__((target_clones("arch=x86-64-v3", "default")))
#elif defined(__x86_64__) && defined(__ELF__) && defined(__GNUC__)
#define ZZ_LINE_CODER __attribute__((target_clones("arch=x86-64-v3", "default"), noinline))
#else
#define ZZ_LINE_CODER __attribute__((noinline))
#endif

namespace zovozezuv {
namespace {

// ---- the probability estimation (T.82 table 24) ---------------------------

struct estimate {
    std::uint16_t qe;
    std::uint8_t nmps;
    std::uint8_t nlps;
    std::uint8_t swtch;
};

constexpr estimate estimates[113] = {
    {0x5a1d, 1, 1, 1}, {0x2586, 2, 14, 0}, {0x1114, 3, 16, 0}, {0x080b, 4, 18, 0},
    {0x03d8, 5, 20, 0}, {0x01da, 6, 23, 0}, {0x00e5, 7, 25, 0}, {0x006f, 8, 28, 0},
    {0x0036, 9, 30, 0}, {0x001a, 10, 33, 0}, {0x000d, 11, 35, 0}, {0x0006, 12, 9, 0},
    {0x0003, 13, 10, 0}, {0x0001, 13, 12, 0}, {0x5a7f, 15, 15, 1}, {0x3f25, 16, 36, 0},
    {0x2cf2, 17, 38, 0}, {0x207c, 18, 39, 0}, {0x17b9, 19, 40, 0}, {0x1182, 20, 42, 0},
    {0x0cef, 21, 43, 0}, {0x09a1, 22, 45, 0}, {0x072f, 23, 46, 0}, {0x055c, 24, 48, 0},
    {0x0406, 25, 49, 0}, {0x0303, 26, 51, 0}, {0x0240, 27, 52, 0}, {0x01b1, 28, 54, 0},
    {0x0144, 29, 56, 0}, {0x00f5, 30, 57, 0}, {0x00b7, 31, 59, 0}, {0x008a, 32, 60, 0},
    {0x0068, 33, 62, 0}, {0x004e, 34, 63, 0}, {0x003b, 35, 32, 0}, {0x002c, 9, 33, 0},
    {0x5ae1, 37, 37, 1}, {0x484c, 38, 64, 0}, {0x3a0d, 39, 65, 0}, {0x2ef1, 40, 67, 0},
    {0x261f, 41, 68, 0}, {0x1f33, 42, 69, 0}, {0x19a8, 43, 70, 0}, {0x1518, 44, 72, 0},
    {0x1177, 45, 73, 0}, {0x0e74, 46, 74, 0}, {0x0bfb, 47, 75, 0}, {0x09f8, 48, 77, 0},
    {0x0861, 49, 78, 0}, {0x0706, 50, 79, 0}, {0x05cd, 51, 48, 0}, {0x04de, 52, 50, 0},
    {0x040f, 53, 50, 0}, {0x0363, 54, 51, 0}, {0x02d4, 55, 52, 0}, {0x025c, 56, 53, 0},
    {0x01f8, 57, 54, 0}, {0x01a4, 58, 55, 0}, {0x0160, 59, 56, 0}, {0x0125, 60, 57, 0},
    {0x00f6, 61, 58, 0}, {0x00cb, 62, 59, 0}, {0x00ab, 63, 61, 0}, {0x008f, 32, 61, 0},
    {0x5b12, 65, 65, 1}, {0x4d04, 66, 80, 0}, {0x412c, 67, 81, 0}, {0x37d8, 68, 82, 0},
    {0x2fe8, 69, 83, 0}, {0x293c, 70, 84, 0}, {0x2379, 71, 86, 0}, {0x1edf, 72, 87, 0},
    {0x1aa9, 73, 87, 0}, {0x174e, 74, 72, 0}, {0x1424, 75, 72, 0}, {0x119c, 76, 74, 0},
    {0x0f6b, 77, 74, 0}, {0x0d51, 78, 75, 0}, {0x0bb6, 79, 77, 0}, {0x0a40, 48, 77, 0},
    {0x5832, 81, 80, 1}, {0x4d1c, 82, 88, 0}, {0x438e, 83, 89, 0}, {0x3bdd, 84, 90, 0},
    {0x34ee, 85, 91, 0}, {0x2eae, 86, 92, 0}, {0x299a, 87, 93, 0}, {0x2516, 71, 86, 0},
    {0x5570, 89, 88, 1}, {0x4ca9, 90, 95, 0}, {0x44d9, 91, 96, 0}, {0x3e22, 92, 97, 0},
    {0x3824, 93, 99, 0}, {0x32b4, 94, 99, 0}, {0x2e17, 86, 93, 0}, {0x56a8, 96, 95, 1},
    {0x4f46, 97, 101, 0}, {0x47e5, 98, 102, 0}, {0x41cf, 99, 103, 0}, {0x3c3d, 100, 104, 0},
    {0x375e, 93, 99, 0}, {0x5231, 102, 105, 0}, {0x4c0f, 103, 106, 0}, {0x4639, 104, 107, 0},
    {0x415e, 99, 103, 0}, {0x5627, 106, 105, 1}, {0x50e7, 107, 108, 0}, {0x4b85, 103, 109, 0},
    {0x5597, 109, 110, 0}, {0x504f, 107, 111, 0}, {0x5a10, 111, 110, 1}, {0x5522, 109, 112, 0},
    {0x59eb, 111, 112, 1},
};

// The contexts' states, as the coder looks them up: one 64-bit entry for
// each context and pixel value (the key: the context shifted up by one,
// the pixel below it), so that one load gives all that a decision needs.
// Its low 32 bits are what the decision takes off A: Qe when the pixel is
// the more probable symbol, and for the less probable one Qe above a bit
// that A never reaches, so that one subtraction and one comparison tell a
// decision that neither renormalises nor is the less probable symbol.
// Its high 32 bits name the step that a renormalising decision takes:
// the two entries of the context afterwards.
constexpr std::uint32_t lps_cost = 0x10000;
constexpr std::uint32_t qe_bits = 0xffff;
constexpr std::size_t state_count = 2 * 113;  // an estimate's index and the more probable symbol

// A context's state: its estimate's index shifted up by one, its more
// probable symbol below it. A step is named by the state before and
// whether the symbol was the less probable one.
constexpr std::uint64_t entry_for(unsigned state, unsigned pixel) {
    const unsigned index = state >> 1;
    const unsigned lps = (state & 1u) ^ pixel;
    const std::uint64_t step = lps * state_count + state;
    return (step * sizeof(std::uint64_t[2])) << 32 | (lps ? lps_cost : 0u) | estimates[index].qe;
}

// The two entries (pixel 0, pixel 1) of a context after a renormalising
// decision, for each step. An entry names its step by the offset of the
// step's entries, which spares the multiplication.
struct steps {
    std::uint64_t after[2 * state_count][2];

    const unsigned char* at(std::uint64_t offset) const {
        return reinterpret_cast<const unsigned char*>(after) + offset;
    }
};

constexpr steps make_steps() {
    steps t{};
    for (unsigned state = 0; state < state_count; ++state) {
        const estimate& e = estimates[state >> 1];
        const unsigned mps = state & 1u;
        const unsigned on_mps = e.nmps << 1 | mps;
        const unsigned on_lps = e.nlps << 1 | (mps ^ e.swtch);
        for (unsigned pixel = 0; pixel < 2; ++pixel) {
            t.after[state][pixel] = entry_for(on_mps, pixel);
            t.after[state_count + state][pixel] = entry_for(on_lps, pixel);
        }
    }
    return t;
}

constexpr steps next_step = make_steps();

struct context_table {
    std::uint64_t entry[2 * 1024];

    void reset() {
        for (std::size_t cx = 0; cx < 1024; ++cx) {
            entry[2 * cx] = entry_for(0, 0);
            entry[2 * cx + 1] = entry_for(0, 1);
        }
    }
    std::uint32_t cost(unsigned key) const { return static_cast<std::uint32_t>(entry[key]); }
};

// The context in which typical prediction codes whether a line's
// typicality is that of the line before (SLNTP), for the three-line
// template.
constexpr unsigned tp_context = 0x0e5;

constexpr unsigned char marker_escape = 0xFF;
constexpr unsigned char marker_stuff = 0x00;
constexpr unsigned char marker_sdrst = 0x03;

// ---- the coded bytes --------------------------------------------------------

// Writes a stripe's coded data into a vector that it grows as it goes;
// after a failed allocation it keeps overwriting what it holds and tells
// failed() at the end.
class byte_writer {
public:
    byte_writer(std::vector<unsigned char>& out, std::size_t start) : out_(out), start_(start), n_(start) {}

    bool reserve(std::size_t more) {
        if (out_.size() - n_ >= more) return true;
        return try_resize(out_, std::max(n_ + more, out_.size() * 2));
    }

    void put(unsigned char b) {
        if (n_ == out_.size()) grow();
        out_[n_++] = b;
    }
    // A byte of coded data: 0xFF is followed by a stuffing 0x00.
    void put_data(unsigned char b) {
        put(b);
        if (b == marker_escape) put(marker_stuff);
    }
    // Drops the stripe's trailing 0x00 bytes, the stuffing of a final
    // 0xFF kept.
    void drop_trailing_zeros() {
        while (n_ > start_ && out_[n_ - 1] == 0) --n_;
        if (n_ > start_ && out_[n_ - 1] == marker_escape) put(marker_stuff);
    }
    void start_stripe() { start_ = n_; }
    bool done() {
        out_.resize(n_);
        return !failed_;
    }

private:
    void grow() {
        if (!try_resize(out_, std::max<std::size_t>(4096, out_.size() * 2))) {
            failed_ = true;
            n_ = start_ = 0;
        }
    }

    std::vector<unsigned char>& out_;
    std::size_t start_;
    std::size_t n_;
    bool failed_ = false;
};

// The bytes that leave the coder's register C (T.82 BYTEOUT): a byte is
// held back until it is known that no carry reaches it, and 0xFF bytes
// are counted until a byte other than 0xFF settles them.
class byte_out {
public:
    explicit byte_out(byte_writer& w) : w_(w) {}

    void reset() {
        held_ = -1;
        ffs_ = 0;
    }

    // `temp` is C above its 19 low bits: a byte and a carry.
    __attribute__((always_inline)) void take(std::uint64_t temp) {
        if (temp > 0xff) {
            if (held_ >= 0) w_.put_data(static_cast<unsigned char>(held_ + 1));
            for (; ffs_; --ffs_) w_.put(0x00);
            held_ = static_cast<int>(temp & 0xff);
        } else if (temp == 0xff) {
            ++ffs_;
        } else {
            release_held();
            held_ = static_cast<int>(temp);
        }
    }

    // The end of a stripe (T.82 FLUSH), C moved to its final place.
    void flush(std::uint64_t c) {
        if (c & 0xf8000000u) {
            if (held_ >= 0) w_.put_data(static_cast<unsigned char>(held_ + 1));
            for (; ffs_; --ffs_) w_.put(0x00);
        } else {
            release_held();
        }
        w_.put_data(static_cast<unsigned char>((c >> 19) & 0xff));
        w_.put_data(static_cast<unsigned char>((c >> 11) & 0xff));
        w_.drop_trailing_zeros();
        w_.put(marker_escape);
        w_.put(marker_sdrst);
    }

private:
    void release_held() {
        if (held_ >= 0) w_.put_data(static_cast<unsigned char>(held_));
        for (; ffs_; --ffs_) {
            w_.put(0xff);
            w_.put(marker_stuff);
        }
    }

    byte_writer& w_;
    int held_ = -1;
    std::size_t ffs_ = 0;
};

// ---- the arithmetic coder ----------------------------------------------------

// A, C and CT of T.82's encoder, with C 64 bits wide. Used as a local
// object whose members the compiler keeps in registers: the functions
// that are not inlined (a run that renormalises, handing bytes out, a
// line) take it and give it back by value, in two registers, so that its
// address never escapes.
struct arith_coder {
    std::uint64_t c = 0;
    std::uint32_t a = 0x10000;
    int ct = 11;

    // Shifts A up to at least 0x8000, C with it. A byte of C is done
    // every 8 bits (CT counts down to the next); C, 64 bits wide, keeps
    // up to about four done bytes, a carry reaching them as it reaches
    // the bytes it holds, and hands them out a few at a time.
    __attribute__((always_inline)) void renormalise(byte_out& out) {
        const unsigned shift = static_cast<unsigned>(__builtin_clz(a)) - 16;  // A is never 0
        a <<= shift;
        c <<= shift;
        ct -= static_cast<int>(shift);
        if (ct <= -16) [[unlikely]] *this = handed_out(*this, out);
    }

    // Hands out C's done bytes, the first with the carry above it.
    __attribute__((noinline)) static arith_coder handed_out(arith_coder coder, byte_out& out) {
        while (coder.ct <= 0) {
            const unsigned below = 19 + static_cast<unsigned>(-coder.ct);
            out.take(coder.c >> below);
            coder.c &= (std::uint64_t{1} << below) - 1;
            coder.ct += 8;
        }
        return coder;
    }

    // A decision that renormalises or is the less probable symbol. The
    // more probable symbol takes A's lower part unless it is the smaller
    // one (conditional exchange), the less probable one the other:
    // conditional moves choose, as which it is can't be guessed.
    __attribute__((always_inline)) void code_renormalising(context_table& t, unsigned key, byte_out& out) {
        const std::uint64_t e = t.entry[key];
        const auto qe = static_cast<std::uint32_t>(e) & qe_bits;
        const bool lps = (e & lps_cost) != 0;
        a -= qe;
        // C moves past A's part where the symbol takes the upper part.
        const bool upper = lps != (a < qe);
        c += upper ? a : 0;
        // The more probable symbol takes the larger part, the other the
        // smaller.
        a = lps ? std::min(a, qe) : std::max(a, qe);
        std::memcpy(&t.entry[key & ~1u], next_step.at(e >> 32), sizeof(std::uint64_t[2]));
        renormalise(out);
    }

    // One decision: the more probable symbol that leaves A above 1/2
    // only takes Qe off A, one comparison tells it.
    __attribute__((always_inline)) void code(context_table& t, unsigned key, byte_out& out) {
        const std::uint32_t cost = t.cost(key);
        if (a >= cost + 0x8000) [[likely]] {
            a -= cost;
            return;
        }
        code_renormalising(t, key, out);
    }

    // `n` decisions in one context of one pixel value.
    __attribute__((always_inline)) void code_run(context_table& t, unsigned key, std::uint64_t n, byte_out& out) {
        const std::uint64_t take = n * t.cost(key);
        if (take <= a - 0x8000u) [[likely]] {
            a -= static_cast<std::uint32_t>(take);
            return;
        }
        *this = run_renormalising(*this, t, key, n, out);
    }

    // A run in which a decision renormalises: the more probable symbols
    // before the first that does take Qe off A each, found by a division.
    __attribute__((noinline)) static arith_coder run_renormalising(arith_coder coder, context_table& t, unsigned key,
                                                                   std::uint64_t n, byte_out& out) {
        while (n) {
            const std::uint32_t cost = t.cost(key);
            if (cost < lps_cost) {
                const std::uint32_t room = coder.a - 0x8000;
                if (n * cost <= room) {
                    coder.a -= static_cast<std::uint32_t>(n * cost);
                    break;
                }
                if (room >= cost) {  // not only the next one renormalises
                    const std::uint32_t quiet = room / cost;  // fewer than n
                    coder.a -= quiet * cost;
                    n -= quiet;
                }
            }
            coder.code_renormalising(t, key, out);
            --n;
        }
        return coder;
    }

    void flush(byte_out& out) {
        *this = handed_out(*this, out);
        // The value in the final interval with the most trailing zero bits.
        const std::uint64_t top = (a - 1 + c) & 0xffff0000u;
        c = top < c ? top + 0x8000 : top;
        c <<= ct;
        out.flush(c);
    }
};

// ---- lines as words --------------------------------------------------------

// A line held as 64-bit words, the leftmost pixel in the top bit: a
// white word before the line, then the line's words, its pixels beyond
// the width white, then two white words. Beside them the line's changes:
// the bit of pixel x set where it differs from pixel x - 1.
struct line_words {
    std::uint64_t* pixels;
    std::uint64_t* changes;

    static std::size_t words_for(unsigned long width) { return (width + 63) / 64 + 3; }
};

// Word j of `w` with every pixel moved by S: the bit of pixel x holds
// pixel x + S. j counts the white word before the line.
template <int S>
inline std::uint64_t moved(const std::uint64_t* w, std::size_t j) {
    if constexpr (S > 0) return (w[j] << S) | (w[j + 1] >> (64 - S));
    if constexpr (S < 0) return (w[j] >> -S) | (w[j - 1] << (64 + S));
    return w[j];
}

// Loads a row of the image, its padding bits cleared, and its changes.
void load_line(const line_words& line, const unsigned char* row, std::size_t row_bytes, unsigned long width) {
    std::uint64_t* w = line.pixels;
    const std::size_t full = row_bytes / 8;
    for (std::size_t k = 0; k < full; ++k) {
        std::uint64_t v;
        std::memcpy(&v, row + 8 * k, 8);
        if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
        w[1 + k] = v;
    }
    if (row_bytes % 8) {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < row_bytes % 8; ++i) v |= std::uint64_t{row[8 * full + i]} << (56 - 8 * i);
        w[1 + full] = v;
    }
    const std::size_t words = (width + 63) / 64;
    const unsigned long valid = width - 64 * (words - 1);  // pixels in the last word
    if (valid < 64) w[words] &= ~std::uint64_t{0} << (64 - valid);
    // The word after the line may hold a change: its first pixel is white.
    for (std::size_t j = 1; j <= words + 1; ++j) line.changes[j] = w[j] ^ moved<-1>(w, j);
}

// The key of pixel x (see context_table): its context in the three-line
// template (pixels x-1 to x+1 two lines up, x-2 to x+2 one line up, x-2
// and x-1 on the pixel's line) and the pixel. The key of pixel x + 1
// follows from it as
//   ((key << 1) & key_kept) | up2[x + 2] << 8 | up1[x + 3] << 3 | line[x + 1].
constexpr unsigned key_kept = 0x6f6;

unsigned key_at(const std::uint64_t* up2, const std::uint64_t* up1, const std::uint64_t* line, unsigned long x) {
    // Pixels [x - 3, x + 60] of a line, pixel x - 3 the top bit.
    const auto window = [x](const std::uint64_t* w) {
        const unsigned long q = x + 64 - 3;
        const unsigned off = q & 63;
        std::uint64_t v = w[q >> 6] << off;
        if (off) v |= w[(q >> 6) + 1] >> (64 - off);
        return v;
    };
    return static_cast<unsigned>(window(up2) >> 59 & 7) << 8 | static_cast<unsigned>(window(up1) >> 58 & 31) << 3 |
           static_cast<unsigned>(window(line) >> 60 & 7);
}

// Sets the bits of `busy` where a run starts: where the context or the
// pixel's colour differ from the pixel before's, that is where a change
// falls into the template's part of a line (pixels x-1 to x+1 two lines
// up, x-2 to x+2 one line up, x-2 to x on the pixel's line).
// Two words at once, as every x86-64 and ARMv8 processor can.
using word_pair = std::uint64_t __attribute__((vector_size(16)));

template <typename W>
inline W load_words(const std::uint64_t* p) {
    W v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The busy pixels of word j (as find_busy), W one word or a pair.
template <typename W>
inline W busy_at(const std::uint64_t* a, const std::uint64_t* b, const std::uint64_t* c, std::size_t j) {
    const W b0 = load_words<W>(b + j - 1), b1 = load_words<W>(b + j), b2 = load_words<W>(b + j + 1);
    const W a0 = load_words<W>(a + j - 1), a1 = load_words<W>(a + j), a2 = load_words<W>(a + j + 1);
    const W bc0 = b0 | load_words<W>(c + j - 1), bc1 = b1 | load_words<W>(c + j);
    const W all0 = a0 | bc0, all1 = a1 | bc1;
    const W ab1 = a1 | b1, ab2 = a2 | b2;
    return (bc1 >> 2 | bc0 << 62) | (all1 >> 1 | all0 << 63) | all1 | (ab1 << 1 | ab2 >> 63) | (b1 << 2 | b2 >> 62);
}

void find_busy(const line_words& up2, const line_words& up1, const line_words& line, std::uint64_t* busy,
               std::size_t words, unsigned long width) {
    // Changes in the lines that see pixel x + s, for s = -2 (one line up
    // and this line), -1 and 0 (all three), 1 (two lines up and one), 2
    // (one line up); each shifted from the words before and after.
    std::size_t j = 1;
    for (; j + 1 <= words; j += 2) {
        const word_pair v = busy_at<word_pair>(up2.changes, up1.changes, line.changes, j);
        std::memcpy(busy + j - 1, &v, sizeof v);
    }
    if (j <= words) busy[j - 1] = busy_at<std::uint64_t>(up2.changes, up1.changes, line.changes, j);
    // No run starts beyond the width.
    const unsigned long valid = width - 64 * (words - 1);
    if (valid < 64) busy[words - 1] &= ~std::uint64_t{0} << (64 - valid);
}

// A word of a line in which at least this many pixels start a run is
// coded pixel by pixel, with no search for where runs start.
constexpr int dense_starts = 40;

// What coding a line needs beside its three lines.
struct line_coding {
    context_table* contexts;
    std::uint64_t* busy;
    std::size_t words;
    unsigned long width;
};

// The pixels that enter the keys of 21 pixels in a row side by side in
// one word: from the top, 21 bits of each of `up2` (the pixel one after,
// two lines up), `up1` (two after, one line up) and `line` (the pixel),
// each holding the first pixel in its top bit. Shifted left by i (i <= 20)
// the word holds pixel i's at bits 63, 42 and 21, which one multiplication
// moves to the bits of the key they enter.
inline std::uint64_t side_by_side(std::uint64_t up2, std::uint64_t up1, std::uint64_t line) {
    return (up2 & 0xfffff80000000000u) | ((up1 >> 21) & 0x000007ffffc00000u) | (line >> 42);
}

inline unsigned key_after(unsigned key, std::uint64_t entering) {
    constexpr std::uint64_t bits = std::uint64_t{1} << 63 | std::uint64_t{1} << 42 | std::uint64_t{1} << 21;
    std::uint64_t spread = 1 | std::uint64_t{1} << 16 | std::uint64_t{1} << 34;  // to bits 63, 58 and 55
    // One multiplication: without this the compiler makes it two shifts
    // and two additions, in the loop that codes a word's busy pixels.
    asm("" : "+r"(spread));
    return ((key << 1) & key_kept) | static_cast<unsigned>(((entering & bits) * spread) >> 55);
}

// Codes pixels p to p + n - 1 of a word (p + n < 64) one decision each,
// `key` that of pixel p - 1; gives the key of pixel p + n. `up2`, `up1`
// and `line` hold the word's pixels that enter the keys (see
// side_by_side).
__attribute__((always_inline)) inline unsigned code_pixels(arith_coder& coder, context_table& t, unsigned key,
                                                         std::uint64_t up2, std::uint64_t up1, std::uint64_t line,
                                                         unsigned p, unsigned n, byte_out& out) {
    std::uint64_t q = side_by_side(up2 << p, up1 << p, line << p);
    key = key_after(key, q);
    for (; n > 20; n -= 21) [[unlikely]] {
        for (int i = 0; i < 20; ++i) {
            coder.code(t, key, out);
            q <<= 1;
            key = key_after(key, q);
        }
        coder.code(t, key, out);
        p += 21;
        q = side_by_side(up2 << p, up1 << p, line << p);
        key = key_after(key, q);
    }
    for (; n; --n) {
        coder.code(t, key, out);
        q <<= 1;
        key = key_after(key, q);
    }
    return key;
}

// Codes a line run by run. A run goes from one busy pixel to the next,
// all its pixels of one key; the key of a busy pixel follows from the
// run's before it and three pixels. Most busy pixels come a few in a row,
// where a change passes through the template: each of them is one
// decision, the last starts a run.
ZZ_LINE_CODER arith_coder code_line(arith_coder coder, const line_words& up2_line,
                                                                const line_words& up1_line,
                                                                const line_words& this_line, const line_coding& with,
                                                                byte_out& out) {
    find_busy(up2_line, up1_line, this_line, with.busy, with.words, with.width);
    context_table& t = *with.contexts;
    const std::uint64_t* const busy = with.busy;
    const std::uint64_t* const up2 = up2_line.pixels;
    const std::uint64_t* const up1 = up1_line.pixels;
    const std::uint64_t* const line = this_line.pixels;
    const std::size_t words = with.words;
    const unsigned long width = with.width;
    // Pixel 0 starts the first run, after an empty one whose key has the
    // bits of pixel 0's that the next key keeps.
    unsigned key = key_at(up2, up1, line, 0) >> 1;
    unsigned long start = 0;
    for (std::size_t k = 0; k < words; ++k) {
        std::uint64_t starts = busy[k];
        if (k == 0) starts |= std::uint64_t{1} << 63;
        if (!starts) continue;
        const std::size_t j = k + 1;
        const std::uint64_t right2 = moved<1>(up2, j);  // pixel x + 1 two lines up
        const std::uint64_t right1 = moved<2>(up1, j);  // pixel x + 2 one line up
        const std::uint64_t here = line[j];
        const unsigned long base = k * 64;
        if (std::popcount(starts) >= dense_starts && base + 64 <= width) [[unlikely]] {
            // Most pixels start a run: coded one by one, with no search
            // for where the runs end.
            coder.code_run(t, key, base - start, out);
            key = code_pixels(coder, t, key, right2, right1, here, 0, 63, out);
            start = base + 63;
            continue;
        }
        do {
            const auto z = static_cast<unsigned>(std::countl_zero(starts));
            const auto cluster = static_cast<unsigned>(std::countl_one(starts << z));
            coder.code_run(t, key, base + z - start, out);
            key = code_pixels(coder, t, key, right2, right1, here, z, cluster - 1, out);
            const unsigned end = z + cluster;
            start = base + end - 1;
            starts &= ~std::uint64_t{0} >> (end - 1) >> 1;  // end may be 64
        } while (starts);
    }
    coder.code_run(t, key, width - start, out);
    return coder;
}

// What a stripe's coding needs beside the image, made once for a run of
// stripes.
struct coding_memory {
    std::vector<std::uint64_t> words;  // four lines and their changes: a white one and three to code with
    std::vector<std::uint64_t> busy;   // where a line's runs start
    std::vector<context_table> contexts;  // one
};

class stripe_coder {
public:
    stripe_coder(const bitmap_view& image, coding_memory& memory, byte_writer& writer)
        : image_(image),
          row_bytes_(image.row_bytes()),
          words_per_line_(line_words::words_for(image.width)),
          memory_(memory),
          writer_(writer),
          out_(writer) {
        const unsigned long rest = image.width % 8;
        last_byte_mask_ = rest ? static_cast<unsigned char>(0xFF << (8 - rest)) : 0xFF;
    }

    void code_stripe(unsigned long stripe);

private:
    bool is_white(const unsigned char* row) const;
    bool repeats(const unsigned char* row, const unsigned char* above) const;
    line_words line(std::size_t i) const {
        std::uint64_t* w = memory_.words.data() + 2 * i * words_per_line_;
        return {w, w + words_per_line_};
    }

    const bitmap_view& image_;
    std::size_t row_bytes_;
    std::size_t words_per_line_;
    unsigned char last_byte_mask_;
    coding_memory& memory_;
    byte_writer& writer_;
    byte_out out_;
};

bool stripe_coder::is_white(const unsigned char* row) const {
    // Every byte but the last one equal to the first, and that one 0.
    const std::size_t n = row_bytes_ - 1;
    return (n == 0 || (row[0] == 0 && std::memcmp(row, row + 1, n - 1) == 0)) &&
           (row[n] & last_byte_mask_) == 0;
}

bool stripe_coder::repeats(const unsigned char* row, const unsigned char* above) const {
    return std::memcmp(row, above, row_bytes_ - 1) == 0 &&
           ((row[row_bytes_ - 1] ^ above[row_bytes_ - 1]) & last_byte_mask_) == 0;
}

void stripe_coder::code_stripe(unsigned long stripe) {
    writer_.start_stripe();
    out_.reset();
    context_table& t = memory_.contexts.front();
    t.reset();
    const line_coding with{&t, memory_.busy.data(), (image_.width + 63) / 64, image_.width};

    const line_words lines[3] = {line(1), line(2), line(3)};
    // The lines above the stripe's first count as white.
    const line_words white = line(0);
    const line_words* up2 = &white;
    const line_words* up1 = &white;

    arith_coder coder;
    unsigned previous_typical = 0;
    // Typical lines after a typical line, whose SLNTP (1) is not coded
    // yet: one run in the SLNTP context.
    std::uint64_t typical_run = 0;
    const unsigned long y0 = stripe * jbig_stripe_rows;
    const unsigned long y1 = std::min(image_.height, y0 + jbig_stripe_rows);
    for (unsigned long y = y0; y < y1; ++y) {
        const unsigned char* row = image_.rows + y * row_bytes_;
        // Typical prediction: a line equal to the one above is not coded.
        const unsigned typical = y == y0 ? is_white(row) : repeats(row, row - row_bytes_);
        if (typical && previous_typical) {
            ++typical_run;
            continue;
        }
        if (typical_run) {
            coder.code_run(t, tp_context << 1 | 1, typical_run, out_);
            typical_run = 0;
        }
        coder.code(t, tp_context << 1 | static_cast<unsigned>(typical == previous_typical), out_);
        previous_typical = typical;
        if (typical) {
            up2 = up1;
            continue;
        }
        const line_words* free_line = &lines[0];
        for (const line_words& l : lines) {
            if (&l != up1 && &l != up2) {
                free_line = &l;
                break;
            }
        }
        load_line(*free_line, row, row_bytes_, image_.width);
        coder = code_line(coder, *up2, *up1, *free_line, with, out_);
        up2 = up1;
        up1 = free_line;
    }
    if (typical_run) coder.code_run(t, tp_context << 1 | 1, typical_run, out_);
    coder.flush(out_);
}

void put_u32(std::vector<unsigned char>& out, unsigned long value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(value >> shift));
}

}  // namespace

status jbig_codable(const bitmap_view& image) {
    if (image.width == 0 || image.height == 0 || image.rows == nullptr)
        return {fault::coding, "an empty image has no JBIG form"};
    constexpr unsigned long field_max = std::numeric_limits<std::uint32_t>::max();
    if (image.width > field_max || image.height > field_max)
        return {fault::coding, "the image is too large for a JBIG header"};
    return {};
}

bool put_jbig_header(const bitmap_view& image, std::vector<unsigned char>& out) {
    if (!try_reserve(out, out.size() + jbig_header_bytes)) return false;
    out.push_back(0);  // DL: the lowest resolution layer
    out.push_back(0);  // D: no differential layers
    out.push_back(1);  // P: one plane
    out.push_back(0);
    put_u32(out, image.width);
    put_u32(out, image.height);
    put_u32(out, jbig_stripe_rows);
    out.push_back(0);  // MX: the adaptive template pixel never moves
    out.push_back(0);  // MY
    out.push_back(0);  // order: HITOLO, SEQ, ILEAVE and SMID off
    out.push_back(0x08);  // options: TPBON
    return true;
}

status jbig_encode_stripes(const bitmap_view& image, unsigned long first, unsigned long count,
                           std::vector<unsigned char>& out) {
    if (status codable = jbig_codable(image); !codable) return codable;
    coding_memory memory;
    const std::size_t words = line_words::words_for(image.width);
    byte_writer writer(out, out.size());
    // A first guess at the coded size: an eighth of the rows' bytes.
    const std::size_t guess = image.row_bytes() * std::min<unsigned long>(image.height, count * jbig_stripe_rows) / 8;
    if (!try_resize(memory.words, 8 * words) || !try_resize(memory.busy, (image.width + 63) / 64 + 1) ||
        !try_resize(memory.contexts, 1) || !writer.reserve(std::max<std::size_t>(guess, 64)))
        return {fault::no_memory, "out of memory for the JBIG coder"};
    stripe_coder coder(image, memory, writer);
    const unsigned long end = std::min(jbig_stripe_count(image), first + count);
    for (unsigned long stripe = first; stripe < end; ++stripe) coder.code_stripe(stripe);
    if (!writer.done()) return {fault::no_memory, "out of memory for the JBIG data"};
    return {};
}

status jbig_encode(const bitmap_view& image, std::vector<unsigned char>& out) {
    out.clear();
    status coded = jbig_codable(image);
    if (coded && !put_jbig_header(image, out)) coded = {fault::no_memory, "out of memory for the JBIG data"};
    if (coded) coded = jbig_encode_stripes(image, 0, jbig_stripe_count(image), out);
    if (!coded) {
        out.clear();
        out.shrink_to_fit();
    }
    return coded;
}

}  // namespace zovozezuv
