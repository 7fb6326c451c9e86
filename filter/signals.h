// Cancellation: the scheduler cancels a job with SIGTERM.
#pragma once

#include <csignal>

namespace zovozezuv {

// Set to 1 by sighandler; read afresh at each test of the page loop.
extern volatile std::sig_atomic_t cancel_job;

void sighandler(int);

// SIGPIPE ignored, SIGTERM to sighandler for good, with interrupted system
// calls resumed.
void install_signal_handling();

}  // namespace zovozezuv
