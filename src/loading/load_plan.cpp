#include "vantrel_internal/load_plan.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <span>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "vantrel/merge.hpp"
#include "vantrel/tensor.hpp"
#include "vantrel/thread_pool.hpp"
#include "vantrel_internal/file_io.hpp"
#include "vantrel_internal/load_checks.hpp"
#include "vantrel_internal/load_select.hpp"
#include "vantrel_internal/load_ticker_rows.hpp"

namespace vantrel::detail {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Before a load by the path of manifest.json: finishes a commit that a killed build left in the
// output directory `dir` (when no build holds its lock). A message when the directory holds a
// journal no build wrote, or an unfinished commit that cannot be finished from here, or "".
Status finish_commit_before_load(const fs::path& dir) {
    std::error_code ec;
    if (!fs::exists(dir / kCommitJournalName, ec)) {
        return {};
    }
    // A journal whose moves are not a build's own is refused whoever holds the lock.
    if (std::string refused = commit_journal_problem(dir); !refused.empty()) {
        return Status::failure(ErrorCode::InconsistentDataset, std::move(refused));
    }
    // A build that still holds the lock is committing now: its files are checked by their
    // checksums. A lock that cannot be taken here leaves the commit to the next build.
    FileLock lock(dir / kOutputLockName);
    if (lock.busy()) {
        return {};
    }
    if (!lock.held()) {
        return Status::failure(
            ErrorCode::IO,
            "A build into " + dir.string() +
                " was stopped while it moved its files into place; run the build again, or load "
                "with write access to the directory to finish it");
    }
    if (std::string unfinished = finish_interrupted_commit(dir); !unfinished.empty()) {
        // The journal may have changed since it was checked above, before the lock was held.
        return Status::failure(unfinished.starts_with("Cannot finish")
                                   ? ErrorCode::IO
                                   : ErrorCode::InconsistentDataset,
                               std::move(unfinished));
    }
    return {};
}

// The checks of the dataset against its manifest, after every other check of the load: a ticker
// listed twice, a window file that is not the one the manifest describes, a CSV file missing or
// changed since the build. CSV files already read are judged by what was read; the others
// (tickers without kept windows) by their status now.
Status check_against_manifest(const ManifestContent& manifest,
                              const std::vector<Status>& inconsistencies,
                              const std::vector<TickerPlan>& plans,
                              const std::vector<std::size_t>& slot_plan,
                              const CsvIndex& csv_index) {
    if (const std::string* repeated = find_repeated_ticker(manifest)) {
        return repeated_ticker_problem(*repeated);
    }
    for (const Status& inconsistency : inconsistencies) {
        if (!inconsistency.ok()) {
            return inconsistency;
        }
    }
    for (std::size_t i = 0; i < manifest.ticker_stats.size(); ++i) {
        const TickerStats& stats = manifest.ticker_stats[i];
        // Stored rows were checked as they were mapped; those of the other tickers are now.
        if (manifest.store_rows) {
            if (slot_plan[i] == npos) {
                StoredRows unused;
                if (Status problem = map_ticker_store(manifest, stats, unused); !problem.ok()) {
                    return problem;
                }
            }
            continue;
        }
        Status problem = slot_plan[i] != npos ? csv_change(stats, plans[slot_plan[i]].csv_stamp)
                                              : csv_file_problem(stats, csv_index);
        if (!problem.ok()) {
            return problem;
        }
    }
    return {};
}

// A column of the window index sized for `n` windows, backed by huge pages where the kernel
// grants them: it is written once from end to end.
template <class T> void size_column(std::vector<T>& column, std::size_t n) {
    column.reserve(n);
    advise_huge_pages(column.data(), n * sizeof(T));
    column.resize(n);
}

// True when every window of the walk of `stats` (read_walk_window_file: the last one reaches
// furthest) passes window_problem against `bounds`, so that none of the ticker's windows needs
// checking one by one; false sends them through window_problem, which words the first failure.
bool walk_inside(const ManifestContent& manifest, const TickerStats& stats,
                 const WindowBounds& bounds) {
    if (!bounds.column_problem.ok()) {
        return false;
    }
    // read_walk_window_file admitted the walk only inside the ticker's input rows, so rows
    // that number at least those hold every window and every target range.
    return bounds.rows >= stats.input_rows &&
           (!has_target(manifest) || bounds.target_rows >= stats.input_rows);
}

} // namespace

