#include "convert/raster_pages.h"

#include "convert/capture.h"

namespace zovozezuv {

bool raster_pages::capture(int page) {
    taken_ = {};
    if (!handleImg(raster_, header_, page, encoder_.job_id, *encoder_.spool, pixels_)) return false;
    taken_ = {pixels_.data(), header_.cupsWidth, header_.cupsHeight};
    return true;
}

next_page raster_pages::read_ahead() {
    return cupsRasterReadHeader2(raster_, &header_) ? next_page::another : next_page::end;
}

bool raster_pages::encode(int n, page_kind kind, jbig_page& out) {
    if (kind == page_kind::blank_back) {
        if (!make_blank_pbm(encoder_.job_id, n, encoder_.size, *encoder_.spool)) return false;
        return encode_page(encoder_, n, kind, buffers_, out);
    }
    return encode_captured(encoder_, n, kind, taken_, buffers_, out);
}

}  // namespace zovozezuv
