#include "printer_app/stop_signals.h"

#include <signal.h>

#include <csignal>
#include <ctime>
#include <vector>

#include "printer_app/app_messages.h"
#include "printer_app/pappl_job_fixes.h"

namespace zovozezuv::app {
namespace {

volatile std::sig_atomic_t stop_signal = 0;
struct sigaction framework_term {};
struct sigaction framework_int {};

// Notes the signal, then lets PAPPL's own handler see it.
void on_stop_signal(int sig) {
    stop_signal = sig;
    const struct sigaction& next = sig == SIGTERM ? framework_term : framework_int;
    if (!(next.sa_flags & SA_SIGINFO) && next.sa_handler != SIG_DFL && next.sa_handler != SIG_IGN)
        next.sa_handler(sig);
}

bool take_over(int sig, struct sigaction& framework) {
    struct sigaction ours {};
    ours.sa_handler = on_stop_signal;
    sigemptyset(&ours.sa_mask);
    ours.sa_flags = SA_RESTART;
    return ::sigaction(sig, &ours, &framework) == 0;
}

struct waiting_jobs {
    std::vector<pappl_job_t*> jobs;
};

void collect_processing(pappl_job_t* job, void* data) {
    if (papplJobGetState(job) == IPP_JSTATE_PROCESSING) static_cast<waiting_jobs*>(data)->jobs.push_back(job);
}

// A printer stopped while one of its jobs is processing is one whose
// device could not be opened for that job: PAPPL stops it then, and
// waits for the device.
void collect_waiting(pappl_printer_t* printer, void* data) {
    if (papplPrinterGetState(printer) != IPP_PSTATE_STOPPED) return;
    papplPrinterIterateActiveJobs(printer, collect_processing, data, 1, 0);
}

struct cancel_round {
    pappl_system_t* system;
};

void cancel_waiting_jobs(void* ctx) {
    pappl_system_t* system = static_cast<cancel_round*>(ctx)->system;
    waiting_jobs waiting;
    papplSystemIteratePrinters(system, collect_waiting, &waiting);
    for (pappl_job_t* job : waiting.jobs) {
        papplLogJob(job, PAPPL_LOGLEVEL_INFO, APP_MSG_STOP_CANCELS_WAITING);
        papplJobSetMessage(job, APP_MSG_STOP_CANCELS_WAITING);
        papplJobCancel(job);
    }
}

// Runs on PAPPL's run loop once a second, the first time right after
// the loop has set its signal handlers.
bool stop_timer(pappl_system_t* system, void*) {
    static bool installed = false;
    if (!installed) {
        installed = true;
        if (!take_over(SIGTERM, framework_term) || !take_over(SIGINT, framework_int))
            papplLog(system, PAPPL_LOGLEVEL_ERROR, APP_MSG_STOP_SIGNALS_FAILED);
    }
    if (stop_signal == 0) return true;
    cancel_round round{system};
    // Taking a printer lock here, under the run loop's system lock, is
    // safe only while no document copy might hold a printer lock and
    // wait for the system's; the next second tries again.
    run_between_copies(cancel_waiting_jobs, &round);
    return true;
}

}  // namespace

bool watch_stop_signals(pappl_system_t* system) {
    return papplSystemAddTimerCallback(system, std::time(nullptr), 1, stop_timer, nullptr);
}

}  // namespace zovozezuv::app
