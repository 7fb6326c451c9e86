// The stripe-parallel JBIG coder against the sequential one and against
// JBIG-KIT's pbmtojbg and jbgtopbm, and the pool that runs it.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <new>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "convert/jbig_codec.h"
#include "convert/jbig_stripes.h"
#include "convert/stripe_pool.h"
#include "tests/support/record_labels.h"
#include "tests/support/temp_dir.h"
#include "tests/support/status_text.h"

// Allocation failures on demand: while armed, every operator new of at
// least this many bytes fails, on whichever thread asks.
namespace {
// The maximum value means disarmed, since no real request is that large. The flag is atomic
// because pool threads read it inside operator new while a test stores to it. Relaxed order is
// enough, as no other data is published through it.
std::atomic<std::size_t> fail_allocations_from{std::numeric_limits<std::size_t>::max()};
}  // namespace

// Replaces the global operator new for the whole test program, so the limit also reaches
// allocations made inside the coder and the pool. A request of 0 bytes becomes 1, because
// malloc(0) may return null while operator new must return a real pointer or throw.
void* operator new(std::size_t size) {
    if (size >= fail_allocations_from.load(std::memory_order_relaxed)) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// Out of line, so that the compiler doesn't pair a `new` it sees with
// this free().
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }
// The other forms come from the same heap, so that every delete matches.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    // The nothrow form reports a forced failure as null, because an exception leaving a noexcept
    // function would end the program.
    if (size >= fail_allocations_from.load(std::memory_order_relaxed)) return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}
