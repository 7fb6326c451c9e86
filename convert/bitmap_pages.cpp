#include "convert/bitmap_pages.h"

#include <string>
#include <utility>

#include "convert/capture.h"
#include "convert/encode.h"
#include "convert/jbig_stripes.h"
#include "services/buffer.h"
#include "services/messages.h"

namespace zovozezuv {
namespace {

bool code_bitmap(stripe_pool& pool, int n, const bitmap_view& image, jbig_page& out) {
    std::string error;
    if (!jbig_encode_parallel(image, pool, out.data, error)) {
        log_line(MSG_BITMAP_ENCODE_FAILED, n, error.c_str());
        return false;
    }
    out.size = static_cast<std::int64_t>(out.data.size());
    return fits_page_record(n, out.size);
}

}  // namespace

bool bitmap_pages::collect_page(int n, jbig_page& out) {
    std::string error = coding_error_;
    if (!coding_.started() || !coding_.finish(out.data, error)) {
        out.data = {};
        log_line(MSG_BITMAP_ENCODE_FAILED, n, error.c_str());
        return false;
    }
    out.size = static_cast<std::int64_t>(out.data.size());
    return fits_page_record(n, out.size);
}

bool bitmap_pages::give(page_bitmap page) {
    cups_page_header2_t header{};
    header.cupsBitsPerPixel = 1;
    header.cupsColorSpace = CUPS_CSPACE_K;  // the bitmaps are black-is-1
    header.cupsNumColors = 1;
    header.cupsWidth = page.width;
    header.cupsHeight = page.height;
    header.cupsBytesPerLine = page.bytes_per_line;
    if (!check_page_header(header, ++given_count_) ||
        page.rows.size() < static_cast<std::size_t>(page.height) * page.bytes_per_line)
        return false;
    given_ = std::move(page);
    has_given_ = true;
    return true;
}

bool bitmap_pages::capture(int page) {
    if (!has_given_) {
        log_line(MSG_BITMAP_MISSING, page);
        return false;
    }
    coding_.abandon();
    in_hand_ = std::move(given_);
    given_ = page_bitmap{};
    has_given_ = false;
    if (source_width_ == 0) {
        source_width_ = in_hand_.bytes_per_line * 8;
        source_height_ = in_hand_.height;
    }
    log_line(MSG_PRINTING_PAGE, page);
    coding_error_.clear();
    (void)coding_.start(bitmap_view{in_hand_.rows.data(), in_hand_.width, in_hand_.height}, &pool_, coding_error_);
    return true;
}

next_page bitmap_pages::read_ahead() { return has_given_ ? next_page::another : next_page::end; }

bool bitmap_pages::encode(int n, page_kind kind, jbig_page& out) {
    if (kind == page_kind::raster) return collect_page(n, out);
    std::vector<unsigned char> white;
    if (!try_resize(white, static_cast<std::size_t>(source_width_ / 8) * source_height_)) {
        log_line(MSG_PAGE_NO_MEMORY, n, static_cast<unsigned long long>(source_width_ / 8) * source_height_,
                 "page bitmap");
        return false;
    }
    return code_bitmap(pool_, n, bitmap_view{white.data(), source_width_, source_height_}, out);
}

}  // namespace zovozezuv