std::optional<ManifestContent> with_found_dirs(const ManifestContent& manifest,
                                               const fs::path* manifest_file) {
    std::error_code ec;
    fs::path output_dir = manifest.output_dir;
    if (manifest_file != nullptr) {
        const fs::path folder = manifest_file->parent_path();
        output_dir = folder.empty() ? fs::path(".") : folder;
    }
    fs::path input_dir = manifest.input_dir;
    if (!input_dir.empty() && input_dir.is_relative()) {
        input_dir = output_dir / manifest.input_dir;
        if (!fs::is_directory(input_dir, ec) && !manifest.input_dir_absolute.empty() &&
            fs::is_directory(manifest.input_dir_absolute, ec)) {
            input_dir = manifest.input_dir_absolute;
        }
    }
    if (output_dir == manifest.output_dir && input_dir == manifest.input_dir) {
        return std::nullopt;
    }
    ManifestContent found = manifest;
    found.output_dir = std::move(output_dir);
    found.input_dir = std::move(input_dir);
    return found;
}

Result<ManifestContent> read_manifest_as_found(
    const fs::path& manifest_path, const std::optional<std::vector<std::string>>& tickers,
    std::vector<std::string>* ticker_table) {
    using R = Result<ManifestContent>;
    Result<Manifest> read = Manifest::read_from_file(manifest_path);
    if (!read.is_ok()) {
        return R::failure(read.status.code, read.status.message.empty()
                              ? "Failed to read manifest: " + manifest_path.native()
                              : std::move(read.status.message));
    }
    ManifestContent& content = read.value->content;
    if (ticker_table != nullptr) {
        *ticker_table = ticker_code_table(content);
    }
    if (tickers) {
        Result<ManifestContent> restricted = restrict_to_tickers(content, *tickers);
        if (!restricted.is_ok()) {
            return restricted;
        }
        content = std::move(*restricted.value);
    }
    if (auto found = with_found_dirs(content, &manifest_path)) {
        content = std::move(*found);
    }
    return R::success(std::move(content));
}

Result<ManifestContent> read_manifest_to_load(
    const fs::path& manifest_path, const std::optional<std::vector<std::string>>& tickers,
    std::vector<std::string>* ticker_table) {
    if (Status unfinished = finish_commit_before_load(manifest_path.parent_path());
        !unfinished.ok()) {
        return Result<ManifestContent>::failure(std::move(unfinished));
    }
    return read_manifest_as_found(manifest_path, tickers, ticker_table);
}

Result<std::vector<std::string>> load_ticker_table(const std::vector<std::string>* given,
                                                   std::vector<std::string> own,
                                                   const ManifestContent& loaded) {
    using R = Result<std::vector<std::string>>;
    if (given == nullptr) {
        return R::success(std::move(own));
    }
    if (std::string problem = ticker_table_problem(*given, loaded); !problem.empty()) {
        return R::failure(ErrorCode::InvalidArgument, std::move(problem));
    }
    return R::success(*given);
}

Result<std::optional<ManifestContent>> manifest_to_load(
    const ManifestContent& manifest, const std::optional<std::vector<std::string>>& tickers) {
    using R = Result<std::optional<ManifestContent>>;
    if (!tickers) {
        return R::success(with_found_dirs(manifest, nullptr));
    }
    Result<ManifestContent> restricted = restrict_to_tickers(manifest, *tickers);
    if (!restricted.is_ok()) {
        return R::failure(std::move(restricted.status));
    }
    if (auto found = with_found_dirs(*restricted.value, nullptr)) {
        return R::success(std::move(found));
    }
    return R::success(std::move(restricted.value));
}

WindowShape window_shape(const ManifestContent& manifest) {
    WindowShape shape;
    shape.seq_length = static_cast<std::int64_t>(manifest.seq_length);
    shape.future_horizon = static_cast<std::int64_t>(manifest.future_horizon);
    shape.n_targets = static_cast<std::int64_t>(target_names(manifest).size());
    shape.n_known = static_cast<std::int64_t>(manifest.known_columns.size() +
                                              2 * manifest.calendar.size());
    shape.n_features = static_cast<std::int64_t>(manifest.feature_columns.size()) + shape.n_known;
    // Under WindowStart the target rows are the window's own, whose known values X holds.
    const bool after_window = manifest.target_alignment == TargetAlignment::AfterWindow;
    shape.n_future = after_window && shape.n_targets != 0 ? shape.n_known : 0;
    return shape;
}

