#include "job/emission.h"

#include <cstring>
#include <limits>

#include "services/buffer.h"
#include "services/messages.h"

namespace zovozezuv {
namespace {

bool sheets_buffered(const job_plan& plan) { return !plan.collate && plan.duplex == 1; }

// Every record sent takes the next number of the stream.
std::int32_t next_pageno(page_job& job) { return ++job.counters.out_pageno; }

// Each page record is its header, written first, then its data. The
// scheduler's page accounting counts a record once it is written whole;
// after the first failed write nothing more is sent.
bool send_page_header(page_job& job, const printer_header& header) {
    const bool ok = write_page_header(*job.stream, header);
    note_stream_state(job);
    return ok;
}

bool send_page_data(page_job& job, std::int32_t pageno, const unsigned char* data, std::int64_t size) {
    const bool ok = write_page_data(*job.stream, data, size) && job.stream->flush();
    note_stream_state(job);
    if (ok) job.log->line(MSG_PAGE_ACCOUNTING, pageno);
    return ok;
}

// One copy less to send. The count starts at the job's copies, which may
// be any 32-bit value: zero or less means one copy, and the lowest value
// is not counted past.
void count_copy(page_counters& c) {
    if (c.copies_left > std::numeric_limits<std::int32_t>::min()) --c.copies_left;
}

// A cancel seen while copies go out: the copy about to go is the job's
// last, so that the stream ends well formed within one record (or one
// sheet) of the cancel.
bool cancel_ends_copies(page_job& job) {
    page_counters& c = job.counters;
    if (!job.cancelled()) return false;
    c.job_end = 1;
    job.log->line(MSG_CANCEL_COPIES, c.m_page, c.copies_left);
    return true;
}

// Holds converted page `n` as one side of the sheet: its JBIG data, copied
// into the side's buffer (grown when the page is larger), and four fields
// of its header; the side's header keeps the magic it was made with.
// Fails, with an "ERROR: " line, when there is no memory for the data.
status hold_side(held_side& side, int n, const printer_header& header, const jbig_page& page) {
    const auto size = static_cast<std::size_t>(page.size);
    if (!try_assign(side.data, page.data.data(), size))
        return fail(fault::no_memory, MSG_PAGE_NO_MEMORY, n, static_cast<unsigned long long>(size),
                    "the duplex sheet buffer");
    side.size = page.size;
    side.header.lastpage = header.lastpage;
    side.header.datasize = header.datasize;
    side.header.pageno = header.pageno;
    side.header.firstpage = header.firstpage;
    return {};
}

// Sends one page record: `header` takes the stream's next number as its
// pageno and goes out with `lastpage` (the stored header keeps its own),
// then `size` bytes of `data`. `header_done` logs the line that follows
// the header, with the header as sent; `data_done` the line, if any, that
// follows the data. False after a failed write, which ends the record
// there.
template <typename HeaderDone, typename DataDone>
bool send_record(page_job& job, printer_header& header, std::int32_t lastpage, const unsigned char* data,
                 std::int64_t size, HeaderDone header_done, DataDone data_done) {
    header.pageno = next_pageno(job);
    printer_header sent = header;
    sent.lastpage = lastpage;
    if (!send_page_header(job, sent)) return false;
    header_done(job, sent);
    if (!send_page_data(job, sent.pageno, data, size)) return false;
    data_done(job);
    return true;
}

void log_header_done(const page_job& job, const printer_header& sent) {
    job.log->line(MSG_HEADER_DONE, sent.pageno);
}

void log_data_done(const page_job& job) { job.log->line(MSG_DATA_DONE); }

bool send_once(page_job& job, printer_header& header, const jbig_page& page) {
    job.log->line(MSG_CURRENT_LASTPAGE, header.lastpage, job.counters.m_page);
    return send_record(job, header, header.lastpage, page.data.data(), page.size, log_header_done, log_data_done);
}

// The lastpage of the next copy of a page, `lastpage` as it stands: while
// copies of the job's last page remain, a copy is not the last; a cancel
// makes the copy in hand the job's last.
std::int32_t copy_lastpage(const page_job& job, std::int32_t lastpage, bool jobs_last_page, int copies_left,
                           bool cancelled) {
    if (copies_left >= 2 && jobs_last_page && !cancelled) {
        job.log->line(MSG_FORCE_LAST_0);
        return 0;
    }
    if ((copies_left == 1 && jobs_last_page) || cancelled) {
        job.log->line(MSG_FORCE_LAST_1);
        return 1;
    }
    return lastpage;
}

// Simplex without collation: the page `copies` times in a row, at least
// once; only the last copy of the job's last page keeps lastpage 1.
void emit_copies(page_job& job, printer_header& header, const jbig_page& page) {
    page_counters& c = job.counters;
    const job_plan& plan = job.plan;
    job.log->line(MSG_BUFF_LOAD, c.m_page, plan.collate, plan.duplex);
    do {
        job.log->line(MSG_PRINT_PAGE, c.m_page, plan.collate, plan.duplex, c.copies_left);
        const bool cancelled = cancel_ends_copies(job);
        header.lastpage = copy_lastpage(job, header.lastpage, c.job_end == 1, c.copies_left, cancelled);
        if (!send_once(job, header, page) || cancelled) return;
        count_copy(c);
    } while (c.copies_left > 0);
}

// Collated: the raster holds every copy already, so each page goes once.
void emit_single(page_job& job, printer_header& header, const jbig_page& page) {
    const page_counters& c = job.counters;
    job.log->line(MSG_PRINT_PAGE, c.m_page, job.plan.collate, job.plan.duplex, c.copies_left);
    (void)send_once(job, header, page);
}

// Holds the page as the sheet's front (odd m_page) or back (even m_page)
// in place of sending it.
status buffer_page(page_job& job, const printer_header& header, const jbig_page& page) {
    const page_counters& c = job.counters;
    duplex_state& d = *job.duplex;
    job.log->line(MSG_DUPLEX_BUFF_LOAD, c.m_page, job.plan.collate, job.plan.duplex, header.lastpage);
    const bool front = c.m_page % 2 != 0;
    status held = hold_side(front ? d.front : d.back, c.m_page, header, page);
    if (held) job.log->line(front ? MSG_BUFF1_LOAD : MSG_BUFF2_LOAD, c.m_page);
    return held;
}

// A collated job sends the blank back page at once, a single time. With
// more than one copy, pdftopdf has put every copy into the raster, so this
// blank page ends the first copy only and must not end the job.
void send_blank_now(page_job& job, printer_header& header, const jbig_page& page) {
    page_counters& c = job.counters;
    job.log->line(MSG_EXTRA_CURRENT_LASTPAGE, header.lastpage, c.m_page);
    std::int32_t lastpage = header.lastpage;
    if (job.plan.copies > 1 && lastpage == 1) {
        job.log->line(MSG_FORCE_EXTRA_LAST_0, lastpage, job.plan.copies);
        lastpage = 0;
    }
    // This record logs no line after its data.
    (void)send_record(job, header, lastpage, page.data.data(), page.size, log_header_done, [](const page_job&) {});
}

// Makes, encodes and holds (or, collated, sends) the blank back page.
status add_blank_back_page(page_job& job) {
    page_counters& c = job.counters;
    const job_plan& plan = job.plan;
    ++c.m_page;
    jbig_page page;
    if (status coded = job.pages->encode(c.m_page, page_kind::blank_back, page); !coded) return coded;

    printer_header header;
    header.pageno = c.m_page;
    header.firstpage = 0;
    header.lastpage = 1;
    job.log->line(MSG_EXTRA_LASTPAGE, c.m_page);
    header.datasize = static_cast<std::int32_t>(page.size);

    if (sheets_buffered(plan)) {
        held_side& back = job.duplex->back;
        if (status held = hold_side(back, c.m_page, header, page); !held) return held;
        job.log->line(MSG_EXTRA_BUFF2_LOAD, c.m_page, back.header.lastpage);
    } else {
        send_blank_now(job, header, page);
    }
    job.log->line(MSG_EXTRA_JBG_DONE, c.m_page);
    return {};
}

// Last in the turn: sends the complete sheet copies_left times, at least
// once; only the back page of the last copy of the job's last sheet keeps
// lastpage 1.
void emit_sheet(page_job& job) {
    page_counters& c = job.counters;
    duplex_state& d = *job.duplex;
    if (c.m_page % 2 != 0) {
        job.log->line(MSG_NOT_EVEN_PAGE, c.m_page);
        return;
    }
    // Both sides as sent, and m_page (the front's is one less).
    const auto front_done = [&c](const page_job& j, const printer_header& sent) {
        j.log->line(MSG_PAGE1_HEADER_DONE, sent.pageno, c.m_page - 1, sent.lastpage);
    };
    const auto front_data_done = [](const page_job& j) { j.log->line(MSG_PAGE1_DATA_DONE); };
    const auto back_done = [&c](const page_job& j, const printer_header& sent) {
        j.log->line(MSG_PAGE2_HEADER_DONE, sent.pageno, c.m_page, sent.lastpage);
    };
    const auto back_data_done = [](const page_job& j) { j.log->line(MSG_PAGE2_DATA_DONE); };
    held_side& front = d.front;
    held_side& back = d.back;
    do {
        job.log->line(MSG_SHEET_PRINT, c.m_page, job.plan.collate, job.plan.duplex, c.copies_left);
        const bool cancelled = cancel_ends_copies(job);

        if (!send_record(job, front.header, front.header.lastpage, front.data.data(), front.size, front_done,
                         front_data_done))
            return;

        job.log->line(MSG_PAGE2_LASTPAGE, back.header.lastpage, c.copies_left, c.m_page);
        const std::int32_t lastpage =
            copy_lastpage(job, back.header.lastpage, back.header.lastpage == 1, c.copies_left, cancelled);
        job.log->line(MSG_SHEET_CURRENT_LASTPAGE, lastpage, c.m_page);
        if (!send_record(job, back.header, lastpage, back.data.data(), back.size, back_done, back_data_done))
            return;

        count_copy(c);
        job.log->line(MSG_SHEET_DONE);
        if (cancelled) return;
    } while (c.copies_left > 0);
}

}  // namespace

void note_stream_state(page_job& job) {
    if (job.stream_failure_logged || !job.stream->failed()) return;
    job.stream_failure_logged = true;
    job.log->line(MSG_STREAM_WRITE_FAILED, std::strerror(job.stream->error()));
}

printer_header fill_record(page_job& job, const jbig_page& page) {
    page_counters& c = job.counters;
    printer_header header;
    if (c.page == 1) header.firstpage = 1;
    if (job.cancelled()) {
        c.job_end = 1;
        job.log->line(MSG_CANCEL_LAST, c.page, c.m_page);
    }
    header.lastpage = c.job_end;
    odd_end_rule(job, header);
    header.datasize = static_cast<std::int32_t>(page.size);
    return header;
}

void odd_end_rule(page_job& job, printer_header& header) {
    page_counters& c = job.counters;
    if (job.plan.duplex == 0) return;
    if (c.job_end == 0 && !job.cancelled()) return;
    if (c.m_page % 2 == 0) return;
    header.lastpage = 0;
    c.need_extra_page = 1;
}

status emit_page(page_job& job, printer_header& header, const jbig_page& page) {
    if (job.plan.collate) {
        emit_single(job, header, page);
    } else if (job.plan.duplex == 1) {
        return buffer_page(job, header, page);
    } else {
        emit_copies(job, header, page);
    }
    return {};
}

status finish_turn(page_job& job) {
    if (job.counters.need_extra_page == 1) {
        if (status added = add_blank_back_page(job); !added) return added;
    }
    if (sheets_buffered(job.plan)) emit_sheet(job);
    return {};
}

}  // namespace zovozezuv
