#include "filter/signals.h"

#include <unistd.h>

#include <csignal>

#include "services/messages.h"

namespace zovozezuv {
namespace {

// The one flag of the process's job, set from the handler.
cancel_flag* job_cancel = nullptr;

}  // namespace

void sighandler(int) {
    static constexpr char message[] = MSG_SIGTERM;
    ssize_t ignored = ::write(STDERR_FILENO, message, sizeof message - 1);
    (void)ignored;
    if (job_cancel) job_cancel->raise();
}

void install_signal_handling(cancel_flag& cancel) {
    // Without its wake descriptor a cancel is still heard between pages,
    // but not by a read that waits on silent input.
    (void)cancel.make_wakeable();
    job_cancel = &cancel;
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGTERM, sighandler);
}

}  // namespace zovozezuv
