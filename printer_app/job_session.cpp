#include "printer_app/job_session.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "convert/bitmap_pages.h"
#include "convert/stripe_pool.h"
#include "job/job_run.h"
#include "printer_app/app_messages.h"
#include "services/buffer.h"
#include "services/log.h"

namespace zovozezuv::app {
namespace {

class writer_sink final : public byte_sink {
public:
    writer_sink(stream_writer writer, stream_flusher flusher, void* ctx)
        : write_(writer), flush_(flusher), ctx_(ctx) {}

private:
    int put(const void* data, std::size_t n) override { return write_(ctx_, data, n); }
    int drain() override { return flush_ ? flush_(ctx_) : 0; }
    stream_writer write_;
    stream_flusher flush_;
    void* ctx_;
};

void forward_log(void* context, const char*, const char* line) {
    const auto* io = static_cast<const session_io*>(context);
    io->log(io->log_ctx, line);
}

// The core's lines go to the job's log; without a log of the job's, to
// standard error.
log_target job_log(session_io& io) { return io.log ? log_target(forward_log, &io) : log_target(); }

// A white page of the same shape; false when there is no memory for it.
bool blank_like(const page_image& shape, page_image& page) {
    page.width = shape.width;
    page.height = shape.height;
    page.bytes_per_line = shape.bytes_per_line;
    page.rows.clear();
    return try_resize(page.rows, static_cast<std::size_t>(shape.bytes_per_line) * shape.height);
}

}  // namespace

// The job core for one job, driven a page at a time on the caller's thread.
struct job_session::core {
    writer_sink sink;
    log_target log;  // the session's io outlives the core
    bitmap_pages pages;
    duplex_state sheets;
    cancel_flag cancel;
    job_run run;
    bool in_hand = false;  // a page was taken in and waits to know what follows
    bool refused = false;  // a page given was not a usable bitmap

