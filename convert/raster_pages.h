// The CUPS filter's page source: CUPS raster read through libcups, each
// page passing through its PBM and JBIG spool files. A page's rows stay
// in memory from capture to coding, and are coded on the stripe pool from
// the moment they are read, while the main thread writes them to their
// PBM spool file; the buffers are the job's, kept from page to page.
#pragma once

#include <cups/raster.h>

#include <cstdint>
#include <vector>

#include "convert/encode.h"
#include "convert/jbig_stripes.h"
#include "convert/page_source.h"
#include "services/raster_input.h"

namespace zovozezuv {

class raster_pages final : public page_source {
public:
    // `first` is the job's first page header, read from `input` and
    // checked already; it gives the job's source page size. The pages'
    // spool files are the job's in `spool`; null `pool`: pages are coded
    // on the calling thread. The pages' lines go to `log`.
    raster_pages(raster_input& input, const cups_page_header2_t& first, const spool_directory& spool, int job_id,
                 stripe_pool* pool, const log_target& log);

    status capture(int page) override;
    // A header that libcups can't read while input is left is an
    // unreadable page; a page the printer can't take is refused.
    page_ahead read_ahead() override;
    status encode(int n, page_kind kind, jbig_page& out) override;

private:
    raster_input& input_;
    const log_target& log_;
    cups_raster_t* raster_;
    cups_page_header2_t header_;  // the header of the page in hand
    page_encoder encoder_;
    int page_ = 0;                       // the raster page in hand
    std::uint64_t consumed_ = 0;         // what the pages so far take of an uncompressed stream
    std::vector<unsigned char> pixels_;  // the rows of the page taken in last, as read
    bitmap_view taken_;
    coder_buffers buffers_;
    status early_start_;    // how the coding started at capture, when it did
    stripe_coding coding_;  // last, so that it waits for its tasks before the rows go
};

}  // namespace zovozezuv