// Array forms go through the scalar ones, so the size limit is tested in one place for each kind
// of failure and covers arrays too.
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
__attribute__((noinline)) void operator delete[](void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace zovozezuv {
namespace {

using bytes = std::vector<unsigned char>;
using test::kept_text;

// ---- pages ---------------------------------------------------------------

enum class content { blank, text, noise, repeats, ff_runs };

const char* name_of(content c) {
    switch (c) {
        case content::blank: return "blank";
        case content::text: return "text";
        case content::noise: return "noise";
        case content::repeats: return "repeats";
        case content::ff_runs: return "ff_runs";
    }
    // Reached only by a value outside the enum. With no default label, compilers that check
    // switches over enums can point out an enumerator added without a name.
    return "?";
}

// A one-bit image in P4 layout: rows are packed without gaps, (width + 7) / 8 bytes each, with the
// leftmost pixel in the top bit and 1 for black. Width 998 takes 125 bytes per row, the last of
// which holds 6 pixels and 2 padding bits.
struct page {
    unsigned long width = 0;
    unsigned long height = 0;
    bytes rows;
    // The view is built on the address of the storage in `rows`, so the page has to outlive it,
    // and resizing `rows` leaves an earlier view pointing at freed memory.
    bitmap_view view() const { return {rows.data(), width, height}; }
};

// Zeroes the unused low bits in the last byte of each row. Noise and solid rows fill whole bytes,
// and comparing a page with its decoded copy byte by byte works only if those bits have one agreed
// value.
void clear_padding(page& p) {
    const std::size_t row_bytes = (p.width + 7) / 8;
    if (p.width % 8 == 0) return;
    // For width 998, 998 % 8 is 6, so 0xFF is shifted by 2 and the cast cuts 0x3FC to 0xFC, which
    // keeps the top 6 bits. Width 1 gives 0x80.
    const auto keep = static_cast<unsigned char>(0xFF << (8 - p.width % 8));
    for (unsigned long y = 0; y < p.height; ++y) p.rows[y * row_bytes + row_bytes - 1] &= keep;
}

void set_pixel(page& p, unsigned long x, unsigned long y) {
    // Pixel x = 10 is in byte 1 of its row, under the mask 0x80 >> 2 = 0x20. The OR leaves earlier
    // marks in place, so strokes may overlap.
    p.rows[y * ((p.width + 7) / 8) + x / 8] |= static_cast<unsigned char>(0x80 >> (x % 8));
}

// Lines of glyph-like marks: each glyph cell holds a few strokes and
// boxes; text lines run across stripe boundaries.
void draw_text(page& p, std::mt19937& rng) {
    // A line needs 30 + 36 rows and a cell 40 + 28 + 40 columns, so a text page lower than 66 rows
    // or narrower than 108 pixels comes out blank. Lines start at rows 30, 80, 130 and so on; the
    // one at 230 covers rows 230 to 265 and so crosses the stripe boundary at 256.
    constexpr unsigned long cell_w = 28, cell_h = 36, line_pitch = 50, margin = 40;
    for (unsigned long top = 30; top + cell_h <= p.height; top += line_pitch) {
        for (unsigned long left = margin; left + cell_w + margin <= p.width; left += cell_w) {
            if (rng() % 6 == 0) continue;  // a space
            for (int stroke = 0; stroke < 3; ++stroke) {
                const unsigned long x0 = left + rng() % (cell_w - 6), y0 = top + rng() % (cell_h - 6);
                const unsigned long w = 2 + rng() % std::min<unsigned long>(cell_w - (x0 - left), 14);
                // A stroke can pass the cell's bottom by one row: with y0 at top + 29 the
                // remainder is taken modulo 7, so h reaches 8 and the stroke ends at top + 36. On
                // a page of 66 rows that is row 66, one past the last, which is why the loop below
                // also tests the page height.
                const unsigned long h = 2 + rng() % std::min<unsigned long>(cell_h - (y0 - top), 24);
                for (unsigned long y = y0; y < y0 + h && y < p.height; ++y)
                    for (unsigned long x = x0; x < x0 + w && x < p.width; ++x) set_pixel(p, x, y);
            }
        }
    }
}

// Builds the page for one kind of content. The same arguments give the same bytes on each run, so
// a failure can be repeated from the trace alone. Padding is cleared once at the end, whichever
// case filled the rows.
page make_page(content c, unsigned long width, unsigned long height, unsigned seed = 1) {
    page p{width, height, bytes((width + 7) / 8 * height, 0)};
    const std::size_t row_bytes = (width + 7) / 8;
    // Mixing the size into the seed gives pages of different sizes different ink. The standard
    // fixes the output sequence of mt19937, so the page doesn't depend on the library in use.
    std::mt19937 rng(seed + static_cast<unsigned>(width * 7919 + height));
    switch (c) {
        case content::blank: break;
        case content::text: draw_text(p, rng); break;
        case content::noise:
            for (auto& b : p.rows) b = static_cast<unsigned char>(rng());
            break;
        case content::repeats:
            // Blocks of 8 equal rows, offset so that the first rows of each
            // stripe repeat the rows above it.
            for (unsigned long y = 0; y < height; ++y) {
                unsigned char* row = p.rows.data() + y * row_bytes;
                // New rows come at 0, 4, 12, 20 and so on. Row 124 is therefore repeated up to row
                // 131, across the stripe boundary at 128. Row 0 needs its own test, since it has
                // no row above to copy.
                if (y % 8 == 4 || y == 0) {
                    // The AND of two random values leaves each bit set with a chance of one in
                    // four, so these rows are sparser than noise.
                    for (std::size_t i = 0; i < row_bytes; ++i) row[i] = static_cast<unsigned char>(rng() & rng());
                } else {
                    std::memcpy(row, row - row_bytes, row_bytes);
                }
            }
            break;
        case content::ff_runs:
            // Solid black rows and runs of 0xFF between marker-like bytes.
            for (unsigned long y = 0; y < height; ++y) {
                unsigned char* row = p.rows.data() + y * row_bytes;
                // Rows 0 to 2 are solid, rows 3 to 11 carry the pattern, and the cycle starts
                // again at row 12. Adding y to the index moves the pattern one byte to the left
                // per row, so neighbouring patterned rows differ.
                const bool solid = (y / 3) % 4 == 0;
                for (std::size_t i = 0; i < row_bytes; ++i) {
                    const unsigned char pattern[] = {0xFF, 0xFF, 0xFF, 0x03, 0xFF, 0x00, 0xFF, 0x02};
                    row[i] = solid ? 0xFF : pattern[(i + y) % sizeof pattern];
                }
            }
            break;
    }
    clear_padding(p);
    return p;
}

// ---- comparing bytes -----------------------------------------------------

std::string hex_around(const bytes& b, std::size_t at) {
    std::ostringstream s;
    // Positions are unsigned, so at - 8 would wrap to a huge number near the start. The window
    // runs from 8 bytes before `at` to 7 after it, cut to the buffer; when `at` is the buffer's
    // end, no byte gets brackets.
    const std::size_t from = at < 8 ? 0 : at - 8;
    for (std::size_t i = from; i < std::min(b.size(), at + 8); ++i) {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%02x ", b[i]);
        s << (i == at ? "[" : "") << buf << (i == at ? "] " : "");
    }
    return s.str();
}

// Empty when equal, else where and how they differ.
std::string difference(const bytes& got, const bytes& want) {
    if (got == want) return {};
    // The search stops at the shorter length, so neither buffer is read past its end. When one is
    // a prefix of the other, say 5 bytes against 8, the reported position is 5 and the sizes tell
    // the rest.
    const auto at = static_cast<std::size_t>(
        std::mismatch(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(std::min(got.size(), want.size())),
                      want.begin())
            .first -
        got.begin());
    std::ostringstream s;
    s << "sizes " << got.size() << " and " << want.size() << ", first difference at " << at << "\n  got:  "
      << hex_around(got, at) << "\n  want: " << hex_around(want, at);
    return s.str();
}

// ---- JBIG-KIT's tools ----------------------------------------------------

bool write_file(const std::filesystem::path& path, const std::string& head, const bytes& body) {
    std::ofstream f(path, std::ios::binary);
    f << head;
    f.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
    return static_cast<bool>(f);
}

bytes read_file(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string pbm_head(const page& p) {
    return "P4\n" + std::to_string(p.width) + " " + std::to_string(p.height) + "\n";
}

// The size and rows of a P4 file; a page of size 0 when it isn't one.
page read_pbm(const bytes& file) {
    // Only the first 64 bytes are parsed as text, enough for the magic and two numbers, so the
    // pixel data isn't copied into the string stream as a whole.
    std::string head(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(file.size(), 64)));
    std::istringstream s(head);
    std::string magic;
    page p;
    if (!(s >> magic >> p.width >> p.height) || magic != "P4") return {};
    const auto data_from = static_cast<std::size_t>(s.tellg()) + 1;  // one whitespace byte ends the header
    if (data_from > file.size()) return {};
    // Everything after the header is taken as rows, without checking the amount against width and
    // height. The caller's comparison with the original rows shows any missing or extra bytes.
    p.rows.assign(file.begin() + static_cast<std::ptrdiff_t>(data_from), file.end());
    return p;
}

bool run_command(const std::string& command) { return std::system(command.c_str()) == 0; }

bytes pbmtojbg(const page& p) {
    const std::string coded = test::reference_jbig(pbm_head(p) + std::string(p.rows.begin(), p.rows.end()),
                                                   static_cast<std::uint32_t>(p.width),
                                                   static_cast<std::uint32_t>(p.height));
    return bytes(coded.begin(), coded.end());
}

// ---- the pools the tests share -------------------------------------------

const std::size_t pool_sizes[] = {1, 2, 3, 16};

// The pools are made on the first call and kept until the program ends, so tests reuse the same
// threads and also show that a pool survives earlier batches. The array must stay in the order of
// `pool_sizes`, as the index found in one is used in the other; a size not listed there gets the
// pool of 1.
stripe_pool& shared_pool(std::size_t size) {
    static stripe_pool pools[] = {stripe_pool(1), stripe_pool(2), stripe_pool(3), stripe_pool(16)};
    for (std::size_t i = 0; i < std::size(pool_sizes); ++i)
        if (pool_sizes[i] == size) return pools[i];
    return pools[0];
}

// The reference result for the parallel coder. It uses EXPECT because gtest's ASSERT macros need a
// function returning void; after a failure the test goes on with whatever is in `out`.
bytes sequential(const page& p) {
    bytes out;
    std::string error;
    EXPECT_TRUE(kept_text(jbig_encode(p.view(), out), error)) << error;
    return out;
}

// Codes `p` with every pool size and checks each result against `want`.
void expect_parallel_matches(const page& p, const bytes& want) {
    // A failed ASSERT in here leaves this helper only, and the calling test carries on with its
    // next page. Each pool size gets a fresh `out`, so no bytes carry over from the one before.
    for (const std::size_t threads : pool_sizes) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        bytes out;
        std::string error;
        ASSERT_TRUE(kept_text(jbig_encode_parallel(p.view(), shared_pool(threads), out), error)) << error;
        EXPECT_EQ(difference(out, want), "");
    }
}

// ---- the coder -----------------------------------------------------------

// A pool of N codes N stripes at once: a batch of N calls that each wait
// until all N have begun ends only when N threads run them side by side.
TEST(JbigStripes, PoolOfNRunsNCallsAtOnce) {
    for (const std::size_t threads : pool_sizes) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        std::mutex mutex;
        std::condition_variable arrived_cv;
        std::size_t arrived = 0;
        std::set<std::thread::id> ids;
        bool met = true;
        // The wait releases the mutex, which lets the other calls enter and count themselves. Were
        // there fewer threads than calls, the early ones would time out after 10 seconds and clear
        // `met`, so the test fails instead of hanging. `ids`, `arrived` and `met` are changed only
        // under the lock.
        auto task = [&](std::size_t) {
            std::unique_lock lock(mutex);
            ids.insert(std::this_thread::get_id());
            ++arrived;
            arrived_cv.notify_all();
            if (!arrived_cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived >= threads; })) met = false;
        };
        ASSERT_TRUE(shared_pool(threads).run(threads, task));
        EXPECT_TRUE(met) << "the calls did not all run at once";
        EXPECT_EQ(ids.size(), threads);
    }
}

