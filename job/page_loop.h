// The page loop's steps: one raster page per turn, from the page's
// capture to its last record, with the cancel tests at their fixed points.
// A turn is taking the page in, then sending it once what follows it is
// known.
#pragma once

#include "job/page_job.h"

namespace zovozezuv {

// Whether another turn runs: not after the job's last page, a cancel or a
// failed write.
bool turn_due(const page_job& job);

// The turn's first step: the page in hand is taken in from the source.
status take_turn_page(page_job& job);

// The rest of the turn, `next` being what follows the page in hand.
status finish_page_turn(page_job& job, next_page next);

// How the loop ended once no turn is due; `page_failed` when a turn failed.
loop_end loop_result(const page_job& job, bool page_failed);

}  // namespace zovozezuv
