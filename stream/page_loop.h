// The page loop: one raster page per turn, from the first page's capture
// to the last record, with copies, collation, the last-page flag and
// cancellation.
#pragma once

#include "stream/page_job.h"

namespace zovozezuv {

enum class loop_end {
    finished,     // the last page went out, or the job was cancelled
    page_failed,  // a page could not be converted; earlier records are complete
};

[[nodiscard]] loop_end run_page_loop(page_job& job);

}  // namespace zovozezuv
