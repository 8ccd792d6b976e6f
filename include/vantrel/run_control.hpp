#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>

namespace vantrel {

/// How far a long call has come: units of work (tickers) done of the total, and the CSV rows and
/// bytes its workers have read so far. A build counts each ticker once it is processed, whether
/// it succeeded or failed. A load counts the manifest's tickers as their CSV files are read
/// (those it has no CSV file to read for are counted once the window files are read), so `done`
/// reaches `total` when the reading is over, before the rows are scaled and copied; the
/// watcher's last call comes when everything is done.
struct Progress {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::uint64_t rows = 0;
    std::uint64_t bytes = 0;
};

/// Lets a caller watch and stop a long call (a build or a load) while its workers run.
struct RunControl {
    /// Called on the thread that waits for the workers, never on a worker: at least every
    /// `interval` while they run and once when they are done. Returning false, or throwing, asks
    /// the workers to stop at their next ticker or chunk and makes the call fail; the watcher is
    /// not called again after that.
    std::function<bool(const Progress&)> watch;
    /// The longest wait between two calls of `watch`.
    std::chrono::milliseconds interval{50};
};

/// The state one call shares between its waiting thread and its workers.
class RunWatch {
public:
    RunWatch(const RunControl& control, std::uint64_t total) : control_(control), total_(total) {}

    RunWatch(const RunWatch&) = delete;
    RunWatch& operator=(const RunWatch&) = delete;

    /// Workers: true once the call should stop; checked before each ticker or chunk.
    bool stop_requested() const { return stop_.load(std::memory_order_relaxed); }
    /// Workers: `n` more units of work are done.
    void add_done(std::uint64_t n = 1) { done_.fetch_add(n, std::memory_order_relaxed); }
    /// Workers: one more CSV file of `rows` rows and `bytes` bytes was read.
    void add_read(std::uint64_t rows, std::uint64_t bytes) {
        rows_.fetch_add(rows, std::memory_order_relaxed);
        bytes_.fetch_add(bytes, std::memory_order_relaxed);
    }

    /// Waiting thread: reports the progress to the watcher and records its request to stop.
    /// An exception from the watcher is kept for `rethrow_watch_error` and stops the call.
    void poll();
    /// Waiting thread: the watcher's exception, rethrown once the workers are done.
    void rethrow_watch_error() const;
    /// The longest wait between two polls.
    std::chrono::milliseconds interval() const { return control_.interval; }

private:
    const RunControl& control_;
    std::uint64_t total_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> done_{0};
    std::atomic<std::uint64_t> rows_{0};
    std::atomic<std::uint64_t> bytes_{0};
    std::exception_ptr watch_error_;
    bool stopped_by_watcher_ = false;
};

} // namespace vantrel
