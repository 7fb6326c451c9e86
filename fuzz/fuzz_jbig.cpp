// Differential libFuzzer target: the driver's JBIG1 coder against
// libjbig. The input picks a size (mostly at a stripe, byte or word edge)
// and a pattern (raw bytes, runs, a halftone, sparse pixels, repeated
// lines, padding bits set) and fills a bitmap; both coders code it, the
// driver's also stripe by stripe on a pool of threads, and any difference
// aborts, so that libFuzzer keeps the input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "convert/jbig_codec.h"
#include "convert/jbig_stripes.h"
#include "convert/stripe_pool.h"
#include "tests/support/libjbig_oracle.h"

namespace {

using namespace zovozezuv;

// Reads the input front to back; past its end it gives zeros.
class input_reader {
public:
    input_reader(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
    std::uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
    unsigned number(unsigned bytes) {
        unsigned v = 0;
        for (unsigned i = 0; i < bytes; ++i) v = v << 8 | byte();
        return v;
    }
    bool empty() const { return p_ >= end_; }

private:
    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

// A size near an edge that a coder gets wrong, or any size up to `most`.
unsigned long pick_size(input_reader& in, const std::vector<unsigned long>& edges, unsigned long most) {
    const unsigned v = in.number(2);
    if (v % 4 != 0) return edges[(v >> 2) % edges.size()];
    return 1 + (v >> 2) % most;
}

struct bitmap {
    unsigned long width;
    unsigned long height;
    std::vector<unsigned char> rows;
    std::size_t row_bytes() const { return (width + 7) / 8; }
    void set(unsigned long x, unsigned long y) {
        rows[y * row_bytes() + x / 8] |= static_cast<unsigned char>(0x80 >> (x % 8));
    }
};

// A small generator seeded from the input, for patterns larger than it.
struct mixer {
    std::uint64_t s;
    std::uint32_t next() {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::uint32_t>(s >> 33);
    }
};

void fill_raw(bitmap& b, input_reader& in) {
    std::vector<unsigned char> tile;
    while (!in.empty() && tile.size() < 4096) tile.push_back(in.byte());
    if (tile.empty()) return;
    for (std::size_t i = 0; i < b.rows.size(); ++i) b.rows[i] = tile[i % tile.size()];
}

// Runs of alternating colour with lengths from the input, the same runs
// shifted a little on each line, as strokes of text are.
void fill_runs(bitmap& b, input_reader& in, mixer& m) {
    std::vector<unsigned> runs;
    while (!in.empty() && runs.size() < 512) runs.push_back(1 + in.byte());
    if (runs.empty()) runs.push_back(1);
    const unsigned drift = in.byte() % 4;
    for (unsigned long y = 0; y < b.height; ++y) {
        unsigned long x = drift ? m.next() % (drift + 1) : 0;
        bool black = (y / 7) % 2 == 1;
        for (std::size_t i = y % runs.size(); x < b.width; i = (i + 1) % runs.size()) {
            for (unsigned long end = std::min(b.width, x + runs[i]); x < end; ++x)
                if (black) b.set(x, y);
            black = !black;
        }
    }
}

// An ordered dither of grey levels taken from the input, a halftone.
void fill_halftone(bitmap& b, input_reader& in) {
    static const unsigned bayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
    std::vector<unsigned> levels;
    while (!in.empty() && levels.size() < 256) levels.push_back(in.byte() % 17);
    if (levels.empty()) levels.push_back(8);
    for (unsigned long y = 0; y < b.height; ++y)
        for (unsigned long x = 0; x < b.width; ++x)
            if (bayer[y % 4][x % 4] < levels[(x / 16 + y / 16) % levels.size()]) b.set(x, y);
}

void fill_sparse(bitmap& b, input_reader& in, mixer& m) {
    const unsigned one_in = 2 + in.byte();
    for (unsigned long y = 0; y < b.height; ++y)
        for (unsigned long x = 0; x < b.width; ++x)
            if (m.next() % one_in == 0) b.set(x, y);
}

// Copies lines onto the lines below them, so that typical prediction
// sees runs of equal lines, some across a stripe boundary.
void repeat_lines(bitmap& b, input_reader& in) {
    const unsigned every = 1 + in.byte() % 8;
    const unsigned long from = in.number(2) % b.height;
    const unsigned long count = in.number(2) % 300;
    const std::size_t n = b.row_bytes();
    for (unsigned long y = 1; y < b.height; ++y) {
        const bool block = y > from && y <= from + count;
        if (block || y % every != 0)
            std::copy_n(b.rows.begin() + static_cast<std::ptrdiff_t>((y - 1) * n), n,
                        b.rows.begin() + static_cast<std::ptrdiff_t>(y * n));
    }
}

void set_padding(bitmap& b) {
    if (b.width % 8 == 0) return;
    const auto pad = static_cast<unsigned char>(0xFF >> (b.width % 8));
    for (unsigned long y = 0; y < b.height; ++y) b.rows[y * b.row_bytes() + b.row_bytes() - 1] |= pad;
}

[[noreturn]] void differs(const char* what, const bitmap& b, const std::vector<unsigned char>& expected,
                          const std::vector<unsigned char>& got) {
    std::size_t at = 0;
    while (at < expected.size() && at < got.size() && expected[at] == got[at]) ++at;
    std::fprintf(stderr, "fuzz_jbig: %s differ for a %lux%lu bitmap at byte %zu (%zu and %zu bytes)\n", what, b.width,
                 b.height, at, expected.size(), got.size());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<unsigned long> widths = {1,   2,   7,   8,   9,   15,  16,  17,  31,  32,  33,
                                                      63,  64,  65,  66,  127, 128, 129, 191, 192, 193, 255,
                                                      256, 257, 319, 320, 321, 511, 512, 513, 1000};
    static const std::vector<unsigned long> heights = {1, 2, 3, 4, 127, 128, 129, 130, 255, 256, 257, 383, 384, 385};
    static stripe_pool pool(4);

    input_reader in(data, size);
    bitmap b;
    b.width = pick_size(in, widths, 700);
    b.height = pick_size(in, heights, 400);
    b.rows.assign(b.row_bytes() * b.height, 0);
    const std::uint8_t mode = in.byte();
    mixer m{in.number(4) + 1};
    switch (mode % 5) {
        case 0: fill_raw(b, in); break;
        case 1: fill_runs(b, in, m); break;
        case 2: fill_halftone(b, in); break;
        case 3: fill_sparse(b, in, m); break;
        case 4:
            fill_runs(b, in, m);
            fill_sparse(b, in, m);
            break;
    }
    if (mode & 0x08) repeat_lines(b, in);
    if (mode & 0x10) set_padding(b);

    const bitmap_view view{b.rows.data(), b.width, b.height};
    std::vector<unsigned char> ours, parallel, theirs;
    std::string error;
    if (status coded = jbig_encode(view, ours); !coded) {
        std::fprintf(stderr, "fuzz_jbig: the coder refused a %lux%lu bitmap: %s\n", b.width, b.height,
                     coded.text.c_str());
        std::abort();
    }
    if (status coded = jbig_encode_parallel(view, pool, parallel); !coded) {
        std::fprintf(stderr, "fuzz_jbig: the stripe pool refused a bitmap: %s\n", coded.text.c_str());
        std::abort();
    }
    if (parallel != ours) differs("the coder's bytes alone and on the stripe pool", b, ours, parallel);
    // libjbig clears the padding bits in place: it comes last.
    if (!libjbig_encode(view, theirs, error)) {
        std::fprintf(stderr, "fuzz_jbig: libjbig refused a bitmap: %s\n", error.c_str());
        std::abort();
    }
    if (ours != theirs) differs("libjbig's and the coder's bytes", b, theirs, ours);
    return 0;
}