// Every stripe count from 1 to 3 and its boundaries, every width class,
// every kind of content, against libjbig and against pbmtojbg.
TEST(JbigStripes, SmallPagesMatchSequentialAndPbmtojbg) {
    // Width 1 uses a single bit per row, 8 has no padding, and 998 and 4958 both leave 2 padding
    // bits. With stripes of 128 rows, heights 1, 127 and 128 make one stripe, 129 and 256 make
    // two, and 300 makes three, the last of 44 rows.
    for (const unsigned long width : {1ul, 8ul, 998ul, 4958ul}) {
        for (const unsigned long height : {1ul, 127ul, 128ul, 129ul, 256ul, 300ul}) {
            for (const content c : {content::blank, content::text, content::noise, content::repeats,
                                    content::ff_runs}) {
                SCOPED_TRACE(std::string(name_of(c)) + " " + std::to_string(width) + "x" + std::to_string(height));
                const page p = make_page(c, width, height);
                const bytes want = sequential(p);
                // The tool is held against the sequential result first. If this passes and the
                // parallel check fails, the fault lies in splitting or joining the stripes, not in
                // the shared expectation.
                EXPECT_EQ(difference(pbmtojbg(p), want), "");
                expect_parallel_matches(p, want);
            }
        }
    }
}

// A4 at 600 dpi: 55 stripes, the last one a single row.
TEST(JbigStripes, FullPagesMatchSequentialAndPbmtojbg) {
    struct full_case {
        content kind;
        unsigned long width;
    };
    // With stripes of 128 rows, 7017 rows make 54 full stripes and a last one of 105 rows. Each
    // kind of content appears once, at one width, to keep the number of large pages small.
    const full_case cases[] = {
        {content::text, 4958}, {content::noise, 4958}, {content::repeats, 998}, {content::ff_runs, 8},
        {content::blank, 1},
    };
    for (const auto& fc : cases) {
        SCOPED_TRACE(std::string(name_of(fc.kind)) + " " + std::to_string(fc.width) + "x7017");
        const page p = make_page(fc.kind, fc.width, 7017);
        const bytes want = sequential(p);
        EXPECT_EQ(difference(pbmtojbg(p), want), "");
        expect_parallel_matches(p, want);
    }
}

