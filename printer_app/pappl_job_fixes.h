// Races of PAPPL 1.3.1 that a burst of jobs runs into, mended from
// outside the library (its Debian package is what the app runs on):
//
// - A job started twice, two jobs printing at once. A job becomes the
//   printer's processing job only when its thread has started, while
//   _papplPrinterCheckJobs (unlocked) and the PWG raster path of a
//   Print-Job take a printer without one as free. Two checks at once (a
//   Print-Job's document arriving while another job ends) start two
//   threads for one job, which then print it at once through one driver
//   session and complete it twice; a PWG raster stream arriving then
//   prints beside the job, and whichever ends first closes the device
//   under the other. Here a job thread takes only a pending job no other
//   thread has in hand, and a printer prints one job at a time.
// - A cancel lost, and a job freed while the history still lists it. A
//   job thread moves its job to processing without looking at its state
//   again: a pending job cancelled just before is printed all the same,
//   ends in the history twice, and is freed from it once, leaving a
//   dangling entry that a later clean or the server's exit frees again.
//   Here a cancel waits for a job's start under way to reach processing,
//   and the job is then cancelled as a printing job is.
// - A deadlock. When a document copy fails (a PWG raster job while the
//   printer is busy, a client that breaks off), PAPPL takes the system's
//   lock while it holds the printer's, the reverse of the order the
//   state save takes them in.
//
// They are mended by defining entry points the library calls through its
// PLT (_papplJobProcess, the job thread's entry, _papplJobProcessRaster,
// _papplJobCopyDocumentData, papplJobCancel and papplPrinterCancelAllJobs),
// each of which then calls the library's own.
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
