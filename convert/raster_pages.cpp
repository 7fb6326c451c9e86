#include "convert/raster_pages.h"

#include <string>

#include "convert/capture.h"
#include "services/messages.h"

namespace zovozezuv {
namespace {

// A page's header and rows, as an uncompressed stream holds them.
std::uint64_t page_bytes(const cups_page_header2_t& h) {
    return sizeof(cups_page_header2_t) + static_cast<std::uint64_t>(h.cupsBytesPerLine) * h.cupsHeight;
}

}  // namespace

raster_pages::raster_pages(raster_input& input, const cups_page_header2_t& first, const spool_directory& spool,
                           int job_id, stripe_pool* pool, const log_target& log)
    : input_(input),
      log_(log),
      raster_(input.stream()),
      header_(first),
      encoder_{&spool, job_id,
               {static_cast<std::int32_t>(first.cupsBytesPerLine * 8), static_cast<std::int32_t>(first.cupsHeight)},
               pool, &log},
      consumed_(raster_sync_bytes + page_bytes(first)) {}

status raster_pages::capture(int page) {
    page_ = page;
    coding_.abandon();
    taken_ = {};
    if (status taken = take_page(log_, input_, header_, page, pixels_); !taken) return taken;
    taken_ = {pixels_.data(), header_.cupsWidth, header_.cupsHeight};
    // The coder only reads the rows: on a pool of threads it codes them
    // while they are written to the spool file. A page that can't start
    // here fails with that cause when it is coded.
    early_start_ = {};
    if (encoder_.pool && encoder_.pool->size() > 1) early_start_ = coding_.start(taken_, encoder_.pool);
    status written = write_page_pbm(header_, page, encoder_.job_id, *encoder_.spool, pixels_);
    if (!written) coding_.abandon();
    return written;
}

page_ahead raster_pages::read_ahead() {
    const int next = page_ + 1;
    if (cupsRasterReadHeader2(raster_, &header_)) {
        consumed_ += page_bytes(header_);
        status checked = check_page_header(header_, next);
        return {checked ? next_page::another : next_page::refused, std::move(checked)};
    }
    // A cancel that cut the input short ends the job with the page in hand.
    if (input_.cancelled()) {
        log_.line(MSG_INPUT_CANCELLED, page_);
        return {next_page::end, {}};
    }
    // libcups says the same for the end of the input and for a header it
    // can't read. The end is clean when the input is over, not cut by a
    // failed read, and, where the stream's layout tells, nothing of it is
    // left past the last page.
    const bool bytes_left = input_.read_error() != 0 || !input_.at_end() ||
                            (input_.uncompressed() && input_.bytes_read() > consumed_);
    if (!bytes_left) return {next_page::end, {}};
    return {next_page::unreadable, fail(fault::refused, MSG_HEADER_UNREADABLE, next)};
}

status raster_pages::encode(int n, page_kind kind, jbig_page& out) {
    status coded;
    if (kind == page_kind::blank_back) {
        coding_.abandon();
        coded = make_blank_pbm(log_, encoder_.job_id, n, encoder_.size, *encoder_.spool);
        if (coded) coded = encode_page(encoder_, n, kind, buffers_, out);
    } else {
        coded = encode_captured(encoder_, n, kind, taken_, coding_, early_start_, buffers_, out);
    }
    // Read back, the page's JBIG data is in memory (and, in a duplex job,
    // goes into its sheet buffer from there): neither of its spool files
    // is needed any more.
    const spool_directory& spool = *encoder_.spool;
    spool.remove(spool.pbm_file(encoder_.job_id, n));
    spool.remove(spool.jbg_file(encoder_.job_id, n));
    return coded;
}

}  // namespace zovozezuv
