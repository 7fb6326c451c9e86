#include "printer_app/job_session.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "printer_app/app_messages.h"
#include "services/buffer.h"

namespace zovozezuv::app {
namespace {

// A white page of the same shape; false when there is no memory for it.
bool blank_like(const page_image& shape, page_image& page) {
    page.width = shape.width;
    page.height = shape.height;
    page.bytes_per_line = shape.bytes_per_line;
    page.rows.clear();
    return try_resize(page.rows, static_cast<std::size_t>(shape.bytes_per_line) * shape.height);
}

}  // namespace

job_session::job_session(const job_choices& choices, bool one_page_per_copy, std::string hold_dir, session_io io)
    : plan_(stream_plan_for(choices)),
      choices_(choices),
      options_text_(ppd_options_text(choices)),
      one_page_per_copy_(one_page_per_copy),
      io_(io),
      held_(std::move(hold_dir)) {}

bool job_session::cancelled() const { return io_.is_cancelled && io_.is_cancelled(io_.cancel_ctx); }

bool job_session::begin_page(unsigned page_no, std::uint32_t width, std::uint32_t height,
                             std::uint32_t bytes_per_line, std::string& error) {
    page_ = page_image{};
    dropping_ = !page_selected(choices_, page_no);
    if (dropping_) {
        in_page_ = false;
        return true;
    }
    page_.width = width;
    page_.height = height;
    page_.bytes_per_line = bytes_per_line;
    page_.rows.clear();
    if (!try_resize(page_.rows, static_cast<std::size_t>(bytes_per_line) * height)) {
        error = app_text(APP_MSG_PAGE_NO_MEMORY, width, height);
        return false;
    }
    lines_given_ = 0;
    in_page_ = true;
    return true;
}

void job_session::put_line(unsigned y, const unsigned char* line) {
    if (!in_page_ || y >= page_.height) return;
    if (y >= lines_given_) lines_given_ = y + 1;
    std::memcpy(page_.rows.data() + static_cast<std::size_t>(y) * page_.bytes_per_line, line, page_.bytes_per_line);
}

bool job_session::push(page_image page, std::string& error) {
    if (!core_.started() &&
        !core_.start(plan_, options_text_, io_.write, io_.write_ctx, io_.log, io_.log_ctx)) {
        error = APP_MSG_CORE_START_FAILED;
        failed_ = true;
        return false;
    }
    // The core takes no more pages once it was stopped (then feeding just
    // ends) or once it failed (finish() tells how).
    if (core_.push(std::move(page)) || stopped_) return true;
    error = APP_MSG_PAGE_FAILED;
    failed_ = true;
    return false;
}

bool job_session::end_page(std::string& error) {
    if (dropping_) {
        dropping_ = false;
        return true;
    }
    if (!in_page_) return true;
    in_page_ = false;
    if (stopped_) return true;
    if (one_page_per_copy_ && document_pages_ > 0) return true;
    if (document_pages_ == 0) first_shape_ = page_image{page_.width, page_.height, page_.bytes_per_line, {}};
    ++document_pages_;
    if (plan_.collate && !held_.keep(page_, error)) {
        error = app_text(APP_MSG_HOLD_FAILED, error.c_str());
        failed_ = true;
        stop();
        return false;
    }
    return push(std::move(page_), error);
}

void job_session::stop() {
    if (stopped_) return;
    stopped_ = true;
    in_page_ = false;
    core_.cancel();
}

bool job_session::feed_later_copies(std::string& error) {
    const bool pad = plan_.duplex == 1 && document_pages_ % 2 == 1;
    for (int copy = 1; copy <= plan_.copies; ++copy) {
        if (copy > 1) {
            for (std::size_t i = 0; i < held_.size(); ++i) {
                if (cancelled()) {
                    stop();
                    return true;
                }
                page_image page;
                if (!held_.read(i, page, error)) {
                    error = app_text(APP_MSG_HOLD_FAILED, error.c_str());
                    failed_ = true;
                    stop();
                    return false;
                }
                if (!push(std::move(page), error)) return false;
            }
        }
        if (!pad) continue;
        page_image blank;
        if (!blank_like(first_shape_, blank)) {
            error = app_text(APP_MSG_PAGE_NO_MEMORY, first_shape_.width, first_shape_.height);
            failed_ = true;
            stop();
            return false;
        }
        if (!push(std::move(blank), error)) return false;
    }
    return true;
}

session_end job_session::finish(std::string& error) {
    if (!stopped_ && !failed_ && plan_.collate && document_pages_ > 0) feed_later_copies(error);
    if (!core_.started()) return failed_ ? session_end::failed : stopped_ ? session_end::cancelled : session_end::printed;
    const core_outcome outcome = core_.finish();
    if (outcome == core_outcome::write_failed) {
        error = APP_MSG_WRITE_FAILED;
        return session_end::failed;
    }
    if (outcome == core_outcome::page_failed) {
        if (error.empty()) error = APP_MSG_PAGE_FAILED;
        return session_end::failed;
    }
    if (failed_) return session_end::failed;
    return stopped_ ? session_end::cancelled : session_end::printed;
}

}  // namespace zovozezuv::app