// Ink in a few stripes only, the rest blank: the plan gives the blank
// stripes to few tasks, and ink runs across stripe boundaries.
TEST(JbigStripes, PagesWithInkInFewStripesMatch) {
    page p = make_page(content::blank, 998, 2000);
    const page ink = make_page(content::noise, 998, 2000, 7);
    const std::size_t row_bytes = p.view().row_bytes();
    // Each start inks 5 rows. Rows 126 to 130 cross the boundary at 128, rows 1000 to 1004 stay
    // inside stripe 7, and rows 1919 to 1923 cross the one at 1920, so 5 of the 16 stripes hold
    // ink.
    for (const unsigned long y0 : {126ul, 1000ul, 1919ul}) {
        std::copy_n(ink.rows.begin() + static_cast<std::ptrdiff_t>(y0 * row_bytes), 5 * row_bytes,
                    p.rows.begin() + static_cast<std::ptrdiff_t>(y0 * row_bytes));
    }
    expect_parallel_matches(p, sequential(p));
}

TEST(JbigStripes, DecodesBackWithJbgtopbm) {
    test::temp_dir dir("zz-stripes");
    ASSERT_FALSE(dir.path.empty());
    const page p = make_page(content::text, 998, 1000);
    bytes coded;
    std::string error;
    ASSERT_TRUE(kept_text(jbig_encode_parallel(p.view(), shared_pool(3), coded), error)) << error;
    const auto jbg = dir.path / "text.jbg", pbm = dir.path / "text.pbm";
    // The file is closed when write_file returns, so the tool started next sees all of it. The
    // quotes in the command keep a path with spaces as one argument.
    ASSERT_TRUE(write_file(jbg, "", coded));
    ASSERT_TRUE(run_command("jbgtopbm '" + jbg.string() + "' '" + pbm.string() + "'"));
    const page decoded = read_pbm(read_file(pbm));
    EXPECT_EQ(decoded.width, p.width);
    EXPECT_EQ(decoded.height, p.height);
    EXPECT_EQ(difference(decoded.rows, p.rows), "");
}

