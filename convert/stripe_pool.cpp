#include "convert/stripe_pool.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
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

// What the owner and the workers share. The current batch is tasks
// [0, count) with `next` the first one nobody has claimed; every field
// is guarded by `mutex`.
struct stripe_pool::shared_state {
    std::mutex mutex;
    std::condition_variable work_ready;
    std::condition_variable batch_done;
    std::vector<std::thread> threads;
    bool stopping = false;

    task_call call = nullptr;
    void* task = nullptr;
    std::size_t count = 0;
    std::size_t next = 0;
    std::size_t finished = 0;
    bool threw = false;

    void work() noexcept;
    void work_on_batch(std::unique_lock<std::mutex>& lock) noexcept;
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

// Claims and runs tasks of the current batch until none is left. Called
// and returns with `lock` held; runs each task with it released.
void stripe_pool::shared_state::work_on_batch(std::unique_lock<std::mutex>& lock) noexcept {
    while (next < count) {
        const std::size_t index = next++;
        const task_call batch_call = call;
        void* const batch_task = task;
        lock.unlock();
        const bool ok = call_task(batch_call, batch_task, index);
        lock.lock();
        if (!ok) threw = true;
        if (++finished == count) batch_done.notify_all();
    }
}

// A worker thread's life: sleep until a batch has unclaimed tasks or the
// pool stops.
void stripe_pool::shared_state::work() noexcept {
    std::unique_lock lock(mutex);
    for (;;) {
        work_ready.wait(lock, [this] { return stopping || next < count; });
        if (stopping) return;
        work_on_batch(lock);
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

void stripe_pool::start_batch(std::size_t count, task_call call, void* task, bool caller_joins) noexcept {
    if (!state_) {
        held_call_ = call;
        held_task_ = task;
        held_count_ = count;
        return;
    }
    shared_state& s = *state_;
    std::lock_guard lock(s.mutex);
    s.call = call;
    s.task = task;
    s.count = count;
    s.next = 0;
    s.finished = 0;
    s.threw = false;
    // A caller that joins in at once takes a task too: wake only as many
    // workers as the batch can keep busy.
    const std::size_t wanted = caller_joins && count > 0 ? count - 1 : count;
    const std::size_t helpers = std::min(wanted, s.threads.size());
    for (std::size_t i = 0; i < helpers; ++i) s.work_ready.notify_one();
}

bool stripe_pool::finish() noexcept {
    if (!state_) {
        bool ok = true;
        for (std::size_t i = 0; i < held_count_; ++i) ok = call_task(held_call_, held_task_, i) && ok;
        held_call_ = nullptr;
        held_task_ = nullptr;
        held_count_ = 0;
        return ok;
    }
    shared_state& s = *state_;
    std::unique_lock lock(s.mutex);
    if (s.count == 0) return true;
    s.work_on_batch(lock);
    s.batch_done.wait(lock, [&s] { return s.finished == s.count; });
    const bool ok = !s.threw;
    s.call = nullptr;
    s.task = nullptr;
    s.count = 0;
    s.next = 0;
    return ok;
}

}  // namespace zovozezuv
