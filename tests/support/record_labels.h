// Names the records of a printer stream after the fixture pages they carry:
// "P2(0,0,3)" is raster page 2 with firstpage 0, lastpage 0, pageno 3; "B"
// the blank back page.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/raster_fixture.h"
#include "tests/support/stream_reader.h"

namespace zovozezuv::test {

// What JBIG-KIT's pbmtojbg makes of the PBM file `pbm` of a page of
// `width` × `height` pixels, with the options of the filter's equivalent
// command (-x and -y at least the page's size, so that it codes one
// layer); "pbmtojbg failed" when it could not.
std::string reference_jbig(const std::string& pbm, std::uint32_t width, std::uint32_t height);

// The JBIG data the filter must send for `page`: what JBIG-KIT's pbmtojbg
// makes of the page's PBM file with the filter's options (not the
// project's own coder).
std::string jbig_of(const raster_page& page);

// One label per record; "?" for data that matches no page, "!" when a
// record's datasize is not the distance to the next record's magic (or to
// the stream's end).
std::string describe_records(const parsed_stream& stream, const std::vector<raster_page>& pages,
                             const raster_page* blank = nullptr);

}  // namespace zovozezuv::test
