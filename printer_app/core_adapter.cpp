// The job core on a thread of its own per job: print_job pulls pages from
// a bitmap_pages queue that the PAPPL job thread fills, codes them on a
// stripe pool in memory and writes the records to the device through a
// byte sink.
#include "printer_app/core_adapter.h"

#include <thread>

#include "convert/bitmap_pages.h"
#include "convert/stripe_pool.h"
#include "job/job_run.h"
#include "services/log.h"

namespace zovozezuv::app {
namespace {

class writer_sink final : public byte_sink {
public:
    writer_sink(stream_writer writer, void* ctx) : write_(writer), ctx_(ctx) {}

private:
    int put(const void* data, std::size_t n) override { return write_(ctx_, data, n); }
    stream_writer write_;
    void* ctx_;
};

struct log_target {
    log_writer write = nullptr;
    void* ctx = nullptr;
};

void forward_log(void* context, const char*, const char* line) {
    const auto* target = static_cast<const log_target*>(context);
    target->write(target->ctx, line);
}

core_outcome outcome_of(loop_end end) {
    switch (end) {
    case loop_end::finished: return core_outcome::printed;
    case loop_end::stream_failed: return core_outcome::write_failed;
    case loop_end::page_failed:
    case loop_end::input_broken: break;
    }
    return core_outcome::page_failed;
}

}  // namespace

struct core_job::state {
    job_plan plan;
    std::string params;
    writer_sink sink;
    log_target log;
    stripe_pool pool;
    bitmap_pages pages;
    duplex_state sheets;
    cancel_flag cancel;
    std::thread thread;
    loop_end end = loop_end::finished;

    state(stream_writer write, void* write_ctx, log_writer log_write, void* log_ctx)
        : sink(write, write_ctx), log{log_write, log_ctx}, pool(usable_cores()), pages(pool) {}

    void run() {
        if (log.write) set_thread_log_handler(forward_log, &log);
        end = print_job(plan, params, sheets, pages, sink, cancel);
        // A core that ended early (a failed page or write) takes no more.
        pages.stop();
        set_thread_log_handler(nullptr, nullptr);
    }
};

core_job::core_job() = default;

core_job::~core_job() {
    if (state_ && state_->thread.joinable()) {
        cancel();
        state_->thread.join();
    }
}

bool core_job::start(const stream_plan& plan, const std::string& options_text, stream_writer write, void* write_ctx,
                     log_writer log, void* log_ctx) {
    state_ = std::make_unique<state>(write, write_ctx, log, log_ctx);
    state_->plan.job_id = plan.job_id;
    state_->plan.copies = plan.copies;
    state_->plan.collate = plan.collate;
    state_->plan.duplex = plan.duplex;
    state_->params = make_job_params(options_text.c_str(), std::to_string(plan.job_id).c_str());
    if (!allocate_sheet_buffers(state_->sheets)) {
        state_.reset();
        return false;
    }
    return true;
}

bool core_job::started() const { return state_ != nullptr; }

bool core_job::push(page_image page) {
    if (!started()) return false;
    state& s = *state_;
    if (!s.thread.joinable()) {
        try {
            s.thread = std::thread([&s] { s.run(); });
        } catch (const std::system_error&) {
            return false;
        }
    }
    // The queue refuses a page it can't print with a line for the job's
    // log, from this thread.
    if (s.log.write) set_thread_log_handler(forward_log, &s.log);
    const bool queued = s.pages.push(std::move(page));
    set_thread_log_handler(nullptr, nullptr);
    return queued;
}

void core_job::cancel() {
    if (!state_) return;
    state_->cancel.set.store(1);
    state_->pages.stop();
}

core_outcome core_job::finish() {
    if (!started() || !state_->thread.joinable()) return core_outcome::printed;
    state_->pages.finish();
    state_->thread.join();
    return outcome_of(state_->end);
}

}  // namespace zovozezuv::app
