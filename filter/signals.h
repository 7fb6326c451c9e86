// Cancellation: the scheduler cancels a job with SIGTERM.
#pragma once

#include "services/cancel_flag.h"

namespace zovozezuv {

// Logs the cancel and sets the flag handed to install_signal_handling.
void sighandler(int);

// SIGPIPE ignored, SIGTERM to sighandler for good, with interrupted system
// calls resumed; `cancel` gets its wake descriptor, so that reads of the
// raster that wait on silent input hear the cancel. `cancel` must live as
// long as the process.
void install_signal_handling(cancel_flag& cancel);

}  // namespace zovozezuv
