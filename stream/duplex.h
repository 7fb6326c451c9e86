// Duplex sheet pairing: an odd converted page is a sheet's front, the next
// even one its back. Without collation every sheet goes out `copies` times,
// front and back together; a duplex job that ends on a front page gets a
// blank back page.
#pragma once

#include "stream/page_job.h"

namespace zovozezuv {

// In the record fill: a duplex job ending (or cancelled) on a front page
// sends that page with lastpage 0 and asks for a blank back page.
void odd_end_rule(page_job& job, printer_header& header);

// Holds the page in buff1 (odd m_page) or buff2 (even m_page) in place of
// sending it.
[[nodiscard]] bool buffer_page(page_job& job, const printer_header& header, const jbig_page& page);

// After the turn's clean-up: makes, encodes and buffers (or, collated,
// sends) the blank back page.
[[nodiscard]] bool add_blank_back_page(page_job& job);

// Last in the turn: sends the complete sheet copies_left times.
void emit_sheet(page_job& job);

}  // namespace zovozezuv
