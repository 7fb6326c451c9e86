/*
 * Runs a job from its parameter record to the closing flush, one page per turn. A turn takes a
 * page, reads ahead in the raster and hands what it found to the sending step. The first failed
 * step sets page_failed_, which blocks further turns and goes into the job's result.
 */
#include "job/job_run.h"

#include <strings.h>

#include "job/emission.h"
#include "job/page_loop.h"
#include "services/buffer.h"
#include "services/log.h"
#include "services/messages.h"

namespace zovozezuv {

// Clears old sheet state, then reserves both sides before any page is taken; hold_side can still
// grow them.
bool allocate_sheet_buffers(duplex_state& sheets) {
    sheets = duplex_state{};
    return try_reserve(sheets.front.data, sheet_buffer_size) && try_reserve(sheets.back.data, sheet_buffer_size);
}

// Every value but this keyword, compared without regard to case, counts as collated, even an empty
// one; null is not allowed.
bool handling_collates(const char* multiple_document_handling) {
    return strcasecmp(multiple_document_handling, "separate-documents-uncollated-copies") != 0;
}

// With options "" and job_arg "5" the result is " copies=1 jobId=5", leading space included.
std::string make_job_params(const char* options, const char* job_arg) {
    std::string params = options;
    params += " copies=1";
    params += " jobId=";
    params += job_arg;
    return params;
}

job_run::job_run(const job_plan& plan, duplex_state& sheets, page_source& pages, byte_sink& stream,
                 const cancel_flag& cancel, const log_target& log) {
    job_.plan = plan;
    job_.pages = &pages;
    job_.stream = &stream;
    job_.cancel = &cancel;
    job_.duplex = &sheets;
    job_.log = &log;
}

void job_run::begin(const std::string& job_params) {
    const auto size = static_cast<std::int32_t>(job_params.size());
    write_job_record(*job_.stream, job_params.data(), size);
    job_.log->line(MSG_JOB_PARAMS, job_params.c_str());
    job_.log->line(MSG_JOB_PARAMS_SIZE, size);
}

bool job_run::wants_page() const { return !page_failed_ && turn_due(job_); }

status job_run::take_page() {
    if (!wants_page()) return {};
    status taken = take_turn_page(job_);
    if (!taken) page_failed_ = true;
    return taken;
}

status job_run::send_page(next_page next) {
    if (page_failed_) return {};
    status sent = finish_page_turn(job_, next);
    if (!sent) page_failed_ = true;
    return sent;
}

loop_end job_run::end() {
    loop_end result = loop_result(job_, page_failed_);
    // The flush comes first in the condition so that it runs whatever the result; a failure
    // replaces only finished, so an earlier cause is kept.
    if (!job_.stream->flush() && result == loop_end::finished) result = loop_end::stream_failed;
    note_stream_state(job_);
    return result;
}

loop_end print_job(const job_plan& plan, const std::string& job_params, duplex_state& sheets, page_source& pages,
                   byte_sink& stream, const cancel_flag& cancel, const log_target& log) {
    job_run run(plan, sheets, pages, stream, cancel, log);
    run.begin(job_params);
    while (run.wants_page()) {
        if (status taken = run.take_page(); !taken) {
            log.say(taken);
            break;
        }
        const page_ahead ahead = pages.read_ahead();
        log.say(ahead.why);
        if (status sent = run.send_page(ahead.next); !sent) {
            log.say(sent);
            break;
        }
    }
    return run.end();
}

}  // namespace zovozezuv