TEST(JbigStripes, EmptyImagesFailLikeTheSequentialCoder) {
    const unsigned char row[1] = {0};
    // Zero width, zero height and null rows, one at a time. `out` starts with three bytes, so the
    // last check shows that a failed call empties the result and doesn't just leave it alone.
    for (const bitmap_view image : {bitmap_view{row, 0, 300}, bitmap_view{row, 8, 0}, bitmap_view{nullptr, 8, 300}}) {
        bytes out{1, 2, 3};
        std::string error;
        EXPECT_FALSE(kept_text(jbig_encode_parallel(image, shared_pool(3), out), error));
        EXPECT_FALSE(error.empty());
        EXPECT_TRUE(out.empty());
    }
}

TEST(JbigStripes, OutOfMemoryInAWorkerIsReportedAndThePoolGoesOn) {
    // 8 stripes of noise in two runs of 4: the coded data of each run
    // outgrows 64 KiB, the other allocations stay below.
    const page p = make_page(content::noise, 998, 1024);
    stripe_pool& pool = shared_pool(2);
    bytes out{1, 2, 3};
    std::string error;
    // The limit holds for all threads, so what the test itself needs is made first: the page alone
    // takes 125 * 1024 = 128000 bytes and could not be allocated from here on. It is lifted before
    // any check runs, because building failure messages allocates too.
    fail_allocations_from = 64 * 1024;
    const bool ok = kept_text(jbig_encode_parallel(p.view(), pool, out), error);
    fail_allocations_from = std::numeric_limits<std::size_t>::max();
    EXPECT_FALSE(ok);
    EXPECT_EQ(error.rfind("out of memory", 0), 0u) << error;
    EXPECT_TRUE(out.empty());

    ASSERT_TRUE(kept_text(jbig_encode_parallel(p.view(), pool, out), error)) << error;
    EXPECT_EQ(difference(out, sequential(p)), "");
}

// ---- the plan ------------------------------------------------------------

