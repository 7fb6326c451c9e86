// The JBIG1 coder of jbig_codec.h with the stripes of a page coded side
// by side on a stripe_pool.
//
// With the driver's options (SDRST after every stripe) each 128-line
// stripe is coded as if it stood at the top of an image of its own: the
// coder and its probabilities start afresh, the rows above count as
// white for the template, and typical prediction compares the stripe's
// first row with a white row. So a task codes a run of consecutive
// stripes straight from the page's rows, and the page's header with the
// runs' stripe data laid end to end are the bytes jbig_encode writes for
// the whole page.
//
// Jobs share the process's stripe_pool and call jbig_encode_parallel per
// page.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "convert/jbig_codec.h"
#include "convert/stripe_pool.h"

namespace zovozezuv {

// A page is cut into up to this many runs per pool thread; threads claim
// runs as they free up, so a run that codes slower than estimated holds
// no thread idle for long.
inline constexpr std::size_t runs_per_thread = 4;

// The stripes [first, first + count) of a page, coded by one task.
struct stripe_run {
    unsigned long first = 0;
    unsigned long count = 0;
    bool operator==(const stripe_run&) const = default;
};

// Splits the stripes of `image` into at most `max_tasks` runs of
// consecutive stripes, never more runs than stripes, each about the same
// coding work: rows that repeat the row above cost little, other rows
// cost their width. Fails when out of memory.
status plan_stripe_runs(const bitmap_view& image, std::size_t max_tasks, std::vector<stripe_run>& runs);

// What the coder wrote for one run, and how it went.
struct coded_run {
    std::vector<unsigned char> bytes;  // the run's stripes
    status coded;
};

// One page coded on a stripe pool in two steps, so that the calling
// thread can do other work while the workers code: start() plans the
// runs and hands them to the pool's workers; finish() works on what is
// left, waits for every task and writes to `out` the bytes jbig_encode
// writes for the page. A page of one stripe, a pool of size 1 or no pool
// at all: finish() codes it with jbig_encode on the calling thread.
//
// The coder only reads the page's rows, so others may read them
// meanwhile; they must stay as they are until finish().
//
// A job keeps one, so that the plan and the runs' bytes keep their memory
// from page to page. The destructor waits for a started page's tasks.
class stripe_coding {
public:
    stripe_coding() = default;
    ~stripe_coding();
    stripe_coding(const stripe_coding&) = delete;
    stripe_coding& operator=(const stripe_coding&) = delete;

    // Fails when the page can't be planned; nothing runs then. `image`'s
    // rows and `pool` must last until finish().
    status start(const bitmap_view& image, stripe_pool* pool);
    // Fails when the page can't be coded.
    status finish(std::vector<unsigned char>& out);
    // Waits for the tasks of a started page and drops what they coded.
    void abandon();
    bool started() const { return started_; }

    // One task: codes run `i`.
    void operator()(std::size_t i);

private:
    bitmap_view image_;
    stripe_pool* pool_ = nullptr;
    stripe_pool::batch batch_;
    bool started_ = false;
    bool in_stripes_ = false;
    std::vector<stripe_run> runs_;
    std::vector<coded_run> results_;  // [0, runs_.size()) are this page's
};

// Writes to `out` the bytes jbig_encode writes for `image`, with the
// stripes coded on the threads of `pool` (the calling thread among
// them). A page of one stripe, or a pool of size 1, is coded by
// jbig_encode on the calling thread. Fails when the image can't be
// coded; every task has finished by then.
status jbig_encode_parallel(const bitmap_view& image, stripe_pool& pool, std::vector<unsigned char>& out);

}  // namespace zovozezuv
