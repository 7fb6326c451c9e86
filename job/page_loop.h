// The page loop: one raster page per turn, from the first page's capture
// to the last record, with the cancel tests at their fixed points.
#pragma once

#include "job/page_job.h"

namespace zovozezuv {

[[nodiscard]] loop_end run_page_loop(page_job& job);

}  // namespace zovozezuv