void expect_runs_cover(const std::vector<stripe_run>& runs, unsigned long stripes) {
    // `next` is the stripe the following run must start with. Runs {0, 3} and {3, 3} carry it from
    // 0 to 3 to 6; a gap, an overlap or a wrong order shows at the run where it happens, and the
    // last check catches stripes left over at the end.
    unsigned long next = 0;
    for (const auto& run : runs) {
        EXPECT_EQ(run.first, next);
        EXPECT_GE(run.count, 1u);
        next = run.first + run.count;
    }
    EXPECT_EQ(next, stripes);
}

TEST(JbigStripes, PlanUsesAtMostOneRunPerTaskAndPerStripe) {
    struct plan_case {
        unsigned long height;
        std::size_t tasks;
        std::size_t runs;
    };
    // The expected number of runs is the smaller of tasks and stripes, with 0 tasks treated as 1.
    // For 640 rows, which are 5 stripes, 3 tasks give 3 runs and 16 tasks give 5.
    const plan_case cases[] = {
        {1, 4, 1}, {128, 4, 1}, {129, 4, 2}, {129, 1, 1}, {640, 3, 3}, {640, 5, 5}, {640, 16, 5}, {7017, 15, 15},
        {7017, 0, 1},
    };
    for (const auto& pc : cases) {
        SCOPED_TRACE(std::to_string(pc.height) + " rows, " + std::to_string(pc.tasks) + " tasks");
        const page p = make_page(content::text, 200, pc.height);
        std::vector<stripe_run> runs;
        std::string error;
        ASSERT_TRUE(kept_text(plan_stripe_runs(p.view(), pc.tasks, runs), error)) << error;
        EXPECT_EQ(runs.size(), pc.runs);
        expect_runs_cover(runs, (pc.height + 127) / 128);
    }
}

TEST(JbigStripes, PlanSharesEvenWorkEvenly) {
    const page p = make_page(content::noise, 400, 128 * 12);
    std::vector<stripe_run> runs;
    std::string error;
    ASSERT_TRUE(kept_text(plan_stripe_runs(p.view(), 4, runs), error)) << error;
    // Twelve stripes of random bytes should weigh about the same, so four tasks get exactly three
    // each, in page order.
    EXPECT_EQ(runs, (std::vector<stripe_run>{{0, 3}, {3, 3}, {6, 3}, {9, 3}}));
}

TEST(JbigStripes, PlanGivesBlankStripesToFewerTasks) {
    // Ink in the last 4 of 16 stripes only.
    page p = make_page(content::blank, 400, 128 * 16);
    const page ink = make_page(content::noise, 400, 128 * 16);
    const std::size_t ink_from = 128 * 12 * p.view().row_bytes();
    std::copy(ink.rows.begin() + static_cast<std::ptrdiff_t>(ink_from), ink.rows.end(),
              p.rows.begin() + static_cast<std::ptrdiff_t>(ink_from));
    std::vector<stripe_run> runs;
    std::string error;
    ASSERT_TRUE(kept_text(plan_stripe_runs(p.view(), 4, runs), error)) << error;
    // Fatal on purpose: front() and back() below are undefined on an empty vector.
    ASSERT_EQ(runs.size(), 4u);
    expect_runs_cover(runs, 16);
    // The first run must take all 12 blank stripes, which leaves at most 4 inked ones for the
    // other three runs. Both 12, 1, 2, 1 and 13, 1, 1, 1 pass; an even split of 4, 4, 4, 4 does
    // not.
    EXPECT_GE(runs.front().count, 12u);
    EXPECT_EQ(runs.back().count, 1u);
}

// ---- the pool ------------------------------------------------------------

static_assert(!std::is_copy_constructible_v<stripe_pool> && !std::is_copy_assignable_v<stripe_pool>);
static_assert(std::is_nothrow_move_constructible_v<stripe_pool> && std::is_nothrow_move_assignable_v<stripe_pool>);

// Runs `count` tasks that note which thread ran them.
void expect_runs_each_task_once(stripe_pool& pool, std::size_t count) {
    // Tasks write without a lock, since each index has its own element and run() returns after
    // they are done. That holds for vector<int> but not for vector<bool>, whose elements share
    // bytes. A task skipped or run twice leaves 0 or 2 here and lowers the count of ones.
    std::vector<int> calls(count, 0);
    std::vector<std::thread::id> ran_on(count);
    auto task = [&](std::size_t i) {
        ++calls[i];
        ran_on[i] = std::this_thread::get_id();
    };
    EXPECT_TRUE(pool.run(count, task));
    EXPECT_EQ(std::count(calls.begin(), calls.end(), 1), static_cast<std::ptrdiff_t>(count));
    const std::set<std::thread::id> threads(ran_on.begin(), ran_on.end());
    EXPECT_LE(threads.size(), pool.size());
}

