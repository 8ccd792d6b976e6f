/*
 * These tests check ThreadPool's size: the request, or the hardware count, or 4 when that count is
 * 0. They check that submit's futures carry results and exceptions, that one worker runs tasks in
 * submission order, and that destruction runs every queued task and then makes submit throw. They
 * check that parallel_for runs each index exactly once on worker threads, rethrows the lowest
 * failing index only after all indices ran, and leaves the tasks' plain writes visible to the
 * caller. Rendezvous counts arrivals under a mutex so a pool with too few concurrent threads fails
 * after a timeout instead of hanging.
 */
#include "vantrel/thread_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using vantrel::ThreadPool;
using namespace std::chrono_literals;

namespace {

// Lets `expected` tasks meet; each reports whether all of them arrived before the deadline.
class Rendezvous {
public:
    explicit Rendezvous(int expected) : expected_(expected) {}
    // The last arrival wakes every waiter. The predicate guards against spurious wakeups, and
    // after 10 s without all arrivals wait_for returns false, failing the caller's check rather
    // than blocking forever.
    bool arrive_and_wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (++arrived_ == expected_) {
            all_.notify_all();
        }
        return all_.wait_for(lock, 10s, [this] { return arrived_ >= expected_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable all_;
    int arrived_ = 0;
    int expected_;
};

} // namespace

TEST(ThreadPool, WorkerCountFollowsTheRequest) {
    const unsigned hardware = std::thread::hardware_concurrency();
    {
        ThreadPool pool(0);
        EXPECT_EQ(pool.size(), hardware == 0 ? 4u : hardware);
    }
    // Three workers even for work that needs fewer: three tasks that wait for each other can
    // only all finish when three threads run them at once.
    ThreadPool pool(3);
    EXPECT_EQ(pool.size(), 3u);
    Rendezvous meet(3);
    std::vector<std::future<bool>> met;
    for (int i = 0; i < 3; ++i) {
        met.push_back(pool.submit([&meet] { return meet.arrive_and_wait(); }));
    }
    for (auto& f : met) {
        EXPECT_TRUE(f.get());
    }
}

TEST(ThreadPool, SubmitForwardsArgumentsAndDeliversResultsAndExceptions) {
    ThreadPool pool(2);
    // Extra arguments are passed to the task; a move-only unique_ptr argument must also be
    // accepted.
    auto sum = pool.submit([](int a, int b) { return a + b; }, 40, 2);
    auto moved = pool.submit([](std::unique_ptr<std::string> s) { return *s + "!"; },
                             std::make_unique<std::string>("owned"));
    // A shared future keeps the task state, and the exception in it, owned by this thread until
    // the check is over; a plain future's get() would hand the last reference to the worker.
    std::shared_future<int> failing =
        pool.submit([]() -> int { throw std::invalid_argument("bad task"); }).share();
    // Submitted after the throwing task, so it passing shows a task's exception does not stop a
    // worker.
    auto after = pool.submit([] { return std::string("still running"); });
    EXPECT_EQ(sum.get(), 42);
    EXPECT_EQ(moved.get(), "owned!");
    try {
        failing.get();
        ADD_FAILURE() << "expected the task's exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "bad task");
    }
    EXPECT_EQ(after.get(), "still running");
}

TEST(ThreadPool, OneWorkerRunsTasksInSubmissionOrder) {
    std::vector<int> order;
    {
        // The pool is destroyed at the end of the block, so every task has run before `order` is
        // read. With one worker and no locking, only submission order keeps the indices ascending.
        ThreadPool pool(1);
        for (int i = 0; i < 200; ++i) {
            pool.submit([&order, i] { order.push_back(i); });
        }
    }
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    }
}

TEST(ThreadPool, DestructionDrainsTheQueue) {
    std::atomic<int> done{0};
    {
        ThreadPool pool(2);
        for (int i = 0; i < 100; ++i) {
            // Each task sleeps 100 µs, so most are still queued when the destructor starts, and
            // all 100 must still run.
            pool.submit([&done] {
                std::this_thread::sleep_for(100us);
                done.fetch_add(1);
            });
        }
    }
    EXPECT_EQ(done.load(), 100);
}

TEST(ThreadPool, SubmitDuringShutdownThrows) {
    std::atomic<bool> destroying{false};
    // Held in an optional so reset() destroys the pool while the running task keeps a raw pointer.
    // With one worker the destructor has to wait for that task to finish.
    std::optional<ThreadPool> pool(std::in_place, 1);
    ThreadPool* const running = &*pool;
    // The task keeps submitting until the destructor has set the stop flag.
    auto outcome = running->submit([&destroying, running] {
        while (!destroying.load()) {
            std::this_thread::yield();
        }
        // Early attempts may still succeed before the stop flag is set. The cap of a million
        // attempts returns "never stopped" rather than spinning forever if submit never throws.
        for (int attempt = 0; attempt < 1000000; ++attempt) {
            try {
                running->submit([] {});
            } catch (const std::runtime_error& e) {
                return std::string(e.what());
            }
            std::this_thread::sleep_for(50us);
        }
        return std::string("never stopped");
    });
    destroying.store(true);
    pool.reset();
    EXPECT_EQ(outcome.get(), "submit on stopped ThreadPool");
}

TEST(ThreadPool, ParallelForOfZeroInvokesNothing) {
    ThreadPool pool(2);
    std::atomic<int> calls{0};
    pool.parallel_for(0, [&calls](std::uint64_t) { calls.fetch_add(1); });
    EXPECT_EQ(calls.load(), 0);
}

TEST(ThreadPool, ParallelForRunsEveryIndexOnceOnWorkers) {
    ThreadPool pool(3);
    std::vector<std::atomic<int>> hits(10);
    std::atomic<int> finished{0};
    std::atomic<int> on_caller{0};
    const auto caller = std::this_thread::get_id();
    // Each index sleeps 1 ms so the indices overlap across three workers. on_caller must stay 0,
    // meaning parallel_for only waits on the calling thread and does no work there.
    pool.parallel_for(10, [&](std::uint64_t i) {
        std::this_thread::sleep_for(1ms);
        hits[i].fetch_add(1);
        if (std::this_thread::get_id() == caller) {
            on_caller.fetch_add(1);
        }
        finished.fetch_add(1);
    });
    EXPECT_EQ(finished.load(), 10);
    EXPECT_EQ(on_caller.load(), 0);
    for (std::size_t i = 0; i < hits.size(); ++i) {
        EXPECT_EQ(hits[i].load(), 1) << "index " << i;
    }
}

TEST(ThreadPool, ParallelForRethrowsTheLowestFailingIndexAfterAllRan) {
    for (const unsigned workers : {1u, 4u}) {
        SCOPED_TRACE(workers);
        ThreadPool pool(workers);
        std::atomic<int> finished{0};
        try {
            // Index 3 sleeps 5 ms, so index 5 throws first in time. The expected "index 3" shows
            // the rethrown error is the lowest index, and finished == 10 shows no index was
            // skipped after a failure.
            pool.parallel_for(10, [&finished](std::uint64_t i) {
                // Index 5 fails first in time; index 3 still wins.
                if (i == 3) {
                    std::this_thread::sleep_for(5ms);
                }
                finished.fetch_add(1);
                if (i == 3 || i == 5) {
                    throw std::runtime_error("index " + std::to_string(i));
                }
            });
            ADD_FAILURE() << "expected an exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "index 3");
        }
        EXPECT_EQ(finished.load(), 10);
    }
}

TEST(ThreadPool, ResultsWrittenByTasksAreVisibleAfterParallelFor) {
    ThreadPool pool(4);
    std::vector<std::uint64_t> squares(500);
    // A plain vector without atomics, read straight after the call: parallel_for must synchronise
    // with every task's completion.
    pool.parallel_for(squares.size(), [&squares](std::uint64_t i) { squares[i] = i * i; });
    for (std::uint64_t i = 0; i < squares.size(); ++i) {
        ASSERT_EQ(squares[i], i * i);
    }
}
