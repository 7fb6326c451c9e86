#include "filter/signals.h"

#include <unistd.h>

#include "common/messages.h"

namespace zovozezuv {

volatile std::sig_atomic_t cancel_job = 0;

void sighandler(int) {
    static constexpr char message[] = MSG_SIGTERM;
    ssize_t ignored = ::write(STDERR_FILENO, message, sizeof message - 1);
    (void)ignored;
    cancel_job = 1;
}

void install_signal_handling() {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGTERM, sighandler);
}

}  // namespace zovozezuv