TEST(StripePool, RunsEveryTaskOnceAndWaitsForAll) {
    for (const std::size_t threads : pool_sizes) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        stripe_pool& pool = shared_pool(threads);
        // The counts lie below, at and above the pool sizes. With 0 tasks run() must still return
        // true, without calling the task.
        for (const std::size_t count : {0ul, 1ul, 2ul, 3ul, 16ul, 100ul}) {
            SCOPED_TRACE("tasks " + std::to_string(count));
            expect_runs_each_task_once(pool, count);
        }
    }
}

TEST(StripePool, UsesItsThreadsSideBySide) {
    // Each task waits until all three have started: only three threads
    // running at once see all three.
    stripe_pool& pool = shared_pool(3);
    std::atomic<int> started{0};
    std::vector<int> saw_all(3, 0);
    auto task = [&](std::size_t i) {
        ++started;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (started.load() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        // On a single thread the first call would give up after seeing 1 and the second after
        // seeing 2, giving {0, 0, 1}. The deadline makes such a pool fail the test rather than
        // spin forever.
        saw_all[i] = started.load() == 3;
    };
    EXPECT_TRUE(pool.run(3, task));
    EXPECT_EQ(saw_all, (std::vector<int>{1, 1, 1}));
}

TEST(StripePool, ATaskThatThrowsFailsTheBatchAfterTheOthersRan) {
    stripe_pool& pool = shared_pool(3);
    std::vector<int> ran(10, 0);
    auto task = [&](std::size_t i) {
        // Marked before the throw, so task 4 counts among the ten. The exception must not leave
        // run(), which reports it by returning false, and the shared pool has to work again right
        // after.
        ran[i] = 1;
        if (i == 4) throw std::runtime_error("task 4");
    };
    EXPECT_FALSE(pool.run(ran.size(), task));
    EXPECT_EQ(std::count(ran.begin(), ran.end(), 1), 10);
    expect_runs_each_task_once(pool, 10);
}

TEST(StripePool, MovesItsThreadsAndLeavesAWorkingPoolBehind) {
    stripe_pool first(4);
    ASSERT_EQ(first.size(), 4u);
    stripe_pool second(std::move(first));
    EXPECT_EQ(second.size(), 4u);
    EXPECT_EQ(first.size(), 1u);  // NOLINT(bugprone-use-after-move): a moved-from pool still runs tasks
    expect_runs_each_task_once(first, 5);
    expect_runs_each_task_once(second, 20);

    stripe_pool third(2);
    // Here the target already has two threads of its own, unlike the move construction above. Its
    // size must become 4, and the batch after it shows that the threads taken over still run
    // tasks.
    third = std::move(second);
    EXPECT_EQ(third.size(), 4u);
    expect_runs_each_task_once(third, 20);
}

// What coreutils' nproc says for this thread's mask (it would also
// follow OpenMP's variables, so they are unset for it).
std::size_t nproc_says() {
    // The child process inherits the affinity mask of the thread that calls popen, so nproc
    // answers for the mask the test has just set. A return of 0 stands for failure, and nproc
    // itself prints at least 1.
    std::FILE* p = popen("env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc", "r");
    if (!p) return 0;
    std::size_t n = 0;
    if (std::fscanf(p, "%zu", &n) != 1) n = 0;
    pclose(p);
    return n;
}

TEST(StripePool, UsableCoresFollowsTheAffinityMask) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(usable_cores(), nproc_says());
    // Masks of the first 1, 2 and 3 CPUs this thread may use.
    std::vector<int> allowed;
    // The allowed CPUs need not start at 0 or be adjacent. If they are 2, 3, 6 and 7, the mask for
    // k = 3 holds 2, 3 and 6; asking for a CPU outside the list could make sched_setaffinity fail.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &all)) allowed.push_back(cpu);
    for (std::size_t k = 1; k <= 3 && k <= allowed.size(); ++k) {
        SCOPED_TRACE(testing::Message() << k << " CPUs");
        cpu_set_t some;
        CPU_ZERO(&some);
        for (std::size_t i = 0; i < k; ++i) CPU_SET(allowed[i], &some);
        ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
        // Both readings are taken under the narrow mask, and the full one is put back before they
        // are checked. Threads started later inherit their creator's mask, so a narrow one left
        // behind would slow or skew the tests that follow.
        const std::size_t cores = usable_cores();
        const std::size_t nproc = nproc_says();
        ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
        EXPECT_EQ(cores, k);
        EXPECT_EQ(nproc, k);
    }
}

