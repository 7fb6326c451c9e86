// What the page loop and the duplex pairing share for one job: the plan
// made at job setup, the raster in hand, the counters, the sheet buffers
// and the printer stream.
#pragma once

#include <cups/raster.h>

#include <cstdint>
#include <cstdio>

#include "common/buffer.h"
#include "convert/encode.h"
#include "stream/records.h"

namespace zovozezuv {

// Decided once at job setup; the page loop follows it.
struct job_plan {
    int job_id = 0;
    int copies = 0;
    bool collate = false;
    int duplex = 0;
    // The source page size: the first raster page's bytes per line × 8
    // and its height.
    std::int32_t source_width = 0;
    std::int32_t source_height = 0;
};

// The sheet being formed in a duplex job without collation: the front
// page in buff1, the back page in buff2.
struct duplex_state {
    byte_buffer buff1;
    byte_buffer buff2;
    std::int64_t buff1_size = -1;
    std::int64_t buff2_size = -1;
    printer_header buff1_header;
    printer_header buff2_header;
};

inline constexpr std::size_t sheet_buffer_size = 4194304;

struct page_counters {
    std::int32_t page = 1;         // raster page in hand
    std::int32_t m_page = 0;       // pages converted, blank back page included
    std::int32_t out_pageno = 0;   // page records written
    std::int32_t copies_left = 0;  // copies of the page or sheet still to send
    std::int32_t job_end = 0;      // the page in hand is the job's last
    std::int32_t need_extra_page = 0;  // a blank back page follows the turn
};

// Standard output as the printer stream. The first failed write is kept,
// with its cause, so that the job can end with it.
struct printer_stream {
    std::FILE* out = stdout;
    bool failed = false;
    int error = 0;
};

struct page_job {
    cups_raster_t* raster = nullptr;
    cups_page_header2_t header{};  // the header of the page in hand
    job_plan plan;
    page_encoder encoder;
    duplex_state* duplex = nullptr;
    page_counters counters;
    printer_stream stream;
};

// Logs the first failed write to the printer stream, with its cause, and
// marks the stream failed.
void note_stream_state(printer_stream& stream);

// Record output shared by the page loop and the duplex pairing. Each page
// record is its header, written first, then its data; the data write logs
// the record for the scheduler's page accounting.
void send_page_header(page_job& job, const printer_header& header);
void send_page_data(page_job& job, std::int32_t pageno, const unsigned char* data, std::int64_t size);

// Copies `size` bytes of JBIG data into a sheet buffer, growing it when the
// page is larger than the buffer. False, after an "ERROR: " line, when
// there is no memory for it.
[[nodiscard]] bool load_sheet_buffer(byte_buffer& buffer, int n, const jbig_page& page);

}  // namespace zovozezuv
