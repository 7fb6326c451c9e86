#include "printer_app/pappl_job_fixes.h"

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "printer_app/app_messages.h"

namespace zovozezuv::app {
namespace {

using job_process_fn = void* (*)(pappl_job_t*);
using copy_document_fn = void (*)(pappl_client_t*, pappl_job_t*);
using process_raster_fn = void (*)(pappl_job_t*, pappl_client_t*);
using cancel_job_fn = void (*)(pappl_job_t*);
using cancel_all_fn = void (*)(pappl_printer_t*);

// The library's own definition of a function this program also defines.
template <class Function>
Function library_definition(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

// The jobs a job thread has in hand. A second thread for one of them, or
// a thread for a job that is no longer pending, ends at once.
std::mutex jobs_mutex;
std::unordered_set<const pappl_job_t*> jobs_in_hand;

bool pending(pappl_job_t* job) { return papplJobGetState(job) == IPP_JSTATE_PENDING; }

// A job that can print: pending, with its spooled file.
bool printable(pappl_job_t* job) { return pending(job) && papplJobGetFilename(job) != nullptr; }

enum class take {
    taken,
    in_hand,      // another thread has it
    streamed,     // a raster stream, which its client's thread prints
    not_pending,  // cancelled before its thread ran
};

take take_job(pappl_job_t* job) {
    std::lock_guard<std::mutex> lock(jobs_mutex);
    if (jobs_in_hand.count(job) != 0) return take::in_hand;
    if (!pending(job)) return take::not_pending;
    if (!papplJobGetFilename(job)) return take::streamed;
    jobs_in_hand.insert(job);
    return take::taken;
}

void release_job(pappl_job_t* job) {
    std::lock_guard<std::mutex> lock(jobs_mutex);
    jobs_in_hand.erase(job);
}

// The jobs whose thread found them pending and has handed them to the
// library, which moves them to processing a moment later. A cancel of a
// pending job moves it to the history at once, so one that came between
// the two would be lost: the library would then print the job and add it
// to the history a second time, and free it from there while the other
// entry still points at it. A cancel waits until such a job is
// processing, when it is cancelled as a printing job is.
std::mutex start_mutex;
std::unordered_set<pappl_job_t*> jobs_starting;

// True, with the job marked as starting, when it is still pending.
bool begin_start(pappl_job_t* job, bool (*may_start)(pappl_job_t*)) {
    std::lock_guard<std::mutex> lock(start_mutex);
    if (!may_start(job)) return false;
    jobs_starting.insert(job);
    return true;
}

void end_start(pappl_job_t* job) {
    std::lock_guard<std::mutex> lock(start_mutex);
    jobs_starting.erase(job);
}

// With start_mutex held: true while `job` (or, with job null, any job of
// `printer`) is marked as starting and not yet processing.
bool start_under_way(pappl_printer_t* printer, pappl_job_t* job) {
    for (pappl_job_t* starting : jobs_starting) {
        if ((job ? starting == job : papplJobGetPrinter(starting) == printer) && pending(starting)) return true;
    }
    return false;
}

// Returns with start_mutex held once no start of the job (or of the
// printer's jobs) is under way; no job passes its start check until the
// lock is let go.
std::unique_lock<std::mutex> wait_for_starts(pappl_printer_t* printer, pappl_job_t* job) {
    std::unique_lock<std::mutex> lock(start_mutex);
    if (job && start_under_way(printer, job)) papplLogJob(job, PAPPL_LOGLEVEL_DEBUG, APP_MSG_CANCEL_WAITS_FOR_START);
    while (start_under_way(printer, job)) {
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        lock.lock();
    }
    return lock;
}

// Held by the one job that prints on a printer, from its start to its end.
std::mutex& printer_turn(pappl_printer_t* printer) {
    static std::mutex turns_mutex;
    static std::unordered_map<const pappl_printer_t*, std::unique_ptr<std::mutex>> turns;
    std::lock_guard<std::mutex> lock(turns_mutex);
    std::unique_ptr<std::mutex>& turn = turns[printer];
    if (!turn) turn = std::make_unique<std::mutex>();
    return *turn;
}

// Document copies hold it shared, a state save holds it alone. The copy
// of a PWG raster stream lets it go before the stream prints: only a
// copy that fails before that takes the locks in the reverse order.
std::shared_timed_mutex copy_gate;
thread_local std::shared_lock<std::shared_timed_mutex>* copy_held = nullptr;
std::atomic<bool> save_owed{false};
std::atomic<pappl_system_t*> saved_system{nullptr};
std::atomic<const char*> saved_file{nullptr};

// Saves the state if a save is owed and no document copy is in progress.
bool save_if_owed() {
    std::unique_lock<std::shared_timed_mutex> lock(copy_gate, std::try_to_lock);
    if (!lock || !save_owed.exchange(false)) return true;
    pappl_system_t* system = saved_system.load();
    if (papplSystemSaveState(system, saved_file.load())) return true;
    papplLog(system, PAPPL_LOGLEVEL_ERROR, APP_MSG_SAVE_FAILED);
    return false;
}

// Reads the rest of the request's document and drops it.
void discard_document(pappl_client_t* client) {
    http_t* http = papplClientGetHTTP(client);
    char buffer[8192];
    if (httpGetState(http) != HTTP_STATE_POST_RECV) return;
    while (httpRead2(http, buffer, sizeof buffer) > 0) {
    }
}

}  // namespace

bool save_state(pappl_system_t* system, void* state_file) {
    saved_system.store(system);
    saved_file.store(static_cast<const char*>(state_file));
    save_owed.store(true);
    if (papplSystemIsRunning(system)) return save_if_owed();
    // The last save, as the server stops: a copy still in progress has a
    // few seconds to end (its client's timeout ends it in any case).
    std::unique_lock<std::shared_timed_mutex> lock(copy_gate, std::chrono::seconds(10));
    if (!lock) {
        papplLog(system, PAPPL_LOGLEVEL_ERROR, APP_MSG_SAVE_SKIPPED);
        return false;
    }
    save_owed.store(false);
    if (papplSystemSaveState(system, static_cast<const char*>(state_file))) return true;
    papplLog(system, PAPPL_LOGLEVEL_ERROR, APP_MSG_SAVE_FAILED);
    return false;
}

bool run_between_copies(void (*work)(void* ctx), void* ctx) {
    std::unique_lock<std::shared_timed_mutex> lock(copy_gate, std::try_to_lock);
    if (!lock) return false;
    work(ctx);
    return true;
}

}  // namespace zovozezuv::app

using namespace zovozezuv::app;

// The library's own check for the next job to start (exported, private).
extern "C" void _papplPrinterCheckJobs(pappl_printer_t* printer);

// The job thread's entry, which _papplPrinterCheckJobs passes to
// pthread_create.
extern "C" void* _papplJobProcess(pappl_job_t* job) {
    static const job_process_fn library_job_process = library_definition<job_process_fn>("_papplJobProcess");
    pappl_printer_t* printer = papplJobGetPrinter(job);
    const take taken = take_job(job);
    if (taken == take::in_hand || taken == take::streamed) {
        // The thread that prints it starts the next job when it ends.
        papplLogJob(job, PAPPL_LOGLEVEL_DEBUG, APP_MSG_JOB_THREAD_TWICE);
        return nullptr;
    }
    if (taken == take::taken) {
        std::lock_guard<std::mutex> turn(printer_turn(printer));
        // Not cancelled while the printer printed another job.
        if (begin_start(job, printable)) {
            void* result = library_job_process(job);
            end_start(job);
            release_job(job);
            return result;
        }
        release_job(job);
    }
    // This thread was the one started for the printer's next job: the
    // jobs behind this one get theirs.
    papplLogJob(job, PAPPL_LOGLEVEL_DEBUG, APP_MSG_JOB_NOT_PENDING);
    _papplPrinterCheckJobs(printer);
    return nullptr;
}

// Prints a PWG raster stream as it comes, on its client's thread.
extern "C" void _papplJobProcessRaster(pappl_job_t* job, pappl_client_t* client) {
    static const process_raster_fn library_raster = library_definition<process_raster_fn>("_papplJobProcessRaster");
    if (copy_held && copy_held->owns_lock()) copy_held->unlock();
    std::lock_guard<std::mutex> turn(printer_turn(papplJobGetPrinter(job)));
    if (begin_start(job, pending)) {
        library_raster(job, client);
        end_start(job);
        return;
    }
    // Cancelled while the printer printed another job: the stream is read
    // to its end and the client told the job's state.
    papplLogJob(job, PAPPL_LOGLEVEL_DEBUG, APP_MSG_JOB_NOT_PENDING);
    discard_document(client);
}

// Receives a Print-Job's or Send-Document's document (and prints a PWG
// raster stream as it comes); a state save waits until no copy runs.
extern "C" void _papplJobCopyDocumentData(pappl_client_t* client, pappl_job_t* job) {
    static const copy_document_fn library_copy = library_definition<copy_document_fn>("_papplJobCopyDocumentData");
    {
        std::shared_lock<std::shared_timed_mutex> copying(copy_gate);
        copy_held = &copying;
        library_copy(client, job);
        copy_held = nullptr;
    }
    if (save_owed.load()) save_if_owed();
}

// Cancel-Job, the web page's cancel and the app's own: once the job is
// past its start (see jobs_starting).
extern "C" void papplJobCancel(pappl_job_t* job) {
    static const cancel_job_fn library_cancel = library_definition<cancel_job_fn>("papplJobCancel");
    if (!job) return;
    std::unique_lock<std::mutex> lock = wait_for_starts(papplJobGetPrinter(job), job);
    library_cancel(job);
}

// Cancel-Jobs and the web page's Cancel All Jobs: likewise for each job
// of the printer.
extern "C" void papplPrinterCancelAllJobs(pappl_printer_t* printer) {
    static const cancel_all_fn library_cancel_all = library_definition<cancel_all_fn>("papplPrinterCancelAllJobs");
    if (!printer) return;
    std::unique_lock<std::mutex> lock = wait_for_starts(printer, nullptr);
    library_cancel_all(printer);
}
