#include "convert/jbig_stripes.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "services/buffer.h"

extern "C" {
#include <jbig.h>
}

namespace zovozezuv {
namespace {

// The bi-level image header (BIH) that starts the coded image.
constexpr std::size_t header_bytes = 20;
// Coded data writes a data byte 0xFF as 0xFF 0x00; 0xFF 0x03 (SDRST)
// closes a stripe. With the driver's options libjbig writes no other
// marker.
constexpr unsigned char marker_escape = 0xFF;
constexpr unsigned char marker_stuff = 0x00;
constexpr unsigned char marker_sdrst = 0x03;

unsigned long stripe_count(const bitmap_view& image) {
    return (image.height + jbig_stripe_rows - 1) / jbig_stripe_rows;
}

bool fits_header(const bitmap_view& image) {
    constexpr unsigned long field_max = std::numeric_limits<std::uint32_t>::max();
    return image.width <= field_max && image.height <= field_max;
}

void put_u32(std::vector<unsigned char>& out, unsigned long value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(value >> shift));
}

// The BIH libjbig writes for the whole page: lowest and highest layer 0,
// one plane, the page's size, 128 lines per stripe, an adaptive template
// pixel that never moves, data order 0 and typical prediction.
void put_header(const bitmap_view& image, std::vector<unsigned char>& out) {
    out.push_back(0);  // DL
    out.push_back(0);  // D
    out.push_back(1);  // P
    out.push_back(0);  // reserved
    put_u32(out, image.width);
    put_u32(out, image.height);
    put_u32(out, jbig_stripe_rows);
    out.push_back(0);  // MX
    out.push_back(0);  // MY
    out.push_back(0);  // order
    out.push_back(JBG_TPBON);
}

bool is_blank(const unsigned char* row, std::size_t bytes) {
    return std::all_of(row, row + bytes, [](unsigned char b) { return b == 0; });
}

// Coding work of each stripe in rough units of time. A row that repeats
// the row above (the first row of a stripe: a blank one) is passed over
// by typical prediction after one comparison; any other row is coded
// pixel by pixel, which on printed pages takes some 60 times longer.
bool stripe_work(const bitmap_view& image, std::vector<std::uint64_t>& work) {
    const std::size_t bytes = image.row_bytes();
    const std::uint64_t repeated_row = 1 + image.width / 64;
    const std::uint64_t coded_row = 1 + image.width;
    if (!try_resize(work, stripe_count(image))) return false;
    for (unsigned long y = 0; y < image.height; ++y) {
        const unsigned char* row = image.rows + y * bytes;
        const bool repeats =
            y % jbig_stripe_rows == 0 ? is_blank(row, bytes) : std::memcmp(row, row - bytes, bytes) == 0;
        work[y / jbig_stripe_rows] += repeats ? repeated_row : coded_row;
    }
    return true;
}

// Cuts `work` into `runs` consecutive pieces near the even shares of the
// total, each piece at least one stripe long.
bool split_work(const std::vector<std::uint64_t>& work, std::size_t runs, std::vector<stripe_run>& result) {
    const std::size_t stripes = work.size();
    std::vector<std::uint64_t> before;  // work of stripes [0, i)
    if (!try_resize(before, stripes + 1) || !try_reserve(result, runs)) return false;
    for (std::size_t i = 0; i < stripes; ++i) before[i + 1] = before[i] + work[i];
    const long double total = static_cast<long double>(before[stripes]);

    std::size_t first = 0;
    for (std::size_t k = 1; k < runs; ++k) {
        const long double share = total * k / runs;
        const std::size_t last_end = stripes - (runs - k);  // leaves a stripe for each later run
        std::size_t end = first + 1;
        while (end < last_end && before[end] < share) ++end;
        if (end > first + 1 && share - before[end - 1] < before[end] - share) --end;
        result.push_back({first, end - first});
        first = end;
    }
    result.push_back({first, stripes - first});
    return true;
}

// Offset just past the SDRST that closes the stripe data starting at
// `from`, or 0 when the stripe is malformed or unterminated.
std::size_t stripe_end(const std::vector<unsigned char>& data, std::size_t from) {
    const unsigned char* const start = data.data();
    const unsigned char* const end = start + data.size();
    const unsigned char* p = start + from;
    while (p < end) {
        p = static_cast<const unsigned char*>(std::memchr(p, marker_escape, static_cast<std::size_t>(end - p)));
        if (p == nullptr || p + 1 == end) return 0;
        if (p[1] == marker_sdrst) return static_cast<std::size_t>(p + 2 - start);
        if (p[1] != marker_stuff) return 0;
        p += 2;
    }
    return 0;
}

// Checks that data[from, end) is exactly `stripes` stripes.
bool holds_stripes(const std::vector<unsigned char>& data, std::size_t from, unsigned long stripes) {
    for (unsigned long i = 0; i < stripes; ++i) {
        from = stripe_end(data, from);
        if (from == 0) return false;
    }
    return from == data.size();
}

// Codes the stripes of `run` as an image of their own: from the page's
// rows, or from a copy of them at the same place in `copy_to`.
bool code_run(const bitmap_view& page, unsigned char* copy_to, stripe_run run, coded_run& result) {
    const unsigned long y0 = run.first * jbig_stripe_rows;
    const unsigned long y1 = std::min(page.height, (run.first + run.count) * jbig_stripe_rows);
    const std::size_t offset = y0 * page.row_bytes();
    bitmap_view rows{page.rows + offset, page.width, y1 - y0};
    if (copy_to) {
        std::memcpy(copy_to + offset, rows.rows, rows.height * rows.row_bytes());
        rows.rows = copy_to + offset;
    }
    if (!jbig_encode(rows, result.bytes, result.error)) return false;
    if (!holds_stripes(result.bytes, header_bytes, run.count)) {
        result.error = "libjbig's stripe data for stripes " + std::to_string(run.first) + " to " +
                       std::to_string(run.first + run.count - 1) + " is not laid out as expected";
        return false;
    }
    return true;
}

// Lays the page's header and the runs' stripes end to end into `out`.
bool join_runs(const bitmap_view& image, const std::vector<coded_run>& results, std::size_t runs,
               std::vector<unsigned char>& out) {
    std::size_t total = header_bytes;
    for (std::size_t i = 0; i < runs; ++i) total += results[i].bytes.size() - header_bytes;
    if (!try_reserve(out, total)) return false;
    put_header(image, out);
    for (std::size_t i = 0; i < runs; ++i) {
        const auto& bytes = results[i].bytes;
        out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(header_bytes), bytes.end());
    }
    return true;
}

