// The job core as the front ends see it: a front end makes a plan, a page
// source and a printer stream sink, and drives one job_run a page at a
// time with a cancel flag of its own. The CUPS filter pulls its pages in
// a loop (print_job); the printer application calls the same steps from
// PAPPL's page callbacks on the job's thread.
#pragma once

#include <string>

#include "convert/page_source.h"
#include "job/byte_sink.h"
#include "job/page_job.h"
#include "job/plan.h"
#include "services/cancel_flag.h"
#include "services/log.h"

namespace zovozezuv {

// One job through the core. The steps come in this order: begin(), then
// per page take_page() and send_page(), then end(). Every object given
// must outlive the run; `sheets` holds buffers from allocate_sheet_buffers.
// The core's lines go to `log`, the front end's channel.
class job_run {
public:
    job_run(const job_plan& plan, duplex_state& sheets, page_source& pages, byte_sink& stream,
            const cancel_flag& cancel, const log_target& log);

    // Writes the job record and logs it.
    void begin(const std::string& job_params);

    // Whether the job takes another page: not after its last page, a
    // cancel seen before the page, a failed page or a failed write.
    bool wants_page() const;

    // Takes the next page in from the source (it becomes the page in
    // hand), while wants_page(). Fails when the page can't be taken in;
    // the job then ends with page_failed.
    status take_page();

    // Codes the page in hand and sends (or holds) its records; `next`
    // tells what follows it. Fails when the job ends here for a failure.
    status send_page(next_page next);

    // After the last page: flushes the stream and tells how the job ended.
    loop_end end();

private:
    page_job job_;
    bool page_failed_ = false;
};

// The filter's job: begin, then every page the source gives, then end.
// Each failure that comes up is said to `log` where it comes up.
loop_end print_job(const job_plan& plan, const std::string& job_params, duplex_state& sheets, page_source& pages,
                   byte_sink& stream, const cancel_flag& cancel, const log_target& log);

}  // namespace zovozezuv