// Jobs on threads of their own share the process's pool: pages coded at
// once from four threads, some started and collected later (as the
// printer app codes while it renders), each give the sequential coder's
// bytes, and every task of every batch runs once.
TEST(JbigStripes, JobsOnSeveralThreadsShareOnePool) {
    stripe_pool pool(4);
    const page pages[] = {make_page(content::text, 1000, 1400), make_page(content::noise, 640, 1024),
                          make_page(content::repeats, 2000, 900), make_page(content::ff_runs, 333, 700)};
    bytes expected[std::size(pages)];
    for (std::size_t i = 0; i < std::size(pages); ++i) expected[i] = sequential(pages[i]);
    std::atomic<int> mismatches{0};
    std::vector<std::thread> jobs;
    for (std::size_t j = 0; j < std::size(pages); ++j) {
        jobs.emplace_back([&, j] {
            for (int round = 0; round < 12; ++round) {
                // Job j starts at page j and moves on by one each round: job 1 codes pages 1, 2,
                // 3, 0 and so on, three times each in 12 rounds. Even rounds use the one-call form
                // and odd ones start and finish, so across the jobs each page is coded both ways.
                const page& p = pages[(j + static_cast<std::size_t>(round)) % std::size(pages)];
                const bytes& want = expected[(j + static_cast<std::size_t>(round)) % std::size(pages)];
                bytes out;
                std::string error;
                if (round % 2 == 0) {
                    if (!kept_text(jbig_encode_parallel(p.view(), pool, out), error) || out != want) ++mismatches;
                } else {
                    // The page must stay alive from start() to finish(); it does, since `pages`
                    // outlives the joined threads. The short sleep leaves time for other jobs to
                    // put batches into the same pool in between.
                    stripe_coding coding;
                    if (!kept_text(coding.start(p.view(), &pool), error)) {
                        ++mismatches;
                        continue;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    if (!kept_text(coding.finish(out), error) || out != want) ++mismatches;
                }
            }
        });
    }
    for (std::thread& t : jobs) t.join();
    EXPECT_EQ(mismatches.load(), 0);

    struct count_task {
        std::vector<std::atomic<int>>* slots;
        void operator()(std::size_t i) { ++(*slots)[i]; }
    };
    // Four threads times 10 batches times 50 tasks, one slot each. Thread 2, batch 3, task 7 lands
    // in slot 1000 + 150 + 7 = 1157, so no two tasks share a slot.
    std::vector<std::atomic<int>> slots(4 * 500);
    std::vector<std::thread> batches;
    for (std::size_t t = 0; t < 4; ++t) {
        batches.emplace_back([&, t] {
            for (std::size_t b = 0; b < 10; ++b) {
                std::vector<std::atomic<int>> mine(50);
                count_task task{&mine};
                // Leaving early keeps the slots of this and the later batches at 0, and the final
                // loop then fails on the first of them.
                if (!pool.run(mine.size(), task)) return;
                for (std::size_t i = 0; i < mine.size(); ++i) slots[t * 500 + b * 50 + i] += mine[i].load();
            }
        });
    }
    for (std::thread& t : batches) t.join();
    for (std::size_t i = 0; i < slots.size(); ++i) ASSERT_EQ(slots[i].load(), 1) << "task " << i;
}

}  // namespace
}  // namespace zovozezuv
