// SIGTERM and SIGINT while a job waits for a printer that does not
// answer. PAPPL stops its server once no job is active, or 60 seconds
// after the signal; a job whose device can't be opened stays active all
// that time, retrying every 5 seconds. Here such jobs are cancelled once
// the signal came, so that the server stops within a few seconds; jobs
// that print go on to their end as PAPPL lets them.
#pragma once

#include <pappl/pappl.h>

namespace zovozezuv::app {

// Adds the system's timer that takes over the two signals (after PAPPL's
// run loop has set its own handlers, which still run) and cancels the
// waiting jobs once one came.
bool watch_stop_signals(pappl_system_t* system);

}  // namespace zovozezuv::app
