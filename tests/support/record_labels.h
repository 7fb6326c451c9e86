// Names the records of a printer stream after the fixture pages they carry:
// "P2(0,0,3)" is raster page 2 with firstpage 0, lastpage 0, pageno 3; "B"
// the blank back page.
#pragma once

#include <string>
#include <vector>

#include "tests/support/raster_fixture.h"
#include "tests/support/stream_reader.h"

namespace zovozezuv::test {

// The JBIG data the filter sends for `page` (coded as a whole image of its
// own size).
std::string jbig_of(const raster_page& page);

// One label per record; "?" for data that matches no page, "!" when a
// record's datasize disagrees with its data.
std::string describe_records(const parsed_stream& stream, const std::vector<raster_page>& pages,
                             const raster_page* blank = nullptr);

}  // namespace zovozezuv::test