    explicit core(session_io& io, const job_plan& plan)
        : sink(io.write, io.flush, io.write_ctx),
          log(job_log(io)),
          pages(process_stripe_pool(), log),
          run(plan, sheets, pages, sink, cancel, log) {}
};

job_session::~job_session() = default;

job_session::job_session(const job_choices& choices, bool one_page_per_copy, std::string hold_dir, session_io io)
    : plan_(job_plan_for(choices)),
      choices_(choices),
      options_text_(ppd_options_text(choices)),
      one_page_per_copy_(one_page_per_copy),
      io_(io),
      held_(std::move(hold_dir)) {}

bool job_session::cancelled() const { return io_.is_cancelled && io_.is_cancelled(io_.cancel_ctx); }

status job_session::begin_page(unsigned page_no, std::uint32_t width, std::uint32_t height,
                               std::uint32_t bytes_per_line) {
    page_ = page_image{};
    dropping_ = !page_selected(choices_, page_no);
    if (dropping_) {
        in_page_ = false;
        return {};
    }
    page_.width = width;
    page_.height = height;
    page_.bytes_per_line = bytes_per_line;
    page_.rows.clear();
    // The driver fails the job with it; the session itself goes on.
    if (!try_resize(page_.rows, static_cast<std::size_t>(bytes_per_line) * height))
        return {fault::no_memory, app_text(APP_MSG_PAGE_NO_MEMORY, width, height)};
    lines_given_ = 0;
    in_page_ = true;
    return {};
}

void job_session::put_line(unsigned y, const unsigned char* line) {
    if (!in_page_ || y >= page_.height) return;
    if (y >= lines_given_) lines_given_ = y + 1;
    std::memcpy(page_.rows.data() + static_cast<std::size_t>(y) * page_.bytes_per_line, line, page_.bytes_per_line);
}

status job_session::start_core() {
    core_.reset(new (std::nothrow) core(io_, plan_));
    if (!core_ || !allocate_sheet_buffers(core_->sheets)) {
        core_.reset();
        return fail(fault::no_memory, APP_MSG_CORE_START_FAILED, false);
    }
    core_->run.begin(make_job_params(options_text_.c_str(), std::to_string(plan_.job_id).c_str()));
    return {};
}

status job_session::fail(fault code, std::string text, bool stop_job) {
    failure_ = {code, std::move(text)};
    if (stop_job) stop();
    return failure_;
}

void job_session::say(const status& failure) const {
    if (core_) core_->log.say(failure);
}

status job_session::push(page_image page) {
    // A stopped job takes no more pages; feeding just ends.
    if (stopped_) return {};
    if (!core_) {
        if (status started = start_core(); !started) return started;
    }
    core& c = *core_;
    // The page is checked before the one in hand goes out: the page in
    // hand is the job's last when this one can't be printed.
    if (status given = c.pages.give(std::move(page)); !given) {
        say(given);
        c.refused = true;
    } else {
        if (c.in_hand) {
            c.in_hand = false;
            say(c.run.send_page(next_page::another));
        }
        if (c.run.wants_page()) {
            status taken = c.run.take_page();
            if (taken) {
                c.in_hand = true;
                return {};
            }
            say(taken);
        }
    }
    // The core takes no more pages (a failed page or write); finish()
    // tells how it ended.
    return fail(fault::refused, APP_MSG_PAGE_FAILED, false);
}

status job_session::end_page() {
    if (dropping_) {
        dropping_ = false;
        return {};
    }
    if (!in_page_) return {};
    in_page_ = false;
    if (stopped_) return {};
    if (one_page_per_copy_ && document_pages_ > 0) return {};
    if (document_pages_ == 0) first_shape_ = page_image{page_.width, page_.height, page_.bytes_per_line, {}};
    ++document_pages_;
    if (plan_.collate) {
        if (status kept = held_.keep(page_); !kept)
            return fail(kept.code, app_text(APP_MSG_HOLD_FAILED, kept.text.c_str()), true);
    }
    return push(std::move(page_));
}

void job_session::stop() {
    if (stopped_) return;
    stopped_ = true;
    in_page_ = false;
    if (core_) core_->cancel.set.store(1);
}

status job_session::feed_later_copies() {
    const bool pad = plan_.duplex == 1 && document_pages_ % 2 == 1;
    for (int copy = 1; copy <= plan_.copies; ++copy) {
        if (copy > 1) {
            for (std::size_t i = 0; i < held_.size(); ++i) {
                if (cancelled()) {
                    stop();
                    return {};
                }
                page_image page;
                if (status read = held_.read(i, page); !read)
                    return fail(read.code, app_text(APP_MSG_HOLD_FAILED, read.text.c_str()), true);
                if (status pushed = push(std::move(page)); !pushed) return pushed;
            }
        }
        if (!pad) continue;
        page_image blank;
        if (!blank_like(first_shape_, blank))
            return fail(fault::no_memory, app_text(APP_MSG_PAGE_NO_MEMORY, first_shape_.width, first_shape_.height),
                        true);
        if (status pushed = push(std::move(blank)); !pushed) return pushed;
    }
    return {};
}

session_end job_session::finish() {
    // A failure is kept as the job's failure().
    if (!stopped_ && failure_.ok() && plan_.collate && document_pages_ > 0) (void)feed_later_copies();
    if (!core_) return !failure_.ok() ? session_end::failed : stopped_ ? session_end::cancelled : session_end::printed;
    core& c = *core_;
    if (c.in_hand) {
        c.in_hand = false;
        say(c.run.send_page(next_page::end));
    } else if (c.refused) {
        // The page the core waits for never came.
        say(c.run.take_page());
    }
    const loop_end end = c.run.end();
    if (end == loop_end::stream_failed) {
        (void)fail(fault::stream, APP_MSG_WRITE_FAILED, false);
        return session_end::failed;
    }
    if (end != loop_end::finished) {
        if (failure_.ok()) (void)fail(fault::refused, APP_MSG_PAGE_FAILED, false);
        return session_end::failed;
    }
    if (!failure_.ok()) return session_end::failed;
    return stopped_ ? session_end::cancelled : session_end::printed;
}

}  // namespace zovozezuv::app
