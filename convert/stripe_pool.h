// Worker threads that code the stripes of a page side by side. The
// process keeps one pool (process_stripe_pool) that every job shares;
// each page hands the pool a batch of independent tasks and waits for all
// of them. Jobs on threads of their own run their batches at once: the
// workers take the batches' tasks in the order the batches came.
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
// Any thread may run a batch, several at once; tasks must not run
// batches on the pool that runs them.
class stripe_pool {
    using task_call = void (*)(void* task, std::size_t index);

public:
    // One batch of tasks, kept by the thread that runs it from start() to
    // finish().
    struct batch {
        task_call call = nullptr;
        void* task = nullptr;
        std::size_t count = 0;
        std::size_t next = 0;      // the first task nobody has claimed
        std::size_t finished = 0;
        bool threw = false;
    };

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
        batch b;
        start_batch(b, count, call_of<Task>, &task, true);
        return finish(b);
    }

    // As run(), in two steps: start() wakes the workers on the batch and
    // returns at once, so that the calling thread can do other work;
    // finish() then works on what is left of the batch, waits for all of
    // it and tells whether a call threw. Every start() needs its finish()
    // before the next batch and before `task` goes. A pool of size 1 runs
    // the whole batch in finish().
    template <typename Task>
    void start(batch& b, std::size_t count, Task& task) noexcept {
        start_batch(b, count, call_of<Task>, &task, false);
    }
    bool finish(batch& b) noexcept;

private:
    struct shared_state;
    template <typename Task>
    static void call_of(void* task, std::size_t index) {
        (*static_cast<Task*>(task))(index);
    }
    void start_batch(batch& b, std::size_t count, task_call call, void* task, bool caller_joins) noexcept;
    void stop() noexcept;

    std::unique_ptr<shared_state> state_;
};

// The process's pool, of usable_cores() threads in all, made on first use.
stripe_pool& process_stripe_pool();

}  // namespace zovozezuv
