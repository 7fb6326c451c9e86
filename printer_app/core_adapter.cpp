// A stand-in for the job core until its page-source interface is in:
// one copy of each page as it comes, JBIG-coded on the calling thread,
// the last page held back so that it can carry the last-page flag.
#include "printer_app/core_adapter.h"

#include <cerrno>
#include <string>

#include "convert/jbig_codec.h"
#include "stream/records.h"

namespace zovozezuv::app {

struct core_job::state {
    stream_writer write = nullptr;
    void* write_ctx = nullptr;
    bool started = false;
    bool cancelled = false;
    bool failed = false;
    bool write_failed = false;
    int pageno = 0;
    bool have_held = false;
    std::vector<unsigned char> held;

    bool put(const void* data, std::size_t n) {
        if (write_failed) return false;
        if (write(write_ctx, data, n) != 0) write_failed = true;
        return !write_failed;
    }
    void send_held(bool last) {
        if (!have_held) return;
        printer_header header;
        header.firstpage = pageno == 0 ? 1 : 0;
        header.lastpage = last ? 1 : 0;
        header.datasize = static_cast<std::int32_t>(held.size());
        header.pageno = ++pageno;
        const auto bytes = page_header_bytes(header);
        put(bytes.data(), bytes.size());
        put(held.data(), held.size());
        have_held = false;
    }
};

core_job::core_job() : state_(std::make_unique<state>()) {}
core_job::~core_job() = default;

bool core_job::start(const stream_plan& plan, const std::string& options_text, stream_writer write,
                     void* write_ctx, log_writer, void*) {
    state_->write = write;
    state_->write_ctx = write_ctx;
    state_->started = true;
    const std::string params = options_text + " copies=1 jobId=" + std::to_string(plan.job_id);
    const auto header = job_header_bytes(static_cast<std::int32_t>(params.size()));
    state_->put(header.data(), header.size());
    state_->put(params.data(), params.size());
    return true;
}

bool core_job::started() const { return state_->started; }

bool core_job::push(page_image page) {
    state& s = *state_;
    if (s.cancelled || s.failed || s.write_failed) return false;
    std::vector<unsigned char> coded;
    std::string error;
    const bitmap_view view{page.rows.data(), page.width, page.height};
    if (!jbig_encode(view, coded, error)) {
        s.failed = true;
        return false;
    }
    s.send_held(false);
    s.held = std::move(coded);
    s.have_held = true;
    return !s.write_failed;
}

void core_job::cancel() { state_->cancelled = true; }

core_outcome core_job::finish() {
    state& s = *state_;
    s.send_held(true);
    if (s.write_failed) return core_outcome::write_failed;
    return s.failed ? core_outcome::page_failed : core_outcome::printed;
}

}  // namespace zovozezuv::app
