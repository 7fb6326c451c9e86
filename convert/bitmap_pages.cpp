/*
 * Carries each page bitmap from give() through capture() to encode(). give() checks a page and
 * holds it, capture() moves it in hand and starts its coding on the pool, and encode() collects
 * the result. A coding start that fails is kept in coding_start_ until encode() reports it.
 */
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

// The page's record data from how its coding went.
status coded_page(int n, const status& coded, jbig_page& out) {
    if (!coded) {
        out.data = {};
        return fail(coded.code, MSG_BITMAP_ENCODE_FAILED, n, coded.text.c_str());
    }
    out.size = static_cast<std::int64_t>(out.data.size());
    return fits_page_record(n, out.size);
}

}  // namespace

status bitmap_pages::collect_page(int n, jbig_page& out) {
    status coded = coding_start_;
    if (coded) coded = coding_.finish(out.data);
    return coded_page(n, coded, out);
}

status bitmap_pages::give(page_bitmap page) {
    cups_page_header2_t header{};
    header.cupsBitsPerPixel = 1;
    header.cupsColorSpace = CUPS_CSPACE_K;  // the bitmaps are black-is-1
    header.cupsNumColors = 1;
    header.cupsWidth = page.width;
    header.cupsHeight = page.height;
    header.cupsBytesPerLine = page.bytes_per_line;
    // The count goes up for refused pages too, so an error names the page by its place among those
    // given.
    status checked = check_page_header(header, ++given_count_);
    if (!checked) return checked;
    // Surplus rows are accepted; too few are refused without a message, as coding would read past
    // their end.
    if (page.rows.size() < static_cast<std::size_t>(page.height) * page.bytes_per_line) return {fault::refused, {}};
    given_ = std::move(page);
    has_given_ = true;
    return {};
}

status bitmap_pages::capture(int page) {
    if (!has_given_) return fail(fault::refused, MSG_BITMAP_MISSING, page);
    // The earlier coding was given a view into in_hand_.rows, so it is dropped before those rows
    // are replaced.
    coding_.abandon();
    in_hand_ = std::move(given_);
    given_ = page_bitmap{};
    has_given_ = false;
    if (source_width_ == 0) {
        // Whole bytes, padding included: a first page 4961 pixels wide has 621 bytes per line and
        // gives 4968.
        source_width_ = in_hand_.bytes_per_line * 8;
        source_height_ = in_hand_.height;
    }
    log_.line(MSG_PRINTING_PAGE, page);
    // A page that can't start coding fails with that cause when it is
    // collected.
    coding_start_ = coding_.start(bitmap_view{in_hand_.rows.data(), in_hand_.width, in_hand_.height}, &pool_);
    return {};
}

page_ahead bitmap_pages::read_ahead() { return {has_given_ ? next_page::another : next_page::end, {}}; }

status bitmap_pages::encode(int n, page_kind kind, jbig_page& out) {
    if (kind == page_kind::raster) return collect_page(n, out);
    // Any other kind is coded here as an all-zero, hence white, page of the first page's size.
    std::vector<unsigned char> white;
    if (!try_resize(white, static_cast<std::size_t>(source_width_ / 8) * source_height_))
        return fail(fault::no_memory, MSG_PAGE_NO_MEMORY, n,
                    static_cast<unsigned long long>(source_width_ / 8) * source_height_, "page bitmap");
    const bitmap_view image{white.data(), source_width_, source_height_};
    return coded_page(n, jbig_encode_parallel(image, pool_, out.data), out);
}

}  // namespace zovozezuv
