// The one place where the printer application meets the job core: a job
// is started with its plan and job record text, then fed page bitmaps
// while the core writes the printer stream through a byte writer of the
// caller's. The core runs on a thread of its own, so that its page loop
// can pull pages (it reads one ahead to know the last) while PAPPL
// pushes them line by line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "convert/bitmap_pages.h"
#include "printer_app/job_choices.h"

namespace zovozezuv::app {

// One page: `height` rows of `bytes_per_line` bytes, a set bit black, as
// the core's page queue takes it.
using page_image = page_bitmap;

// Where the stream goes: returns 0, or an errno when the bytes could
// not all be written.
using stream_writer = int (*)(void* ctx, const void* data, std::size_t n);
// Where the core's log lines go (each with its "DEBUG: "... prefix).
using log_writer = void (*)(void* ctx, const char* line);

enum class core_outcome {
    printed,      // every page went out, or the job was cancelled in good order
    page_failed,  // a page could not be coded; the records before it are complete
    write_failed, // the device took no more bytes
};

class core_job {
public:
    core_job();
    ~core_job();  // stops and joins a job still running
    core_job(const core_job&) = delete;
    core_job& operator=(const core_job&) = delete;

    // Starts the core's thread: it writes the job record, then waits for
    // pages. False when the thread could not be started.
    [[nodiscard]] bool start(const stream_plan& plan, const std::string& options_text, stream_writer write,
                             void* write_ctx, log_writer log, void* log_ctx);
    bool started() const;

    // Hands the core the next page; blocks while it has pages enough in
    // hand. False once the core takes no more pages (cancelled, failed).
    bool push(page_image page);

    // The job was cancelled: the page in hand becomes the last.
    void cancel();

    // No more pages: waits for the core to write the rest.
    core_outcome finish();

private:
    struct state;
    std::unique_ptr<state> state_;
};

}  // namespace zovozezuv::app
