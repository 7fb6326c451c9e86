// Worker threads that code the stripes of a page side by side. A job
// makes one pool before its first page and keeps it to the end; each
// page hands the pool a batch of independent tasks and waits for all of
// them.
#pragma once

#include <cstddef>
#include <memory>

namespace zovozezuv {

// The number of cores this process may run on: the size of its CPU
// affinity mask, else the number the system reports; at least 1.
std::size_t usable_cores();

// A fixed set of threads that runs batches of tasks. The thread that
// calls run() works on the batch too, so a pool of size N keeps N - 1
// threads of its own and a pool of size 1 keeps none. Moving a pool
// leaves a pool of size 1 behind; the destructor joins every thread.
//
// One thread owns the pool and calls run(); tasks must not call run()
// on the pool that runs them.
class stripe_pool {
public:
    // Starts size - 1 threads. When the system refuses a thread, the pool
    // keeps the ones it has: size() tells how many took part.
    explicit stripe_pool(std::size_t size = 1) noexcept;
    ~stripe_pool();
    stripe_pool(const stripe_pool&) = delete;
    stripe_pool& operator=(const stripe_pool&) = delete;
    stripe_pool(stripe_pool&& other) noexcept;
    stripe_pool& operator=(stripe_pool&& other) noexcept;

    std::size_t size() const noexcept;

    // Calls task(i) once for each i in [0, count) on the pool's threads
    // and returns when every call has returned. Each call should write
    // only to a result slot of its own. Returns false when a call threw;
    // the other calls still ran to the end.
    template <typename Task>
    bool run(std::size_t count, Task& task) noexcept {
        start_batch(count, call_of<Task>, &task, true);
        return finish();
    }

    // As run(), in two steps: start() wakes the workers on the batch and
    // returns at once, so that the calling thread can do other work;
    // finish() then works on what is left of the batch, waits for all of
    // it and tells whether a call threw. Every start() needs its finish()
    // before the next batch and before `task` goes. A pool of size 1 runs
    // the whole batch in finish().
    template <typename Task>
    void start(std::size_t count, Task& task) noexcept {
        start_batch(count, call_of<Task>, &task, false);
    }
    bool finish() noexcept;

private:
    struct shared_state;
    using task_call = void (*)(void* task, std::size_t index);
    template <typename Task>
    static void call_of(void* task, std::size_t index) {
        (*static_cast<Task*>(task))(index);
    }
    void start_batch(std::size_t count, task_call call, void* task, bool caller_joins) noexcept;
    void stop() noexcept;

    std::unique_ptr<shared_state> state_;
    // The batch a pool of size 1 holds until finish().
    task_call held_call_ = nullptr;
    void* held_task_ = nullptr;
    std::size_t held_count_ = 0;
};

}  // namespace zovozezuv
