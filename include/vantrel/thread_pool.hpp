#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace vantrel {

/// Waits until `future` is ready, calling `on_wait()` each time the clock passes `next` and then
/// moving `next` one `interval` on. The waits for the futures of one batch share `next`, so a
/// stream of short tasks still lets `on_wait` run every `interval`.
template <class T, class W>
void wait_watching(std::future<T>& future, W& on_wait, std::chrono::milliseconds interval,
                   std::chrono::steady_clock::time_point& next) {
    for (;;) {
        const std::future_status status = future.wait_until(next);
        const auto now = std::chrono::steady_clock::now();
        if (now >= next) {
            on_wait();
            next = now + interval;
        }
        if (status == std::future_status::ready) {
            return;
        }
    }
}

/// The number of threads a request for `requested` threads runs with: 0 means the hardware
/// thread count (4 when unknown); any other count is capped at 4 times that, so that a huge
/// count runs with the cap instead of exhausting memory or the system's thread limit.
std::uint64_t usable_thread_count(std::uint64_t requested);

/// Fixed-size pool of worker threads fed from one first-in, first-out task queue.
class ThreadPool {
public:
    /// Starts usable_thread_count(thread_count) workers.
    explicit ThreadPool(std::uint64_t thread_count);
    /// Runs every queued task, then joins every worker.
    ~ThreadPool();

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    ThreadPool(ThreadPool&&) = delete;
    ThreadPool& operator=(ThreadPool&&) = delete;

    /// Number of worker threads.
    std::size_t size() const { return workers_.size(); }

    /// Queues `f(args...)`; its result or exception arrives through the returned future.
    template <class F, class... Args>
    auto submit(F&& f, Args&&... args)
        -> std::future<std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>> {
        using R = std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>;
        auto task = std::make_shared<std::packaged_task<R()>>(
            [fn = std::forward<F>(f), ... bound = std::forward<Args>(args)]() mutable -> R {
                return std::invoke(std::move(fn), std::move(bound)...);
            });
        std::future<R> result = task->get_future();
        enqueue([task = std::move(task)] { (*task)(); });
        return result;
    }

    /// Runs `f(i)` once for every index below `count`, one task each, and waits for all;
    /// rethrows the exception of the lowest failing index. Never call it from a task of this pool.
    template <class F> void parallel_for(std::uint64_t count, F&& f) {
        parallel_for(count, std::forward<F>(f), [] {}, std::chrono::milliseconds(0));
    }

    /// As above, and while it waits calls `on_wait()` on the calling thread at least every
    /// `interval` (never when `interval` is zero). `on_wait` must not throw.
    template <class F, class W>
    void parallel_for(std::uint64_t count, F&& f, W&& on_wait, std::chrono::milliseconds interval) {
        if (count == 0) {
            return;
        }
        // Each task keeps its own exception in its slot, so the exception objects stay with the
        // caller's thread rather than in task states that a worker may release last.
        std::vector<std::exception_ptr> errors(static_cast<std::size_t>(count));
        std::vector<std::future<void>> futures;
        futures.reserve(static_cast<std::size_t>(count));
        std::exception_ptr submit_error;
        try {
            for (std::uint64_t i = 0; i < count; ++i) {
                futures.push_back(submit([&f, &errors, i] {
                    try {
                        f(i);
                    } catch (...) {
                        errors[static_cast<std::size_t>(i)] = std::current_exception();
                    }
                }));
            }
        } catch (...) {
            // The queued tasks still refer to `f`: let them finish before leaving.
            submit_error = std::current_exception();
        }
        std::exception_ptr first_error;
        auto next_wait = std::chrono::steady_clock::now() + interval;
        for (std::size_t i = 0; i < futures.size(); ++i) {
            if (interval.count() > 0) {
                wait_watching(futures[i], on_wait, interval, next_wait);
            }
            try {
                futures[i].get();
            } catch (...) {
                if (!first_error) {
                    first_error = std::current_exception();
                }
            }
            if (!first_error && errors[i]) {
                first_error = errors[i];
            }
        }
        // A failed task has a lower index than the submission that failed after it.
        if (first_error) {
            std::rethrow_exception(first_error);
        }
        if (submit_error) {
            std::rethrow_exception(submit_error);
        }
    }

private:
    void enqueue(std::function<void()> task);
    void worker_loop();

    std::vector<std::thread> workers_;
    std::deque<std::function<void()>> tasks_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
};

} // namespace vantrel