Result<LoadedWindows> load_windows(const ManifestContent& manifest, const LoadOptions& options,
                                   RunWatch& watch, LoadProfile* profile,
                                   StoredRowUse stored_use) {
    using R = Result<LoadedWindows>;
    if (Status problem = percentage_problem(options.percentage); !problem.ok()) {
        return R::failure(std::move(problem));
    }
    if (std::vector<Status> problems = manifest_problems(manifest, false);
        !problems.empty()) {
        return R::failure(std::move(problems.front()));
    }
    // A dataset with a row store reads no CSV file.
    const CsvIndex csv_index =
        manifest.store_rows ? CsvIndex{} : index_csv_files(manifest.input_dir);
    const unsigned thread_count = options.thread_count;
    const std::optional<TimeRange>& time_range = options.time_range;
    const std::uint64_t seed = options.seed ? *options.seed : draw_seed();
    const WindowOrder order = options.shuffle ? WindowOrder::Drawn : WindowOrder::Time;

    // Phase 1: read each ticker's window file and draw its kept windows.
    auto phase_start = Clock::now();
    const std::size_t ticker_count = manifest.ticker_stats.size();
    std::vector<TickerSelection> slots(ticker_count);
    std::vector<std::size_t> slot_offsets(ticker_count + 1, 0);
    std::vector<std::size_t> slot_plan(ticker_count, npos);
    std::vector<TickerPlan> plans;
    // Each ticker's disagreement with the manifest, kept past the slots for the last checks.
    std::vector<Status> inconsistencies(ticker_count);
    WindowIndex index;
    // The last input row of each window, for the checks only: once every window file agrees
    // with the manifest (the last check), it is start_row + seq_length - 1.
    std::vector<std::int64_t> end_rows;
    // Which slots held the window walk itself (read_walk_window_file).
    std::vector<char> walk_slot(ticker_count, 0);
    // Every phase waits for its workers through `wait`, which hands the progress to the watcher
    // and lets it stop the workers at their next ticker or chunk.
    const auto wait = [&watch] { watch.poll(); };
    {
        ThreadPool pool(thread_count);
        pool.parallel_for(
            ticker_count,
            [&](std::uint64_t i) {
                if (watch.stop_requested()) {
                    return;
                }
                select_windows(manifest, static_cast<std::size_t>(i), options.percentage, seed,
                               csv_index, time_range, slots[i]);
                // A time range has the CSV file read here, to date the windows.
                if (slots[i].frame) {
                    watch.add_read(slots[i].frame->timestamps.size(), slots[i].csv_stamp.size);
                    watch.add_done();
                } else if (slots[i].stored) {
                    watch.add_read(slots[i].stored->row_count,
                                   slots[i].stored->rows_file.size() +
                                       slots[i].stored->times_file.size());
                    watch.add_done();
                }
            },
            wait, watch.interval());
        if (watch.stop_requested()) {
            watch.rethrow_watch_error();
            return R::failure(ErrorCode::Interrupted, load_interrupted);
        }
        std::size_t window_total = 0;
        for (std::size_t i = 0; i < ticker_count; ++i) {
            if (!slots[i].error.ok()) {
                return R::failure(slots[i].error);
            }
            inconsistencies[i] = std::move(slots[i].inconsistency);
            slot_offsets[i] = window_total;
            window_total += slots[i].kept.size();
        }
        slot_offsets[ticker_count] = window_total;
        if (window_total == 0) {
            return R::failure(no_windows_problem(time_range.has_value()));
        }
        if (window_total > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return R::failure(ErrorCode::InconsistentDataset,
                              "Number of windows exceeds supported range");
        }

        // The distinct tickers, numbered in order of first appearance.
        std::unordered_map<std::string, std::size_t> plan_of_ticker;
        for (std::size_t i = 0; i < ticker_count; ++i) {
            if (slots[i].kept.empty()) {
                continue;
            }
            const std::string& ticker = manifest.ticker_stats[i].ticker;
            const auto [found, inserted] = plan_of_ticker.emplace(ticker, plans.size());
            if (inserted) {
                TickerPlan& plan = plans.emplace_back();
                plan.ticker = ticker;
                // A file already read to date the windows is not read again.
                if (slots[i].frame) {
                    plan.frame = std::move(*slots[i].frame);
                    plan.csv_stamp = slots[i].csv_stamp;
                    plan.preloaded = true;
                }
                if (slots[i].stored) {
                    plan.stored = std::move(slots[i].stored);
                    plan.preloaded = true;
                }
            }
            slot_plan[i] = found->second;
        }
        if (plans.size() > std::numeric_limits<std::uint32_t>::max()) {
            throw std::length_error("Too many tickers for a window index");
        }
        // Progress counts the manifest's tickers as their CSV files are read, here with a time
        // range, else in phase 2; the tickers with no CSV file to read are done now.
        // (A slot's frame stays engaged after its plan took the rows.)
        const auto read_here = std::count_if(slots.begin(), slots.end(), [](const TickerSelection& s) {
            return s.frame || s.read_store;
        });
        const auto read_later = std::count_if(plans.begin(), plans.end(),
                                              [](const TickerPlan& p) { return !p.preloaded; });
        watch.add_done(ticker_count - static_cast<std::size_t>(read_here + read_later));

        // The index in load order: slots in order, within a slot drawn order or time order.
        // Each slot fills its own range and then frees its rows.
        // The last rows are kept only for window files that are not the walk: a walk's
        // windows end seq_length - 1 rows after they start.
        for (std::size_t i = 0; i < ticker_count; ++i) {
            walk_slot[i] = slots[i].is_walk;
        }
        const bool any_records = std::find(walk_slot.begin(), walk_slot.end(), false) !=
                                 walk_slot.end();
        // The columns are sized (and zeroed) side by side on the pool.
        pool.parallel_for(4, [&](std::uint64_t column) {
            switch (column) {
            case 0:
                size_column(index.ticker, window_total);
                break;
            case 1:
                size_column(index.start_row, window_total);
                break;
            case 2:
                size_column(index.target_start, window_total);
                break;
            default:
                if (any_records) {
                    end_rows.resize(window_total);
                }
            }
        });
        pool.parallel_for(ticker_count, [&](std::uint64_t i) {
            TickerSelection& slot = slots[i];
            arrange_kept(order, slot, slot.kept);
            const std::size_t begin = slot_offsets[i];
            const auto code = static_cast<std::uint32_t>(slot_plan[i]);
            std::fill(index.ticker.begin() + static_cast<std::ptrdiff_t>(begin),
                      index.ticker.begin() + static_cast<std::ptrdiff_t>(slot_offsets[i + 1]),
                      code);
            std::size_t a = begin;
            for (const std::size_t position : slot.kept) {
                index.start_row[a] = slot.start_row(position);
                index.target_start[a] = slot.target_start(position);
                if (!slot.is_walk) {
                    end_rows[a] = slot.end_row(position);
                }
                ++a;
            }
            slot = TickerSelection{};
        });
    }
    if (profile != nullptr) {
        profile->select_seconds = seconds_since(phase_start);
    }

    // Phase 2: read the CSV file of every distinct ticker.
    phase_start = Clock::now();
    {
        ThreadPool pool(thread_count);
        pool.parallel_for(
            plans.size(),
            [&](std::uint64_t b) {
                TickerPlan& plan = plans[b];
                if (!plan.preloaded && !watch.stop_requested()) {
                    if (manifest.store_rows) {
                        plan.error = read_ticker_store(manifest, plan.ticker, plan.stored);
                        if (plan.stored) {
                            watch.add_read(plan.stored->row_count,
                                           plan.stored->rows_file.size() +
                                               plan.stored->times_file.size());
                        }
                    } else {
                        plan.error = read_ticker_frame(manifest, csv_index, plan.ticker,
                                                       plan.frame, plan.csv_stamp);
                        watch.add_read(plan.frame.timestamps.size(), plan.csv_stamp.size);
                    }
                    watch.add_done();
                }
            },
            wait, watch.interval());
    }
    if (watch.stop_requested()) {
        watch.rethrow_watch_error();
        return R::failure(ErrorCode::Interrupted, load_interrupted);
    }
    for (const TickerPlan& plan : plans) {
        if (!plan.error.ok()) {
            return R::failure(plan.error);
        }
    }
    if (profile != nullptr) {
        profile->csv_seconds = seconds_since(phase_start);
    }

    // Column positions and scalers once per ticker, then every window against its ticker.
    phase_start = Clock::now();
    for (TickerPlan& plan : plans) {
        if (Status problem = resolve_plan(manifest, plan); !problem.ok()) {
            return R::failure(std::move(problem));
        }
    }
    for (std::size_t i = 0; i < ticker_count; ++i) {
        if (slot_plan[i] == npos) {
            continue;
        }
        const TickerPlan& plan = plans[slot_plan[i]];
        if (walk_slot[i] && walk_inside(manifest, manifest.ticker_stats[i], plan.bounds)) {
            continue;
        }
        const std::int64_t last_row_offset = static_cast<std::int64_t>(manifest.seq_length) - 1;
        for (std::size_t a = slot_offsets[i]; a < slot_offsets[i + 1]; ++a) {
            const std::int64_t target = index.target_start[a];
            const std::int64_t end_row =
                walk_slot[i] ? index.start_row[a] + last_row_offset : end_rows[a];
            Status problem =
                window_problem(manifest, plan.bounds, plan.ticker, index.start_row[a], end_row,
                               target == WindowIndex::no_target ? nullptr : &target);
            if (!problem.ok()) {
                return R::failure(std::move(problem));
            }
        }
    }
    // Last, so that every case the checks above word keeps its message.
    if (Status problem =
            check_against_manifest(manifest, inconsistencies, plans, slot_plan, csv_index);
        !problem.ok()) {
        return R::failure(std::move(problem));
    }
    end_rows = {};
    if (profile != nullptr) {
        profile->check_seconds = seconds_since(phase_start);
    }

    // Phase 3: scale each ticker once; each frame is freed as soon as its rows are scaled.
    phase_start = Clock::now();
    const std::size_t n_targets = target_names(manifest).size();
    CalendarSettings calendar = calendar_settings(manifest.calendar, manifest.utc_offset_minutes);
    if (!calendar.features.empty()) {
        // The rows are in time order, so each ticker's first and last rows bound its days; a
        // row outside the tabled days has its values computed, so the bounds need not be exact.
        std::int64_t first = std::numeric_limits<std::int64_t>::max();
        std::int64_t last = std::numeric_limits<std::int64_t>::min();
        for (const TickerPlan& plan : plans) {
            const std::span<const std::int64_t> times =
                plan.stored ? std::span<const std::int64_t>(plan.stored->times,
                                                            plan.stored->row_count)
                            : std::span<const std::int64_t>(plan.frame.timestamps);
            if (!times.empty()) {
                first = std::min({first, times.front(), times.back()});
                last = std::max({last, times.front(), times.back()});
            }
        }
        table_calendar_days(calendar, first, last);
    }
    {
        ThreadPool pool(thread_count);
        pool.parallel_for(
            plans.size(),
            [&](std::uint64_t b) {
                if (!watch.stop_requested()) {
                    plans[b].error = prepare_ticker_buffers(plans[b], n_targets, calendar,
                                                            stored_use == StoredRowUse::KeepMapped);
                }
            },
            wait, watch.interval());
    }
    if (watch.stop_requested()) {
        watch.rethrow_watch_error();
        return R::failure(ErrorCode::Interrupted, load_interrupted);
    }
    for (const TickerPlan& plan : plans) {
        if (!plan.error.ok()) {
            return R::failure(plan.error);
        }
    }
    LoadedWindows loaded;
    loaded.tickers.resize(plans.size());
    for (std::size_t b = 0; b < plans.size(); ++b) {
        loaded.tickers[b].ticker = std::move(plans[b].ticker);
        loaded.tickers[b].scaled = std::move(plans[b].scaled);
        loaded.tickers[b].targets = std::move(plans[b].targets);
        loaded.tickers[b].timestamps = std::move(plans[b].timestamps);
        loaded.tickers[b].stored = std::move(plans[b].stored);
        loaded.tickers[b].feature_scalers = std::move(plans[b].scalers);
        loaded.tickers[b].target_scalers = std::move(plans[b].target_scalers);
    }
    plans = {};
    loaded.shape = window_shape(manifest);
    loaded.index = std::move(index);
    loaded.seed = seed;
    if (profile != nullptr) {
        profile->scale_seconds = seconds_since(phase_start);
    }
    return R::success(std::move(loaded));
}

} // namespace vantrel::detail
