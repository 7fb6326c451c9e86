#include "convert/stripe_pool.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "services/holders.h"

namespace zovozezuv {
namespace {

void free_cpu_set(cpu_set_t* set) { CPU_FREE(set); }
using unique_cpu_set = c_handle<cpu_set_t, free_cpu_set>;

// The number of CPUs in this process's affinity mask, 0 when the kernel
// won't tell. The mask grows until the kernel's fits in it.
std::size_t affinity_cpus() {
    for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
        unique_cpu_set set(CPU_ALLOC(cpus));
        if (!set) return 0;
        const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(bytes, set.get());
        if (sched_getaffinity(0, bytes, set.get()) == 0) {
            return static_cast<std::size_t>(CPU_COUNT_S(bytes, set.get()));
        }
        if (errno != EINVAL) return 0;
    }
    return 0;
}

}  // namespace

std::size_t usable_cores() {
    if (const std::size_t cpus = affinity_cpus(); cpus > 0) return cpus;
    const unsigned reported = std::thread::hardware_concurrency();
    return reported > 0 ? reported : 1;
}

// What the batches' threads and the workers share: the batches with
// tasks nobody has claimed, oldest first. Every field, and the counters
// of every batch started, are guarded by `mutex`.
struct stripe_pool::shared_state {
    std::mutex mutex;
    std::condition_variable work_ready;
    std::condition_variable batch_done;
    std::vector<std::thread> threads;
    std::deque<batch*> open;
    bool stopping = false;

    void work() noexcept;
    // Claims task `next` of `b`; the batch leaves `open` with its last.
    std::size_t claim(batch& b) noexcept;
    void run_claimed(std::unique_lock<std::mutex>& lock, batch& b, std::size_t index) noexcept;
};

namespace {

bool call_task(void (*call)(void*, std::size_t), void* task, std::size_t index) noexcept {
    try {
        call(task, index);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

std::size_t stripe_pool::shared_state::claim(batch& b) noexcept {
    const std::size_t index = b.next++;
    if (b.next == b.count) open.erase(std::find(open.begin(), open.end(), &b));
    return index;
}

// Runs the claimed task with `lock` released; called and returns with it
// held.
void stripe_pool::shared_state::run_claimed(std::unique_lock<std::mutex>& lock, batch& b,
                                            std::size_t index) noexcept {
    const task_call call = b.call;
    void* const task = b.task;
    lock.unlock();
    const bool ok = call_task(call, task, index);
    lock.lock();
    if (!ok) b.threw = true;
    if (++b.finished == b.count) batch_done.notify_all();
}

// A worker thread's life: sleep until a batch has unclaimed tasks or the
// pool stops.
void stripe_pool::shared_state::work() noexcept {
    std::unique_lock lock(mutex);
    for (;;) {
        work_ready.wait(lock, [this] { return stopping || !open.empty(); });
        if (stopping) return;
        batch& b = *open.front();
        run_claimed(lock, b, claim(b));
    }
}

stripe_pool::stripe_pool(std::size_t size) noexcept {
    if (size <= 1) return;
    try {
        state_ = std::make_unique<shared_state>();
        state_->threads.reserve(size - 1);
        for (std::size_t i = 1; i < size; ++i) {
            state_->threads.emplace_back([s = state_.get()] { s->work(); });
        }
    } catch (...) {
        // The pool works with the threads that did start.
    }
    if (state_ && state_->threads.empty()) state_.reset();
}

stripe_pool::~stripe_pool() { stop(); }

stripe_pool::stripe_pool(stripe_pool&& other) noexcept : state_(std::move(other.state_)) {}

stripe_pool& stripe_pool::operator=(stripe_pool&& other) noexcept {
    if (this != &other) {
        stop();
        state_ = std::move(other.state_);
    }
    return *this;
}

std::size_t stripe_pool::size() const noexcept { return state_ ? state_->threads.size() + 1 : 1; }

void stripe_pool::stop() noexcept {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->work_ready.notify_all();
    for (auto& thread : state_->threads) thread.join();
    state_.reset();
}

void stripe_pool::start_batch(batch& b, std::size_t count, task_call call, void* task, bool caller_joins) noexcept {
    b = batch{call, task, count, 0, 0, false};
    if (!state_ || count == 0) return;
    shared_state& s = *state_;
    std::lock_guard lock(s.mutex);
    try {
        s.open.push_back(&b);
    } catch (...) {
        return;  // finish() runs the batch on the calling thread
    }
    // A caller that joins in at once takes a task too: wake only as many
    // workers as the batch can keep busy.
    const std::size_t wanted = caller_joins ? count - 1 : count;
    const std::size_t helpers = std::min(wanted, s.threads.size());
    for (std::size_t i = 0; i < helpers; ++i) s.work_ready.notify_one();
}

bool stripe_pool::finish(batch& b) noexcept {
    if (b.count == 0) return true;
    if (!state_) {
        while (b.next < b.count) {
            if (!call_task(b.call, b.task, b.next++)) b.threw = true;
        }
        const bool ok = !b.threw;
        b = batch{};
        return ok;
    }
    shared_state& s = *state_;
    std::unique_lock lock(s.mutex);
    const bool queued = std::find(s.open.begin(), s.open.end(), &b) != s.open.end();
    if (!queued && b.next < b.count) {
        // The batch could not be queued: the calling thread runs it all.
        lock.unlock();
        while (b.next < b.count) {
            if (!call_task(b.call, b.task, b.next++)) b.threw = true;
        }
        const bool ok = !b.threw;
        b = batch{};
        return ok;
    }
    while (b.next < b.count) s.run_claimed(lock, b, s.claim(b));
    s.batch_done.wait(lock, [&b] { return b.finished == b.count; });
    const bool ok = !b.threw;
    b = batch{};
    return ok;
}

stripe_pool& process_stripe_pool() {
    static stripe_pool pool(usable_cores());
    return pool;
}

}  // namespace zovozezuv