bool codes_in_stripes(const bitmap_view& image, const stripe_pool* pool) {
    return pool && pool->size() > 1 && stripe_count(image) > 1 && image.width > 0 && image.rows != nullptr &&
           fits_header(image);
}

}  // namespace

bool plan_stripe_runs(const bitmap_view& image, std::size_t max_tasks, std::vector<stripe_run>& runs,
                      std::string& error) {
    runs.clear();
    const unsigned long stripes = stripe_count(image);
    if (stripes == 0 || image.rows == nullptr) return true;
    const std::size_t count = std::clamp<std::size_t>(max_tasks, 1, stripes);
    std::vector<std::uint64_t> work;
    const bool planned = count == 1 ? try_reserve(runs, 1) && (runs.push_back({0, stripes}), true)
                                    : stripe_work(image, work) && split_work(work, count, runs);
    if (!planned) {
        runs.clear();
        error = "out of memory for the JBIG stripe plan";
    }
    return planned;
}

stripe_coding::~stripe_coding() { abandon(); }

bool stripe_coding::start(const bitmap_view& image, unsigned char* copy_to, stripe_pool* pool, std::string& error) {
    if (started_) {
        error = "a page is being coded already";
        return false;
    }
    image_ = image;
    copy_to_ = copy_to;
    pool_ = pool;
    in_stripes_ = codes_in_stripes(image, pool);
    if (in_stripes_) {
        if (!plan_stripe_runs(image, pool->size() * runs_per_thread, runs_, error)) return false;
        if (results_.size() < runs_.size() && !try_resize(results_, runs_.size())) {
            error = "out of memory for the JBIG stripe results";
            return false;
        }
        pool->start(runs_.size(), *this);
    }
    started_ = true;
    return true;
}

void stripe_coding::operator()(std::size_t i) {
    results_[i].ok = code_run(image_, copy_to_, runs_[i], results_[i]);
}

bool stripe_coding::finish(std::vector<unsigned char>& out, std::string& error) {
    if (!started_) {
        error = "no page is being coded";
        return false;
    }
    started_ = false;
    if (!in_stripes_) return jbig_encode(image_, out, error);
    out.clear();
    if (!pool_->finish()) {
        error = "a stripe coding task failed";
        return false;
    }
    for (std::size_t i = 0; i < runs_.size(); ++i) {
        if (!results_[i].ok) {
            error = results_[i].error;
            return false;
        }
    }
    if (!join_runs(image_, results_, runs_.size(), out)) {
        out = {};
        error = "out of memory for the JBIG stripes";
        return false;
    }
    return true;
}

void stripe_coding::abandon() {
    if (!started_) return;
    started_ = false;
    if (in_stripes_) pool_->finish();
}

bool jbig_encode_parallel(const bitmap_view& image, stripe_pool& pool, std::vector<unsigned char>& out,
                          std::string& error) {
    stripe_coding coding;
    if (!coding.start(image, nullptr, &pool, error) || !coding.finish(out, error)) {
        out = {};
        return false;
    }
    return true;
}

}  // namespace zovozezuv
