// A job's cancel flag: set by the front end when the job is to end early
// (the CUPS filter's SIGTERM handler, a printer application's
// Cancel-Job); every layer reads it at its own fixed points. Lock-free,
// so a signal handler may set it.
//
// A flag that has a wake descriptor (an eventfd) also makes it readable
// when it is raised, so that a thread waiting in poll() for input that
// does not come hears the cancel at once.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "services/holders.h"

namespace zovozezuv {

struct cancel_flag {
    std::atomic<int> set{0};
    unique_fd wake;  // readable once raise() was called; may be empty

    bool is_set() const { return set.load(std::memory_order_relaxed) != 0; }

    // Gives the flag its wake descriptor; false when none can be had (the
    // cancel is then heard at the fixed points only).
    bool make_wakeable() {
        wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        return static_cast<bool>(wake);
    }

    // Sets the flag and wakes whoever polls `wake`. Safe in a signal
    // handler: an atomic store and one write(2).
    void raise() noexcept {
        set.store(1, std::memory_order_relaxed);
        if (wake) {
            const std::uint64_t one = 1;
            ssize_t ignored = ::write(wake.get(), &one, sizeof one);
            (void)ignored;
        }
    }
};
static_assert(std::atomic<int>::is_always_lock_free);

}  // namespace zovozezuv
