#include "job/page_loop.h"

#include "job/emission.h"
#include "services/messages.h"

namespace zovozezuv {

bool turn_due(const page_job& job) {
    return !job.counters.job_end && !job.cancelled() && !job.stream->failed();
}

status take_turn_page(page_job& job) {
    status taken = job.pages->capture(job.counters.page);
    if (taken) job.counters.copies_left = job.plan.copies;
    return taken;
}

status finish_page_turn(page_job& job, next_page next) {
    page_counters& c = job.counters;
    // A next page that can't be read or printed ends the job after the
    // page in hand, which goes out as the last (a duplex sheet completed
    // as at a normal end).
    job.next = next;
    if (job.next != next_page::another) c.job_end = 1;
    ++c.m_page;
    job.log->line(MSG_HANDLEIMG_DONE, c.page, c.m_page);

    jbig_page page;
    if (status coded = job.pages->encode(c.m_page, page_kind::raster, page); !coded) return coded;
    printer_header header = fill_record(job, page);
    if (status emitted = emit_page(job, header, page); !emitted) return emitted;

    page = jbig_page{};
    job.log->line(MSG_JBG_DONE, c.m_page);
    ++c.page;

    return finish_turn(job);
}

loop_end loop_result(const page_job& job, bool page_failed) {
    if (page_failed) return loop_end::page_failed;
    if (job.stream->failed()) return loop_end::stream_failed;
    if (job.next == next_page::refused) return loop_end::page_failed;
    if (job.next == next_page::unreadable) return loop_end::input_broken;
    return loop_end::finished;
}

}  // namespace zovozezuv
