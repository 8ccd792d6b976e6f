// Running a build's tickers on the pool, and what their outcomes make of the build.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <new>
#include <utility>
#include <vector>

#include "vantrel/driver.hpp"
#include "vantrel/thread_pool.hpp"
#include "vantrel_internal/build_sources.hpp"

namespace vantrel {

namespace fs = std::filesystem;

std::vector<Status> Driver::build_all(const detail::BuildSource& source, RunWatch& watch) {
    const std::vector<WorkItem>& items = catalog.work_items();
    const std::size_t count = items.size();
    // Declared before the pool: queued tasks still run while the pool is destroyed, also when
    // an exception from a future is leaving this function.
    std::vector<Status> outcomes(count);
    std::atomic<bool> failed{false};
    ThreadPool pool(thread_count);
    std::vector<std::future<void>> futures;
    futures.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        futures.push_back(pool.submit([this, &source, &items, &outcomes, &failed, &watch, i] {
            // A failure ends the build unless failing tickers are skipped.
            if ((failed.load() && on_error == OnError::Fail) || watch.stop_requested()) {
                return;
            }
            Status& outcome = outcomes[i];
            try {
                CsvFrame frame;
                std::optional<FileStamp> stamp;
                outcome = source.read(i, items[i], read_options_, frame, stamp);
                if (outcome.ok()) {
                    outcome = build_frame(items[i], i, frame, stamp ? &*stamp : nullptr);
                }
            } catch (const std::bad_alloc& e) {
                outcome = detail::refused_by_system(items[i], e);
            } catch (const fs::filesystem_error& e) {
                outcome = detail::refused_by_system(items[i], e);
            }
            if (!outcome.ok()) {
                failed.store(true);
            } else {
                // The slot this task has just filled: the rows and bytes of its CSV file.
                const TickerStats& stats = catalog.ticker_stats()[i];
                watch.add_read(stats.input_rows, stats.csv_size.value_or(0));
            }
            watch.add_done();
        }));
    }
    // This thread only waits: it hands the progress to the watcher between waits.
    const auto poll = [&watch] { watch.poll(); };
    auto next_poll = std::chrono::steady_clock::now() + watch.interval();
    for (std::future<void>& future : futures) {
        wait_watching(future, poll, watch.interval(), next_poll);
        future.get();
    }
    return outcomes;
}

Status Driver::settle_failures(std::vector<Status>& outcomes) {
    const std::vector<WorkItem>& items = catalog.work_items();
    // The lowest catalog index is reported, whichever ticker failed first in time.
    skipped_.clear();
    std::vector<bool> failed_items(outcomes.size(), false);
    ErrorCode first_skipped = ErrorCode::Failed;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        if (outcomes[i].ok()) {
            continue;
        }
        if (on_error == OnError::Fail) {
            return Status::failure(outcomes[i].code, "Failed processing ticker " + items[i].ticker +
                                                         ": " + outcomes[i].message);
        }
        // Skipped tickers leave the catalog: the manifest lists them with their reasons.
        if (skipped_.empty()) {
            first_skipped = outcomes[i].code;
        }
        skipped_.emplace_back(items[i].ticker, std::move(outcomes[i].message));
        failed_items[i] = true;
    }
    if (skipped_.empty()) {
        return {};
    }
    if (skipped_.size() == outcomes.size()) {
        return Status::failure(first_skipped, "Failed processing ticker " + skipped_.front().first +
                                                  ": " + skipped_.front().second +
                                                  " (every ticker failed)");
    }
    catalog.drop_items(failed_items);
    // The notes stay one per work item.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < duplicate_times.size(); ++i) {
        if (i >= failed_items.size() || !failed_items[i]) {
            duplicate_times[kept++] = std::move(duplicate_times[i]);
        }
    }
    duplicate_times.resize(kept);
    return {};
}

Status Driver::check_windows_made() const {
    if (catalog.total_windows_created() > 0) {
        return {};
    }
    const std::vector<TickerStats>& ticker_stats = catalog.ticker_stats();
    std::uint64_t longest = 0;
    std::uint64_t dropped = 0;
    std::uint64_t dropped_for_missing = 0;
    for (const TickerStats& stats : ticker_stats) {
        longest = std::max(longest, stats.input_rows);
        dropped += stats.windows_dropped_for_gaps.value_or(0);
        dropped_for_missing += stats.windows_dropped_for_missing.value_or(0);
    }
    std::string message = dropped > 0
                              ? "No windows: every window spans a gap longer than max_gap (" +
                                    std::to_string(dropped) + " windows dropped for gaps)"
                              : "No windows: every ticker has fewer rows than seq_length + "
                                "future_horizon (longest: " +
                                    std::to_string(longest) + " rows)";
    if (dropped_for_missing > 0) {
        message = dropped == 0 ? "No windows: every window reads a missing value (" +
                                     std::to_string(dropped_for_missing) +
                                     " windows dropped for missing values)"
                               : "No windows: every window spans a gap longer than max_gap or "
                                 "reads a missing value (" +
                                     std::to_string(dropped) + " windows dropped for gaps, " +
                                     std::to_string(dropped_for_missing) + " for missing values)";
    }
    return Status::failure(ErrorCode::InvalidArgument, std::move(message));
}

} // namespace vantrel
