// Page capture: one raster page into its PBM spool file, and the blank
// back page of a duplex job.
#pragma once

#include <cups/raster.h>

#include <cstdint>
#include <vector>

#include "services/error.h"
#include "services/log.h"
#include "services/raster_input.h"
#include "services/spool.h"

namespace zovozezuv {

// The job's source page size: the first raster page's bytes per line × 8
// and its height. The blank back page has this size.
struct source_size {
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// The largest page bitmap the filter holds in memory: enough for an A0
// sheet at 1200 dpi.
inline constexpr std::uint64_t max_page_bytes = 512ull << 20;
// The longest side of a page in pixels: 5.5 m at 1200 dpi.
inline constexpr std::uint32_t max_page_side = 1u << 18;

// Refuses a page the printer can't take before anything of it is read or
// written: a depth other than 1 bit, a colour space other than black (K)
// or luminance (W, SW), more than one colour, an unknown colour order, an
// empty page, bytes per line that don't match the width, a size beyond
// the printer stream's fields or the filter's memory: fault::refused with
// an "ERROR: " line naming the page.
status check_page_header(const cups_page_header2_t& header, int page);

// Turns a page read with read_page_pixels into the printer's black-is-1
// bitmap when the page is white-is-1, with the bits past the width left
// clear.
void make_black_is_one(const cups_page_header2_t& header, std::vector<unsigned char>& pixels);

// Reads the pixel data of the page whose header is `header` (checked with
// check_page_header) into `pixels`, filled with the page's white first,
// and sets `got` to the number of bytes the raster delivered: a raster
// that ends inside the page leaves the rest white. Fails with an "ERROR: "
// line when there is no memory for the page.
status read_page_pixels(raster_input& raster, const cups_page_header2_t& header, int page,
                        std::vector<unsigned char>& pixels, unsigned& got);

// The capture of a page (handleImg, as the log calls it) in two steps,
// for a caller that starts on the pixels before they are written to the
// spool file. take_page checks the header, logs the page's start and
// reads its pixels into `pixels` (a buffer the job keeps from page to
// page), black-is-1; a raster that ends inside the page leaves the rest
// white. write_page_pbm writes them behind a P4 header into the PBM spool
// file of `page`. Each fails with an "ERROR: " line when the page can't
// be held or its file can't be written.
status take_page(const log_target& log, raster_input& raster, const cups_page_header2_t& header, int page,
                 std::vector<unsigned char>& pixels);
status write_page_pbm(const cups_page_header2_t& header, int page, int job_id, const spool_directory& spool,
                      const std::vector<unsigned char>& pixels);

// Writes a white page of the job's source size into the PBM spool file of
// page `n`, unless a file of that name exists already.
status make_blank_pbm(const log_target& log, int job_id, int n, source_size size, const spool_directory& spool);

}  // namespace zovozezuv
