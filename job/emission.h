// Which record goes out next, and with which flags: the record fill of a
// converted page, then its emission once (collated), `copies` times in a
// row (simplex without collation) or held for its sheet (duplex without
// collation); at the end of the turn the blank back page and the sheet
// emission. Copies, collation and duplex sheets all read here; the page
// loop only calls these in turn.
#pragma once

#include "job/page_job.h"

namespace zovozezuv {

// Logs the first failed write to the printer stream, with its cause, once
// per job.
void note_stream_state(page_job& job);

// The record fill: the page's header as it is sent or held, firstpage for
// the first raster page, lastpage from the job's end (or a cancel seen
// now), then the odd-end rule.
printer_header fill_record(page_job& job, const jbig_page& page);

// In the record fill: a duplex job ending (or cancelled) on a front page
// sends that page with lastpage 0 and asks for a blank back page.
void odd_end_rule(page_job& job, printer_header& header);

// Sends or holds the page as the plan says. Fails when the page can't be
// held (no memory for the sheet buffer).
status emit_page(page_job& job, printer_header& header, const jbig_page& page);

// After the turn's clean-up: the blank back page when the odd-end rule
// asked for one, then, in a duplex job without collation, the sheet. Fails
// when the blank back page can't be made.
status finish_turn(page_job& job);

}  // namespace zovozezuv
