/*
 * Turns raster pages into page records on the printer stream. A turn captures the page, looks
 * ahead for another header, encodes the page and fills its record, then sends it, repeats it or
 * holds it for its sheet. The counters in page_job carry progress between turns and are shared
 * with the duplex pairing. The caller must have put the first page's header into job.header,
 * because a turn uses it before reading another.
 */
#include "stream/page_loop.h"

#include <cerrno>
#include <cstring>

#include "common/messages.h"
#include "convert/capture.h"
#include "filter/signals.h"
#include "stream/duplex.h"

namespace zovozezuv {
namespace {

bool sheets_buffered(const job_plan& plan) { return !plan.collate && plan.duplex == 1; }

// The record fill: the page's header as the page loop sends or holds it.
printer_header fill_record(page_job& job, const jbig_page& page) {
    page_counters& c = job.counters;
    printer_header header;
    if (c.page == 1) header.firstpage = 1;
    if (cancel_job) {
        c.job_end = 1;
        log_line(MSG_CANCEL_LAST, c.page, c.m_page);
    }
    // Must come before odd_end_rule, which may put the flag back to 0 when a blank back page is to
    // follow.
    header.lastpage = c.job_end;
    odd_end_rule(job, header);
    header.datasize = static_cast<std::int32_t>(page.size);
    return header;
}

void send_once(page_job& job, printer_header& header, const jbig_page& page) {
    page_counters& c = job.counters;
    header.pageno = ++c.out_pageno;
    log_line(MSG_CURRENT_LASTPAGE, header.lastpage, c.m_page);
    send_page_header(job, header);
    log_line(MSG_HEADER_DONE, header.pageno);
    send_page_data(job, header.pageno, page.data.data(), page.size);
    log_line(MSG_DATA_DONE);
}

// Simplex without collation: the page `copies` times in a row, at least
// once; only the last copy of the job's last page keeps lastpage 1.
void emit_copies(page_job& job, printer_header& header, const jbig_page& page) {
    page_counters& c = job.counters;
    const job_plan& plan = job.plan;
    log_line(MSG_BUFF_LOAD, c.m_page, plan.collate, plan.duplex);
    do {
        log_line(MSG_PRINT_PAGE, c.m_page, plan.collate, plan.duplex, c.copies_left);
        // With 3 copies of the last page, copies_left runs 3, 2, 1 and lastpage goes out as 0, 0,
        // 1. All passes share one header, so the second test has to restore the 1.
        if (c.copies_left >= 2 && c.job_end == 1) {
            log_line(MSG_FORCE_LAST_0);
            header.lastpage = 0;
        }
        if (c.copies_left == 1 && c.job_end == 1) {
            log_line(MSG_FORCE_LAST_1);
            header.lastpage = 1;
        }
        send_once(job, header, page);
        --c.copies_left;
    } while (c.copies_left > 0);
}

// Collated: the raster holds every copy already, so each page goes once.
void emit_single(page_job& job, printer_header& header, const jbig_page& page) {
    const page_counters& c = job.counters;
    log_line(MSG_PRINT_PAGE, c.m_page, job.plan.collate, job.plan.duplex, c.copies_left);
    send_once(job, header, page);
}

// One turn of the loop, for the raster page in hand.
bool run_turn(page_job& job) {
    page_counters& c = job.counters;
    const job_plan& plan = job.plan;

    if (!handleImg(job.raster, job.header, c.page, plan.job_id, *job.encoder.spool)) return false;
    c.copies_left = plan.copies;
    // Reading a header moves the raster on, so the page must be captured before this. From here
    // job.header belongs to the next page; when none can be read, the page in hand becomes the
    // last.
    if (!cupsRasterReadHeader2(job.raster, &job.header)) c.job_end = 1;
    ++c.m_page;
    src_height = plan.source_height;
    src_width = plan.source_width;
    log_line(MSG_HANDLEIMG_DONE, c.page, c.m_page);

    jbig_page page;
    if (!encode_page(job.encoder, c.m_page, page_kind::raster, page)) return false;
    printer_header header = fill_record(job, page);

    if (plan.collate) {
        emit_single(job, header, page);
    } else if (plan.duplex == 1) {
        if (!buffer_page(job, header, page)) return false;
    } else {
        emit_copies(job, header, page);
    }

    page = jbig_page{};
    log_line(MSG_JBG_DONE, c.m_page);
    ++c.page;

    // A failure here returns before emit_sheet, so an uncollated sheet without its back is not
    // sent at all.
    if (c.need_extra_page == 1 && !add_blank_back_page(job)) return false;
    if (sheets_buffered(plan)) emit_sheet(job);
    return true;
}

}  // namespace

void note_stream_state(printer_stream& stream) {
    // The stream's error mark stays set, so without the first test later calls would log again and
    // replace the first cause.
    if (stream.failed || !std::ferror(stream.out)) return;
    stream.failed = true;
    stream.error = errno ? errno : EIO;
    log_line(MSG_STREAM_WRITE_FAILED, std::strerror(stream.error));
}

void send_page_header(page_job& job, const printer_header& header) {
    write_page_header(job.stream.out, header);
    note_stream_state(job.stream);
}

void send_page_data(page_job& job, std::int32_t pageno, const unsigned char* data, std::int64_t size) {
    write_page_data(job.stream.out, data, size);
    note_stream_state(job.stream);
    log_line(MSG_PAGE_ACCOUNTING, pageno);
}

bool load_sheet_buffer(byte_buffer& buffer, int n, const jbig_page& page) {
    const auto size = static_cast<std::size_t>(page.size);
    if (!buffer.reserve(size)) {
        log_line(MSG_PAGE_NO_MEMORY, n, static_cast<unsigned long long>(size), "the duplex sheet buffer");
        return false;
    }
    if (size > 0) std::memcpy(buffer.data(), page.data.data(), size);
    return true;
}

// A failed stream also ends as finished; job.stream.failed tells the two apart. A cancellation
// before the first turn gives finished with no record written.
loop_end run_page_loop(page_job& job) {
    while (!job.counters.job_end && !cancel_job && !job.stream.failed) {
        if (!run_turn(job)) return loop_end::page_failed;
    }
    return loop_end::finished;
}

}  // namespace zovozezuv
