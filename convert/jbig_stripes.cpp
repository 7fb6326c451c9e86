#include "convert/jbig_stripes.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "services/buffer.h"

namespace zovozezuv {
namespace {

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
    if (!try_resize(work, jbig_stripe_count(image))) return false;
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

// Codes the stripes of `run`: their data as it stands in the page's.
status code_run(const bitmap_view& page, stripe_run run, coded_run& result) {
    result.bytes.clear();
    return jbig_encode_stripes(page, run.first, run.count, result.bytes);
}

// Lays the page's header and the runs' stripes end to end into `out`.
bool join_runs(const bitmap_view& image, const std::vector<coded_run>& results, std::size_t runs,
               std::vector<unsigned char>& out) {
    std::size_t total = jbig_header_bytes;
    for (std::size_t i = 0; i < runs; ++i) total += results[i].bytes.size();
    if (!try_reserve(out, total) || !put_jbig_header(image, out)) return false;
    for (std::size_t i = 0; i < runs; ++i) out.insert(out.end(), results[i].bytes.begin(), results[i].bytes.end());
    return true;
}

// An image the coder refuses is coded on the calling thread, which then
// tells why.
bool codes_in_stripes(const bitmap_view& image, const stripe_pool* pool) {
    return pool && pool->size() > 1 && jbig_stripe_count(image) > 1 && jbig_codable(image).ok();
}

}  // namespace

status plan_stripe_runs(const bitmap_view& image, std::size_t max_tasks, std::vector<stripe_run>& runs) {
    runs.clear();
    const unsigned long stripes = jbig_stripe_count(image);
    if (stripes == 0 || image.rows == nullptr) return {};
    const std::size_t count = std::clamp<std::size_t>(max_tasks, 1, stripes);
    std::vector<std::uint64_t> work;
    const bool planned = count == 1 ? try_reserve(runs, 1) && (runs.push_back({0, stripes}), true)
                                    : stripe_work(image, work) && split_work(work, count, runs);
    if (planned) return {};
    runs.clear();
    return {fault::no_memory, "out of memory for the JBIG stripe plan"};
}

stripe_coding::~stripe_coding() { abandon(); }

status stripe_coding::start(const bitmap_view& image, stripe_pool* pool) {
    if (started_) return {fault::coding, "a page is being coded already"};
    image_ = image;
    pool_ = pool;
    in_stripes_ = codes_in_stripes(image, pool);
    if (in_stripes_) {
        if (status planned = plan_stripe_runs(image, pool->size() * runs_per_thread, runs_); !planned)
            return planned;
        if (results_.size() < runs_.size() && !try_resize(results_, runs_.size()))
            return {fault::no_memory, "out of memory for the JBIG stripe results"};
        pool->start(batch_, runs_.size(), *this);
    }
    started_ = true;
    return {};
}

void stripe_coding::operator()(std::size_t i) { results_[i].coded = code_run(image_, runs_[i], results_[i]); }

status stripe_coding::finish(std::vector<unsigned char>& out) {
    if (!started_) return {fault::coding, "no page is being coded"};
    started_ = false;
    if (!in_stripes_) return jbig_encode(image_, out);
    out.clear();
    if (!pool_->finish(batch_)) return {fault::coding, "a stripe coding task failed"};
    for (std::size_t i = 0; i < runs_.size(); ++i) {
        if (!results_[i].coded) return results_[i].coded;
    }
    if (!join_runs(image_, results_, runs_.size(), out)) {
        out = {};
        return {fault::no_memory, "out of memory for the JBIG stripes"};
    }
    return {};
}

void stripe_coding::abandon() {
    if (!started_) return;
    started_ = false;
    if (in_stripes_) pool_->finish(batch_);
}

status jbig_encode_parallel(const bitmap_view& image, stripe_pool& pool, std::vector<unsigned char>& out) {
    stripe_coding coding;
    status coded = coding.start(image, &pool);
    if (coded) coded = coding.finish(out);
    if (!coded) out = {};
    return coded;
}

}  // namespace zovozezuv
