#include "convert/raster_pages.h"

#include <string>

#include "convert/capture.h"
#include "services/buffer.h"

namespace zovozezuv {
namespace {

// The coder's own copy of the rows, so that it codes them while they are
// written to the spool file; null when the page is coded on this thread
// anyway, or when there is no memory for the copy (the page is then coded
// once it is written).
unsigned char* room_for_copy(const bitmap_view& page, const stripe_pool* pool, std::vector<unsigned char>& copy) {
    if (!pool || pool->size() <= 1) return nullptr;
    const std::size_t bytes = page.row_bytes() * page.height;
    if (copy.size() < bytes && !try_resize(copy, bytes)) return nullptr;
    return copy.data();
}

}  // namespace

bool raster_pages::capture(int page) {
    coding_.abandon();
    taken_ = {};
    if (!take_page(raster_, header_, page, pixels_)) return false;
    taken_ = {pixels_.data(), header_.cupsWidth, header_.cupsHeight};
    std::string ignored;
    if (unsigned char* copy = room_for_copy(taken_, encoder_.pool, copy_))
        (void)coding_.start(taken_, copy, encoder_.pool, ignored);
    if (!write_page_pbm(header_, page, encoder_.job_id, *encoder_.spool, pixels_)) {
        coding_.abandon();
        return false;
    }
    return true;
}

next_page raster_pages::read_ahead() {
    return cupsRasterReadHeader2(raster_, &header_) ? next_page::another : next_page::end;
}

bool raster_pages::encode(int n, page_kind kind, jbig_page& out) {
    if (kind == page_kind::blank_back) {
        coding_.abandon();
        if (!make_blank_pbm(encoder_.job_id, n, encoder_.size, *encoder_.spool)) return false;
        return encode_page(encoder_, n, kind, buffers_, out);
    }
    return encode_captured(encoder_, n, kind, taken_, coding_, buffers_, out);
}

}  // namespace zovozezuv
