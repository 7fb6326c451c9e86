// JBIG encoding and read-back: a page (the rows captured in memory, or a
// PBM spool file read back) becomes the page's JBIG spool file, which is
// then read whole into memory for the printer stream.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "convert/capture.h"
#include "convert/jbig_codec.h"
#include "convert/page_source.h"
#include "services/spool.h"

namespace zovozezuv {

class stripe_coding;
class stripe_pool;

// What the encoder needs of the job.
struct page_encoder {
    const spool_directory* spool = nullptr;
    int job_id = 0;
    source_size size;             // the job's source page size
    stripe_pool* pool = nullptr;  // null: code on the calling thread
    const log_target* log = nullptr;  // where the coding's lines go
};

// What a job keeps from page to page for coding, so that no page takes
// (and faults in) its large buffers anew.
struct coder_buffers {
    std::vector<unsigned char> pbm;    // a PBM spool file read back whole
    std::vector<unsigned char> coded;  // the JBIG data on its way to its spool file
};

// Codes the PBM spool file `pbm` into the JBIG spool file `jbg`, then logs
// the equivalent pbmtojbg command line. Fails when the input can't be
// read or coded or the output can't be written in full; the text is the
// page's "ERROR: " line, then the command line.
status pbmtojbg(const page_encoder& encoder, int n, const spool_file& pbm, const spool_file& jbg,
                            coder_buffers& buffers);

// The command line that re-encodes a page by hand, with the job's source
// page size.
std::string pbmtojbg_command(source_size size, const spool_file& pbm, const spool_file& jbg);

// A page record's datasize is a signed 32-bit count: fault::refused, with
// the page's "ERROR: " line, when `size` bytes of JBIG data don't fit.
status fits_page_record(int n, std::int64_t size);

// Measures the JBIG spool file `file` and reads it whole into `out`,
// logging its steps. Fails, with an "ERROR: " line naming the page, the
// file and the cause, when the file can't be opened, positioned
// (fault::position), read in full or is too large for a page record.
status read_jbg(const log_target& log, const spool_directory& spool, const spool_file& file, int n, page_kind kind,
                jbig_page& out);

// pbmtojbg then read_jbg for page `n`'s spool files.
status encode_page(const page_encoder& encoder, int n, page_kind kind, coder_buffers& buffers, jbig_page& out);

// As encode_page for page `n`, whose PBM spool file holds `page` already:
// codes the rows in memory in place of reading the file back. `coding`
// may have been coding them since they were captured (`early_start` is
// how that start went: its failure is the page's); else it codes them
// now, in place. The same log lines and errors, the same JBIG spool file.
status encode_captured(const page_encoder& encoder, int n, page_kind kind, const bitmap_view& page,
                       stripe_coding& coding, const status& early_start, coder_buffers& buffers, jbig_page& out);

}  // namespace zovozezuv
