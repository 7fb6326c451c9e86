// What the page loop and the record emission share for one job: the plan,
// the page source, the counters, the sheet buffers and the printer stream.
#pragma once

#include <cstdint>

#include "convert/page_source.h"
#include "job/byte_sink.h"
#include "job/plan.h"
#include "services/cancel_flag.h"
#include "services/log.h"

namespace zovozezuv {

struct page_counters {
    std::int32_t page = 1;         // raster page in hand
    std::int32_t m_page = 0;       // pages converted, blank back page included
    std::int32_t out_pageno = 0;   // page records written
    std::int32_t copies_left = 0;  // copies of the page or sheet still to send
    std::int32_t job_end = 0;      // the page in hand is the job's last
    std::int32_t need_extra_page = 0;  // a blank back page follows the turn
};

struct page_job {
    job_plan plan;
    page_source* pages = nullptr;
    byte_sink* stream = nullptr;
    const cancel_flag* cancel = nullptr;
    duplex_state* duplex = nullptr;
    const log_target* log = nullptr;  // the front end's channel
    page_counters counters;
    next_page next = next_page::another;  // what the last look past the page in hand found
    bool stream_failure_logged = false;

    bool cancelled() const { return cancel->is_set(); }
};

}  // namespace zovozezuv
