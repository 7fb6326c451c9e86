// A page source fed with page bitmaps by a front end that holds its pages
// in memory (the printer application): the front end pushes each page
// from a thread of its own while the job core, on another, takes them in
// order. The queue holds at most two pages; pages are coded in memory on
// a stripe pool, without spool files.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "convert/page_source.h"
#include "convert/stripe_pool.h"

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
    explicit bitmap_pages(stripe_pool& pool) : pool_(pool) {}

    // Hands over the next page; waits while the queue is full. False once
    // the job has stopped taking pages (stop() was called), or when the
    // page is not a usable bitmap (logged).
    bool push(page_bitmap page);
    // No more pages follow.
    void finish();
    // The job ended early: push() returns false from now on, and the core
    // sees the end of the pages.
    void stop();

    bool capture(int page) override;
    next_page read_ahead() override;
    bool encode(int n, page_kind kind, jbig_page& out) override;

private:
    static constexpr std::size_t queue_pages = 2;

    stripe_pool& pool_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<page_bitmap> queue_;
    bool finished_ = false;
    bool stopped_ = false;

    page_bitmap in_hand_;
    std::uint32_t source_width_ = 0;  // the first page's bytes per line × 8
    std::uint32_t source_height_ = 0;
    int pushed_ = 0;  // pages handed over so far
};

}  // namespace zovozezuv
