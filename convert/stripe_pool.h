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
        return run_batch(count, [](void* t, std::size_t i) { (*static_cast<Task*>(t))(i); }, &task);
    }

private:
    struct shared_state;
    using task_call = void (*)(void* task, std::size_t index);
    bool run_batch(std::size_t count, task_call call, void* task) noexcept;
    void stop() noexcept;

    std::unique_ptr<shared_state> state_;
};

}  // namespace zovozezuv
