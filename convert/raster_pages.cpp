#include "convert/raster_pages.h"

#include "convert/capture.h"

namespace zovozezuv {

bool raster_pages::capture(int page) { return handleImg(raster_, header_, page, encoder_.job_id, *encoder_.spool); }

next_page raster_pages::read_ahead() {
    return cupsRasterReadHeader2(raster_, &header_) ? next_page::another : next_page::end;
}

bool raster_pages::encode(int n, page_kind kind, jbig_page& out) {
    if (kind == page_kind::blank_back && !make_blank_pbm(encoder_.job_id, n, encoder_.size, *encoder_.spool))
        return false;
    const bool coded = encode_page(encoder_, n, kind, out);
    // Read back, the page's JBIG data is in memory (and, in a duplex job,
    // goes into its sheet buffer from there): neither of its spool files
    // is needed any more.
    const spool_directory& spool = *encoder_.spool;
    spool.remove(spool.pbm_file(encoder_.job_id, n));
    spool.remove(spool.jbg_file(encoder_.job_id, n));
    return coded;
}

}  // namespace zovozezuv
