// A page source fed with page bitmaps by a front end that holds its pages
// in memory (the printer application): the front end gives each page as
// it completes, and the job core takes it in on the same thread. It holds
// the page in hand and at most one given after it; pages are coded in
// memory on a stripe pool, without spool files. The page taken in starts
// coding on the pool's workers at once, so that the front end renders the
// next page while they code; encode() collects it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "convert/page_source.h"
#include "convert/jbig_stripes.h"
#include "convert/stripe_pool.h"
#include "services/log.h"

namespace zovozezuv {

// A 1-bit page: `height` rows of `bytes_per_line` bytes, leftmost pixel in
// the most significant bit, a set bit black.
struct page_bitmap {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bytes_per_line = 0;
    std::vector<unsigned char> rows;
};

class bitmap_pages final : public page_source {
public:
    // The pages' lines go to `log`.
    bitmap_pages(stripe_pool& pool, const log_target& log) : pool_(pool), log_(log) {}

    // Gives the next page, which capture() then takes in. Fails
    // (fault::refused, with an "ERROR: " line when its header is not one
    // the printer takes) when the page is not a usable bitmap.
    status give(page_bitmap page);

    status capture(int page) override;
    // Whether a page was given after the one in hand.
    page_ahead read_ahead() override;
    status encode(int n, page_kind kind, jbig_page& out) override;

private:
    // Waits for the page in hand to be coded.
    status collect_page(int n, jbig_page& out);

    stripe_pool& pool_;
    const log_target& log_;
    page_bitmap given_;
    bool has_given_ = false;

    page_bitmap in_hand_;
    stripe_coding coding_;      // the page in hand, from capture() to encode()
    status coding_start_;       // how the page in hand started coding
    std::uint32_t source_width_ = 0;  // the first page's bytes per line × 8
    std::uint32_t source_height_ = 0;
    int given_count_ = 0;  // pages given so far
};

}  // namespace zovozezuv
