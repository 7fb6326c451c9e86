// JBIG encoding and read-back: a PBM spool file becomes the page's JBIG
// spool file, which is then read whole into memory for the printer stream.
#pragma once

#include <cstdint>
#include <string>

#include "convert/capture.h"
#include "convert/page_source.h"
#include "services/spool.h"

namespace zovozezuv {

class stripe_pool;

// What the encoder needs of the job.
struct page_encoder {
    const spool_directory* spool = nullptr;
    int job_id = 0;
    source_size size;             // the job's source page size
    stripe_pool* pool = nullptr;  // null: code on the calling thread
};

// Codes the PBM spool file `pbm` into the JBIG spool file `jbg`, then logs
// the equivalent pbmtojbg command line. False, after an "ERROR: " line,
// when the input can't be read or coded or the output can't be written in
// full.
[[nodiscard]] bool pbmtojbg(const page_encoder& encoder, int n, const spool_file& pbm, const spool_file& jbg);

// The command line that re-encodes a page by hand, with the job's source
// page size.
std::string pbmtojbg_command(source_size size, const spool_file& pbm, const spool_file& jbg);

// Measures the JBIG spool file `file` and reads it whole into `out`.
// False, after its log lines and one "ERROR: " line naming the page, the
// file and the cause, when the file can't be opened, positioned, read in
// full or is too large for a page record.
[[nodiscard]] bool read_jbg(const spool_directory& spool, const spool_file& file, int n, page_kind kind,
                            jbig_page& out);

// pbmtojbg then read_jbg for page `n`'s spool files.
[[nodiscard]] bool encode_page(const page_encoder& encoder, int n, page_kind kind, jbig_page& out);

}  // namespace zovozezuv
