// A job's cancel flag: set by the front end when the job is to end early
// (the CUPS filter's SIGTERM handler, a printer application's
// Cancel-Job); every layer reads it at its own fixed points. Lock-free,
// so a signal handler may set it.
#pragma once

#include <atomic>

namespace zovozezuv {

struct cancel_flag {
    std::atomic<int> set{0};
    bool is_set() const { return set.load(std::memory_order_relaxed) != 0; }
};
static_assert(std::atomic<int>::is_always_lock_free);

}  // namespace zovozezuv
