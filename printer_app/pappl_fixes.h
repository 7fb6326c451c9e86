// Two races of PAPPL 1.3.1 that a burst of jobs runs into, mended from
// outside the library (its Debian package is what the app runs on):
//
// - A job started twice. _papplPrinterCheckJobs looks at the printer's
//   processing job without its lock, then starts a thread for the first
//   pending job; the job stays pending until that thread runs. Two checks
//   at once (a Print-Job's document arriving while another job ends)
//   start two threads for one job, which then print it at once through
//   one driver session and complete it twice.
// - A deadlock. When a document copy fails (a PWG raster job while the
//   printer is busy, a client that breaks off), PAPPL takes the system's
//   lock while it holds the printer's, the reverse of the order the
//   state save takes them in.
//
// Both are mended by defining the two private entry points the library
// calls through its PLT (_papplJobProcess, the job thread's entry, and
// _papplJobCopyDocumentData), each of which then calls the library's own.
#pragma once

#include <pappl/pappl.h>

namespace zovozezuv::app {

// The system's save callback: saves the state to the file `state_file`
// (a const char*) names. It never runs while a document is being copied:
// a save asked for then is made by the last copy to end. False when the
// state could not be written.
bool save_state(pappl_system_t* system, void* state_file);

// Runs `work(ctx)` while no document copy is in progress, so that it may
// take printer locks under the system's; false (and nothing run) when a
// copy is in progress.
bool run_between_copies(void (*work)(void* ctx), void* ctx);

}  // namespace zovozezuv::app
