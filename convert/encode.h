// JBIG encoding and read-back: a PBM spool file becomes the page's JBIG
// spool file, which is then read whole into memory for the printer stream.
#pragma once

#include <cstdint>
#include <string>

#include "common/buffer.h"
#include "filter/spool.h"

namespace zovozezuv {

class stripe_pool;

enum class page_kind { raster, blank_back };

// One page's JBIG data as read back from its spool file.
struct jbig_page {
    byte_buffer data;
    std::int64_t size = 0;
};

// What the encoder needs of the job.
struct page_encoder {
    const spool_directory* spool = nullptr;
    int job_id = 0;
    stripe_pool* pool = nullptr;  // null: code on the calling thread
};

// Codes the PBM spool file `pbm_name` into the JBIG spool file `jbg_name`,
// then logs the equivalent pbmtojbg command line. False, after an
// "ERROR: " line, when the input can't be read or coded or the output
// can't be written in full.
[[nodiscard]] bool pbmtojbg(const page_encoder& encoder, int n, const std::string& pbm_name,
                            const std::string& jbg_name);

// The command line that re-encodes a page by hand, with the job's source
// page size.
std::string pbmtojbg_command(const std::string& pbm_name, const std::string& jbg_name);

// Measures the JBIG spool file `name` and reads it whole into `out`.
// False, after its log lines, when the file can't be opened, positioned,
// read in full or is too large for a page record.
[[nodiscard]] bool read_jbg(const spool_directory& spool, const std::string& name, int n, page_kind kind,
                            jbig_page& out);

// pbmtojbg then read_jbg for page `n`'s spool files.
[[nodiscard]] bool encode_page(const page_encoder& encoder, int n, page_kind kind, jbig_page& out);

}  // namespace zovozezuv
