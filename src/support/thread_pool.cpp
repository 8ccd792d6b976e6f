/*
 * Runs queued tasks on a fixed set of worker threads that share one mutex-guarded FIFO deque and a
 * condition variable. enqueue appends a task and wakes one worker. The destructor sets stop_ and
 * joins; workers exit only when stop_ is set and the queue is empty, so queued tasks still run
 * first. Nothing in the loop catches, so a throwing task ends the program.
 */
#include "vantrel/thread_pool.hpp"

#include <algorithm>
#include <stdexcept>

namespace vantrel {

// Zero asks for the hardware count, or 4 if unknown; other requests are capped at four times it.
// Example: on 8 cores, 100 gives 32.
std::uint64_t usable_thread_count(std::uint64_t requested) {
    std::uint64_t hardware = std::thread::hardware_concurrency();
    if (hardware == 0) {
        hardware = 4;
    }
    if (requested == 0) {
        return hardware;
    }
    return std::min(requested, 4 * hardware);
}

ThreadPool::ThreadPool(std::uint64_t thread_count) {
    thread_count = usable_thread_count(thread_count);
    workers_.reserve(static_cast<std::size_t>(thread_count));
    try {
        for (std::uint64_t i = 0; i < thread_count; ++i) {
            workers_.emplace_back([this] { worker_loop(); });
        }
    } catch (...) {
        // A thread failed to start: stop and join the ones already running before rethrowing,
        // since the destructor does not run for a pool whose constructor threw.
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        for (auto& worker : workers_) {
            worker.join();
        }
        throw;
    }
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the lock so that a worker between its predicate check and its wait cannot miss
        // it.
        stop_ = true;
    }
    wake_.notify_all();
    for (auto& worker : workers_) {
        if (worker.joinable()) {
            worker.join();
        }
    }
}

void ThreadPool::enqueue(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) {
            throw std::runtime_error("submit on stopped ThreadPool");
        }
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void ThreadPool::worker_loop() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // The predicate also covers spurious wakeups.
            wake_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
            if (stop_ && tasks_.empty()) {
                return;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // Runs outside the lock so that the other workers can take tasks meanwhile.
        task();
    }
}

} // namespace vantrel
