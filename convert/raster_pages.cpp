#include "convert/raster_pages.h"

#include "convert/capture.h"
#include "services/messages.h"

namespace zovozezuv {
namespace {

// The sync word, and a page's header and rows, as an uncompressed stream
// holds them.
constexpr std::uint64_t sync_bytes = 4;

std::uint64_t page_bytes(const cups_page_header2_t& h) {
    return sizeof(cups_page_header2_t) + static_cast<std::uint64_t>(h.cupsBytesPerLine) * h.cupsHeight;
}

}  // namespace

raster_pages::raster_pages(const raster_input& input, const cups_page_header2_t& first,
                           const page_encoder& encoder)
    : input_(input), raster_(input.stream()), header_(first), encoder_(encoder), consumed_(sync_bytes + page_bytes(first)) {}

bool raster_pages::capture(int page) {
    page_ = page;
    return handleImg(raster_, header_, page, encoder_.job_id, *encoder_.spool);
}

next_page raster_pages::read_ahead() {
    const int next = page_ + 1;
    if (cupsRasterReadHeader2(raster_, &header_)) {
        consumed_ += page_bytes(header_);
        return check_page_header(header_, next) ? next_page::another : next_page::refused;
    }
    // libcups says the same for the end of the input and for a header it
    // can't read. The end is clean when the input is over, not cut by a
    // failed read, and, where the stream's layout tells, nothing of it is
    // left past the last page.
    const bool bytes_left = input_.read_error() != 0 || !input_.at_end() ||
                            (input_.uncompressed() && input_.bytes_read() > consumed_);
    if (!bytes_left) return next_page::end;
    log_line(MSG_HEADER_UNREADABLE, next);
    return next_page::unreadable;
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
