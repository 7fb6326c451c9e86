// The job core's plain types: the plan a front end makes before the first
// page, the sheet buffers, how a job's page loop ended, and the option
// helpers both front ends use to make their plan and job record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "job/records.h"

namespace zovozezuv {

// Decided once before the first page; the page loop follows it.
struct job_plan {
    int job_id = 0;
    int copies = 0;
    bool collate = false;  // every copy is in the pages given; each page goes once
    int duplex = 0;
};

// One side of the sheet being formed: the page's JBIG data (only the
// first `size` bytes are the page's; a buffer is never cleared), and a copy
// of its record header, whose pageno is replaced each time it is sent.
struct held_side {
    std::vector<unsigned char> data;
    std::int64_t size = -1;
    printer_header header;
};

// The sheet being formed in a duplex job without collation: the front
// page (buff1, as the log calls it) and the back page (buff2).
struct duplex_state {
    held_side front;
    held_side back;
};

inline constexpr std::size_t sheet_buffer_size = 4194304;

// Room for a sheet of sheet_buffer_size bytes a side. False when there is
// no memory.
[[nodiscard]] bool allocate_sheet_buffers(duplex_state& sheets);

// Whether copies of a job with this multiple-document-handling value
// are collated: every value but separate-documents-uncollated-copies
// collates, as pdftopdf reads it.
bool handling_collates(const char* multiple_document_handling);

// The job record's text: the options as the front end received them,
// " copies=1" and " jobId=" with the job's own text for its number.
std::string make_job_params(const char* options, const char* job_arg);

enum class loop_end {
    finished,       // the last page went out, or the job was cancelled
    page_failed,    // a page could not be converted; earlier records are complete
    input_broken,   // the pages after the last one sent can't be read
    stream_failed,  // the printer stream could not be written
};

}  // namespace zovozezuv
