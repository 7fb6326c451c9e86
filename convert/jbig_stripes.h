// The JBIG1 coder of jbig_codec.h with the stripes of a page coded side
// by side on a stripe_pool.
//
// With the driver's options (SDRST after every stripe) libjbig codes
// each 128-line stripe as if it stood at the top of an image of its own:
// the coder and its probabilities start afresh, the rows above count as
// white for the template, and typical prediction compares the stripe's
// first row with a white row. So a task codes a run of consecutive
// stripes as an image of its own, straight from the page's rows, and the
// page's header with the runs' stripe data laid end to end are the bytes
// jbig_encode writes for the whole page.
//
// A job makes one stripe_pool and calls jbig_encode_parallel per page.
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
// cost their width. Returns false with `error` set when out of memory.
bool plan_stripe_runs(const bitmap_view& image, std::size_t max_tasks, std::vector<stripe_run>& runs,
                      std::string& error);

// Writes to `out` the bytes jbig_encode writes for `image`, with the
// stripes coded on the threads of `pool` (the calling thread among
// them). A page of one stripe, or a pool of size 1, is coded by
// jbig_encode on the calling thread. Returns false with `error` set when
// the image can't be coded; every task has finished by then.
bool jbig_encode_parallel(const bitmap_view& image, stripe_pool& pool, std::vector<unsigned char>& out,
                          std::string& error);

}  // namespace zovozezuv
