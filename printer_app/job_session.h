// One job between PAPPL's raster callbacks and the job core: gathers each
// page's lines into a bitmap and drives the core with the pages the way
// the CUPS filter gets them from CUPS, on the caller's thread (PAPPL's
// thread of the job). A complete page is taken in by the core at once,
// and its coding starts on the stripe pool while PAPPL renders the next;
// its records go out once the next page is complete or the job ends, when
// it is known whether it is the last. Uncollated copies and single copies
// go in once (the core makes the copies); collated copies go in whole,
// one after the other, each padded to an even page count in duplex as
// CUPS's pdftopdf does, and the core sends every page once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "printer_app/held_pages.h"
#include "printer_app/job_choices.h"
#include "services/error.h"

namespace zovozezuv::app {

// Where the stream goes: returns 0, or an errno when the bytes could
// not all be written.
using stream_writer = int (*)(void* ctx, const void* data, std::size_t n);
// After each page record and at the stream's end, the bytes the writer
// still holds go out: returns 0 once every byte given has reached the
// device, or an errno.
using stream_flusher = int (*)(void* ctx);
// Where the core's log lines go (each with its "DEBUG: "... prefix).
using log_writer = void (*)(void* ctx, const char* line);

struct session_io {
    stream_writer write = nullptr;
    stream_flusher flush = nullptr;  // with write_ctx; none: nothing is held
    void* write_ctx = nullptr;
    log_writer log = nullptr;
    void* log_ctx = nullptr;
    bool (*is_cancelled)(void* ctx) = nullptr;  // asked between the pages of later copies
    void* cancel_ctx = nullptr;
};

enum class session_end { printed, cancelled, failed };

class job_session {
public:
    // `one_page_per_copy`: the document is one page, which the caller
    // sends once per copy (PAPPL's image path does); only the first is
    // the document, the copies are made here as for any other document.
    // `hold_dir` is where the pages of collated copies are kept.
    job_session(const job_choices& choices, bool one_page_per_copy, std::string hold_dir, session_io io);
    ~job_session();
    job_session(const job_session&) = delete;
    job_session& operator=(const job_session&) = delete;

    const job_plan& plan() const { return plan_; }
    const std::string& options_text() const { return options_text_; }

    // Page `page_no` (from 1) of the document, of `width` × `height` 1-bit
    // pixels, begins; its lines start white. A page outside the job's
    // page-ranges is taken and dropped. Fails when there is no memory for
    // it. Every failure's text is the job-state message.
    status begin_page(unsigned page_no, std::uint32_t width, std::uint32_t height, std::uint32_t bytes_per_line);
    // Line `y` of the page: bytes_per_line bytes (more are ignored).
    void put_line(unsigned y, const unsigned char* line);
    // How far the page in hand has come: one past its last line given,
    // and its height.
    std::uint32_t lines_given() const { return lines_given_; }
    std::uint32_t page_height() const { return page_.height; }
    // The page is complete: the page before it goes to the core (which
    // starts with the first page). Fails when the core takes no more.
    status end_page();

    // The job stops early (cancelled, or its document broke): the page in
    // hand becomes the last and the stream stays well formed.
    void stop();
    // After the last page: feeds the later collated copies, then sends the
    // last page and ends the stream.
    session_end finish();
    // Why the job failed, once it has.
    const status& failure() const { return failure_; }

private:
    // The job fails with `text`, its job-state message; with `stop` it
    // takes no more pages.
    status fail(fault code, std::string text, bool stop);
    // A failure of the core, said in the job's log.
    void say(const status& failure) const;
    status push(page_image page);
    status feed_later_copies();
    bool cancelled() const;
    status start_core();

    struct core;
    job_plan plan_;
    job_choices choices_;
    std::string options_text_;
    bool one_page_per_copy_;
    session_io io_;
    held_pages held_;
    std::unique_ptr<core> core_;  // made with the first page
    page_image page_;
    std::uint32_t lines_given_ = 0;
    bool in_page_ = false;
    bool dropping_ = false;  // the page in hand is outside the page-ranges
    bool stopped_ = false;
    status failure_;  // the job failed
    std::size_t document_pages_ = 0;
    page_image first_shape_;  // the first page's size (no rows), for blank pads
};

}  // namespace zovozezuv::app
