/*
 * Pairs converted pages into sheets and supplies a missing back page. A front page waits in buff1
 * until its back lands in buff2, then emit_sheet writes both to the stream, copy after copy. The
 * parity of c.m_page decides which side a page is, so a blank back page must be counted there
 * before the sheet is emitted. All state lives in the page_job.
 */
#include "stream/duplex.h"

#include "common/messages.h"
#include "convert/capture.h"
#include "filter/signals.h"

namespace zovozezuv {
namespace {

// A buffer header takes four fields of the page's header; its magic stays
// the one it was made with.
void copy_fields(printer_header& to, const printer_header& from) {
    to.lastpage = from.lastpage;
    to.datasize = from.datasize;
    to.pageno = from.pageno;
    to.firstpage = from.firstpage;
}

// A collated job sends the blank back page at once, a single time. With
// more than one copy, pdftopdf has put every copy into the raster, so this
// blank page ends the first copy only and must not end the job.
void send_blank_now(page_job& job, printer_header& header, const jbig_page& page) {
    page_counters& c = job.counters;
    log_line(MSG_EXTRA_CURRENT_LASTPAGE, header.lastpage, c.m_page);
    std::int32_t lastpage = header.lastpage;
    if (job.plan.copies > 1 && lastpage == 1) {
        log_line(MSG_FORCE_EXTRA_LAST_0, lastpage, job.plan.copies);
        lastpage = 0;
    }
    header.pageno = ++c.out_pageno;
    printer_header sent = header;
    sent.lastpage = lastpage;
    send_page_header(job, sent);
    log_line(MSG_HEADER_DONE, sent.pageno);
    send_page_data(job, sent.pageno, page.data.data(), page.size);
}

}  // namespace

// Runs after c.m_page has counted the page and lastpage is filled in, since it overwrites that
// flag. In an uncollated 3-page job, page 3 gets lastpage 0 and need_extra_page makes the same
// turn add page 4, which carries lastpage 1. A 4-page job leaves at the parity test and keeps its
// flag.
void odd_end_rule(page_job& job, printer_header& header) {
    page_counters& c = job.counters;
    if (job.plan.duplex == 0) return;
    if (c.job_end == 0 && cancel_job == 0) return;
    if (c.m_page % 2 == 0) return;
    header.lastpage = 0;
    c.need_extra_page = 1;
}

bool buffer_page(page_job& job, const printer_header& header, const jbig_page& page) {
    page_counters& c = job.counters;
    duplex_state& d = *job.duplex;
    log_line(MSG_DUPLEX_BUFF_LOAD, c.m_page, job.plan.collate, job.plan.duplex, header.lastpage);
    if (c.m_page % 2 != 0) {
        if (!load_sheet_buffer(d.buff1, c.m_page, page)) return false;
        // The buffer can be larger than the page, so the size is kept beside it; emit_sheet sends
        // just this many bytes.
        d.buff1_size = page.size;
        copy_fields(d.buff1_header, header);
        log_line(MSG_BUFF1_LOAD, c.m_page);
    } else {
        if (!load_sheet_buffer(d.buff2, c.m_page, page)) return false;
        d.buff2_size = page.size;
        copy_fields(d.buff2_header, header);
        log_line(MSG_BUFF2_LOAD, c.m_page);
    }
    return true;
}

bool add_blank_back_page(page_job& job) {
    page_counters& c = job.counters;
    const job_plan& plan = job.plan;
    // Raised first, so that the blank PBM, the encoded page and the buffer share one number and
    // emit_sheet finds an even count.
    ++c.m_page;
    if (!make_blank_pbm(plan.job_id, c.m_page, *job.encoder.spool)) return false;
    jbig_page page;
    if (!encode_page(job.encoder, c.m_page, page_kind::blank_back, page)) return false;

    printer_header header;
    header.pageno = c.m_page;
    header.firstpage = 0;
    header.lastpage = 1;
    log_line(MSG_EXTRA_LASTPAGE, c.m_page);
    header.datasize = static_cast<std::int32_t>(page.size);

    if (!plan.collate && plan.duplex == 1) {
        duplex_state& d = *job.duplex;
        if (!load_sheet_buffer(d.buff2, c.m_page, page)) return false;
        d.buff2_size = page.size;
        copy_fields(d.buff2_header, header);
        log_line(MSG_EXTRA_BUFF2_LOAD, c.m_page, d.buff2_header.lastpage);
    } else {
        send_blank_now(job, header, page);
    }
    log_line(MSG_EXTRA_JBG_DONE, c.m_page);
    return true;
}

// A front page's turn ends at the parity test and leaves the page in buff1. With 2 copies, the
// second sheet of a 4-page job goes out as records 5 to 8: record 6 carries lastpage 0, record 8
// lastpage 1. The count is tested after sending, so even 0 copies send one sheet.
void emit_sheet(page_job& job) {
    page_counters& c = job.counters;
    duplex_state& d = *job.duplex;
    if (c.m_page % 2 != 0) {
        log_line(MSG_NOT_EVEN_PAGE, c.m_page);
        return;
    }
    do {
        log_line(MSG_SHEET_PRINT, c.m_page, job.plan.collate, job.plan.duplex, c.copies_left);

        d.buff1_header.pageno = ++c.out_pageno;
        send_page_header(job, d.buff1_header);
        log_line(MSG_PAGE1_HEADER_DONE, d.buff1_header.pageno, c.m_page - 1, d.buff1_header.lastpage);
        send_page_data(job, d.buff1_header.pageno, d.buff1.data(), d.buff1_size);
        log_line(MSG_PAGE1_DATA_DONE);

        log_line(MSG_PAGE2_LASTPAGE, d.buff2_header.lastpage, c.copies_left, c.m_page);
        std::int32_t lastpage = d.buff2_header.lastpage;
        if (c.copies_left >= 2 && d.buff2_header.lastpage == 1) {
            log_line(MSG_FORCE_LAST_0);
            lastpage = 0;
        }
        if (c.copies_left == 1 && d.buff2_header.lastpage == 1) {
            log_line(MSG_FORCE_LAST_1);
            lastpage = 1;
        }
        log_line(MSG_SHEET_CURRENT_LASTPAGE, lastpage, c.m_page);

        d.buff2_header.pageno = ++c.out_pageno;
        // The adjusted flag goes into a copy: a 0 written to buff2_header would still be there for
        // the last copy, which could then not end the job.
        printer_header back = d.buff2_header;
        back.lastpage = lastpage;
        send_page_header(job, back);
        log_line(MSG_PAGE2_HEADER_DONE, back.pageno, c.m_page, lastpage);
        send_page_data(job, back.pageno, d.buff2.data(), d.buff2_size);
        log_line(MSG_PAGE2_DATA_DONE);

        --c.copies_left;
        log_line(MSG_SHEET_DONE);
    } while (c.copies_left > 0);
}

}  // namespace zovozezuv
