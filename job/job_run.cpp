#include "job/job_run.h"

#include <strings.h>

#include "job/emission.h"
#include "job/page_loop.h"
#include "services/buffer.h"
#include "services/messages.h"

namespace zovozezuv {

bool allocate_sheet_buffers(duplex_state& sheets) {
    sheets = duplex_state{};
    return try_reserve(sheets.buff1, sheet_buffer_size) && try_reserve(sheets.buff2, sheet_buffer_size);
}

bool handling_collates(const char* multiple_document_handling) {
    return strcasecmp(multiple_document_handling, "separate-documents-uncollated-copies") != 0;
}

std::string make_job_params(const char* options, const char* job_arg) {
    std::string params = options;
    params += " copies=1";
    params += " jobId=";
    params += job_arg;
    return params;
}

loop_end print_job(const job_plan& plan, const std::string& job_params, duplex_state& sheets, page_source& pages,
                   byte_sink& stream, const cancel_flag& cancel) {
    page_job job;
    job.plan = plan;
    job.pages = &pages;
    job.stream = &stream;
    job.cancel = &cancel;
    job.duplex = &sheets;

    const auto size = static_cast<std::int32_t>(job_params.size());
    write_job_record(stream, job_params.data(), size);
    log_line(MSG_JOB_PARAMS, job_params.c_str());
    log_line(MSG_JOB_PARAMS_SIZE, size);

    loop_end end = run_page_loop(job);
    if (!stream.flush() && end == loop_end::finished) end = loop_end::stream_failed;
    note_stream_state(job);
    return end;
}

}  // namespace zovozezuv
