#include "vantrel/dataset.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "vantrel_internal/load_plan.hpp"
#include "vantrel_internal/load_profile.hpp"
#include "vantrel/thread_pool.hpp"

namespace vantrel {

namespace {

namespace fs = std::filesystem;

using detail::check_against_manifest;
using detail::check_window;
using detail::checked_product;
using detail::find_invalid_ticker;
using detail::find_repeated_ticker;
using detail::index_csv_files;
using detail::npos;
using detail::prepare_ticker_buffers;
using detail::read_ticker_frame;
using detail::resolve_plan;
using detail::select_windows;
using detail::TickerPlan;
using detail::TickerSelection;
using detail::with_found_dirs;

// Bytes of X written by one fill task: coarse enough that task overhead vanishes, fine enough
// that the pool's workers stay balanced.
constexpr std::size_t fill_chunk_bytes = std::size_t{4} << 20;

constexpr const char* interrupted = "Load interrupted";

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Returns the free pages of the allocator's heaps to the system (glibc); elsewhere nothing.
void release_free_memory() {
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

} // namespace

namespace detail {

Result<LoadedWindows> load_windows(const ManifestContent& manifest, double percentage,
                                   unsigned thread_count, std::optional<std::uint64_t> seed,
                                   const std::optional<TimeRange>& time_range, RunWatch& watch,
                                   LoadProfile* profile, WindowOrder order) {
    using R = Result<LoadedWindows>;
    if (!(percentage > 0.0 && percentage <= 1.0)) {
        return R::failure("Percentage must be between 0.0 (exclusive) and 1.0 (inclusive)");
    }
    if (manifest.total_windows == 0) {
        return R::failure("Manifest reports zero windows");
    }
    if (!fs::exists(fs::status(manifest.output_dir))) {
        return R::failure("Output directory does not exist: " + manifest.output_dir.native());
    }
    if (manifest.input_dir.empty() || !fs::is_directory(fs::status(manifest.input_dir))) {
        return R::failure("Input directory does not exist: " + manifest.input_dir.native());
    }
    if (const std::string* invalid = find_invalid_ticker(manifest)) {
        return R::failure("Invalid ticker name in manifest: " + *invalid);
    }
    const std::unordered_map<std::string, fs::path> csv_index =
        index_csv_files(manifest.input_dir);

    // Phase 1: read each ticker's window file and draw its kept windows.
    auto phase_start = Clock::now();
    const std::size_t ticker_count = manifest.ticker_stats.size();
    std::vector<TickerSelection> slots(ticker_count);
    std::vector<std::size_t> slot_offsets(ticker_count + 1, 0);
    std::vector<std::size_t> slot_plan(ticker_count, npos);
    std::vector<TickerPlan> plans;
    // Each ticker's disagreement with the manifest, kept past the slots for the last checks.
    std::vector<std::string> inconsistencies(ticker_count);
    WindowIndex index;
    // The last input row of each window, for the checks only: once every window file agrees
    // with the manifest (the last check), it is start_row + seq_length - 1.
    std::vector<std::int64_t> end_rows;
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
                select_windows(manifest, static_cast<std::size_t>(i), percentage, seed,
                               csv_index, time_range, slots[i]);
                // A time range has the CSV file read here, to date the windows.
                if (slots[i].frame) {
                    watch.add_read(slots[i].frame->timestamps.size(), slots[i].csv_stamp.size);
                    watch.add_done();
                }
            },
            wait, watch.interval());
        if (watch.stop_requested()) {
            watch.rethrow_watch_error();
            return R::failure(interrupted);
        }
        std::size_t window_total = 0;
        for (std::size_t i = 0; i < ticker_count; ++i) {
            if (!slots[i].error.empty()) {
                return R::failure(slots[i].error);
            }
            inconsistencies[i] = std::move(slots[i].inconsistency);
            slot_offsets[i] = window_total;
            window_total += slots[i].kept.size();
        }
        slot_offsets[ticker_count] = window_total;
        if (window_total == 0) {
            return R::failure(time_range ? "No windows inside the time range"
                                         : "No windows after subsampling");
        }
        if (window_total > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return R::failure("Number of windows exceeds supported range");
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
            }
            slot_plan[i] = found->second;
        }
        if (plans.size() > std::numeric_limits<std::uint32_t>::max()) {
            throw std::length_error("Too many tickers for a window index");
        }
        // Progress counts the manifest's tickers as their CSV files are read, here with a time
        // range, else in phase 2; the tickers with no CSV file to read are done now.
        // (A slot's frame stays engaged after its plan took the rows.)
        const auto read_here = std::count_if(slots.begin(), slots.end(),
                                             [](const TickerSelection& s) { return s.frame; });
        const auto read_later = std::count_if(plans.begin(), plans.end(),
                                              [](const TickerPlan& p) { return !p.preloaded; });
        watch.add_done(ticker_count - static_cast<std::size_t>(read_here + read_later));

        // The index in load order: slots in order, within a slot drawn order or time order.
        // Each slot fills its own range and then frees its rows.
        index.ticker.resize(window_total);
        index.start_row.resize(window_total);
        index.target_start.resize(window_total);
        end_rows.resize(window_total);
        pool.parallel_for(ticker_count, [&](std::uint64_t i) {
            TickerSelection& slot = slots[i];
            detail::arrange_kept(order, slot.rows, slot.kept);
            std::size_t a = slot_offsets[i];
            for (const std::size_t position : slot.kept) {
                const WindowRow& row = slot.rows[position];
                index.ticker[a] = static_cast<std::uint32_t>(slot_plan[i]);
                index.start_row[a] = row.start_row;
                index.target_start[a] = row.target_start.value_or(WindowIndex::no_target);
                end_rows[a] = row.end_row;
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
                    plan.error = read_ticker_frame(manifest, csv_index, plan.ticker, plan.frame,
                                                   plan.csv_stamp);
                    watch.add_read(plan.frame.timestamps.size(), plan.csv_stamp.size);
                    watch.add_done();
                }
            },
            wait, watch.interval());
    }
    if (watch.stop_requested()) {
        watch.rethrow_watch_error();
        return R::failure(interrupted);
    }
    for (const TickerPlan& plan : plans) {
        if (!plan.error.empty()) {
            return R::failure(plan.error);
        }
    }
    if (profile != nullptr) {
        profile->csv_seconds = seconds_since(phase_start);
    }

    // Column positions and scalers once per ticker, then every window against its ticker.
    phase_start = Clock::now();
    for (TickerPlan& plan : plans) {
        std::string error = resolve_plan(manifest, plan);
        if (!error.empty()) {
            return R::failure(std::move(error));
        }
    }
    for (std::size_t i = 0; i < ticker_count; ++i) {
        if (slot_plan[i] == npos) {
            continue;
        }
        const TickerPlan& plan = plans[slot_plan[i]];
        for (std::size_t a = slot_offsets[i]; a < slot_offsets[i + 1]; ++a) {
            const std::int64_t target = index.target_start[a];
            std::string error = check_window(
                manifest, plan, index.start_row[a], end_rows[a],
                target == WindowIndex::no_target ? std::nullopt : std::optional(target));
            if (!error.empty()) {
                return R::failure(std::move(error));
            }
        }
    }
    // Last, so that every case the checks above word keeps its message.
    if (std::string error =
            check_against_manifest(manifest, inconsistencies, plans, slot_plan, csv_index);
        !error.empty()) {
        return R::failure(std::move(error));
    }
    end_rows = {};
    if (profile != nullptr) {
        profile->check_seconds = seconds_since(phase_start);
    }

    // Phase 3: scale each ticker once; each frame is freed as soon as its rows are scaled.
    phase_start = Clock::now();
    const bool has_target = manifest.target_column.has_value();
    {
        ThreadPool pool(thread_count);
        pool.parallel_for(
            plans.size(),
            [&](std::uint64_t b) {
                if (!watch.stop_requested()) {
                    prepare_ticker_buffers(plans[b], has_target);
                }
            },
            wait, watch.interval());
    }
    if (watch.stop_requested()) {
        watch.rethrow_watch_error();
        return R::failure(interrupted);
    }
    LoadedWindows loaded;
    loaded.tickers.resize(plans.size());
    for (std::size_t b = 0; b < plans.size(); ++b) {
        loaded.tickers[b].ticker = std::move(plans[b].ticker);
        loaded.tickers[b].scaled = std::move(plans[b].scaled);
        loaded.tickers[b].targets = std::move(plans[b].targets);
        loaded.tickers[b].timestamps = std::move(plans[b].timestamps);
    }
    plans = {};
    loaded.shape.seq_length = static_cast<std::int64_t>(manifest.seq_length);
    loaded.shape.n_features = static_cast<std::int64_t>(manifest.feature_columns.size());
    loaded.shape.future_horizon = static_cast<std::int64_t>(manifest.future_horizon);
    loaded.shape.has_target = has_target;
    loaded.index = std::move(index);
    if (profile != nullptr) {
        profile->scale_seconds = seconds_since(phase_start);
    }
    return R::success(std::move(loaded));
}

namespace {

// A Dataset with its tensors allocated unzeroed (the fill writes every element once) and
// `n_windows` default metadata entries.
Dataset allocate_dataset(const WindowShape& shape, std::size_t n_windows) {
    Dataset dataset;
    const std::size_t window_floats = checked_product(static_cast<std::size_t>(shape.seq_length),
                                                      static_cast<std::size_t>(shape.n_features));
    dataset.X.data.resize(checked_product(n_windows, window_floats));
    dataset.X.dim0 = static_cast<std::int64_t>(n_windows);
    dataset.X.dim1 = shape.seq_length;
    dataset.X.dim2 = shape.n_features;
    if (shape.has_target) {
        const auto horizon = static_cast<std::size_t>(shape.horizon());
        dataset.Y.data.resize(checked_product(n_windows, horizon));
        dataset.Y.dim0 = static_cast<std::int64_t>(n_windows);
        dataset.Y.dim1 = static_cast<std::int64_t>(horizon);
        dataset.Y.dim2 = 1;
    }
    dataset.meta.resize(n_windows);
    return dataset;
}

// Runs `body(begin, end)` over [0, n) in chunks of about fill_chunk_bytes of X and Y on a pool,
// the calling thread polling `watch`; false when the watcher stopped it.
template <class Body>
bool for_each_chunk(std::size_t n, const WindowShape& shape, unsigned thread_count,
                    RunWatch& watch, Body&& body) {
    const std::size_t window_bytes = std::max<std::size_t>(
        1, (static_cast<std::size_t>(shape.seq_length) * static_cast<std::size_t>(shape.n_features) +
            static_cast<std::size_t>(shape.horizon())) *
               sizeof(float));
    const std::size_t chunk = std::max<std::size_t>(1, fill_chunk_bytes / window_bytes);
    const std::size_t chunk_count = (n + chunk - 1) / chunk;
    {
        ThreadPool pool(thread_count);
        pool.parallel_for(
            chunk_count,
            [&](std::uint64_t c) {
                if (watch.stop_requested()) {
                    return;
                }
                const std::size_t begin = static_cast<std::size_t>(c) * chunk;
                body(begin, std::min(n, begin + chunk));
            },
            [&watch] { watch.poll(); }, watch.interval());
    }
    return !watch.stop_requested();
}

} // namespace

Result<Dataset> fill_dataset(LoadedWindows&& windows, unsigned thread_count, RunWatch& watch,
                             LoadProfile* profile) {
    using R = Result<Dataset>;
    const auto phase_start = Clock::now();
    const WindowShape shape = windows.shape;
    const std::size_t n_windows = windows.index.start_row.size();
    Dataset dataset = allocate_dataset(shape, n_windows);
    // Where each ticker's windows begin: codes ascend through the load order.
    std::vector<std::size_t> ticker_offsets(windows.tickers.size() + 1, n_windows);
    for (std::size_t a = n_windows; a-- > 0;) {
        ticker_offsets[windows.index.ticker[a]] = a;
    }
    for (std::size_t b = windows.tickers.size(); b-- > 0;) {
        ticker_offsets[b] = std::min(ticker_offsets[b], ticker_offsets[b + 1]);
    }
    if (!for_each_chunk(n_windows, shape, thread_count, watch,
                        [&](std::size_t begin, std::size_t end) {
                            for (std::size_t a = begin; a < end; ++a) {
                                dataset.meta[a] = window_meta(shape, windows.tickers,
                                                              windows.index, a);
                            }
                        })) {
        watch.rethrow_watch_error();
        return R::failure(interrupted);
    }
    windows.index = WindowIndex{};
    // The index may sit in the heap below later blocks, where freeing alone keeps its pages;
    // handing them back now keeps them out of the load's peak, which X is about to raise.
    release_free_memory();

    const std::size_t n_features = static_cast<std::size_t>(shape.n_features);
    const std::size_t window_floats = static_cast<std::size_t>(shape.seq_length) * n_features;
    const auto horizon = static_cast<std::size_t>(shape.horizon());
    float* const x = dataset.X.data.data();
    float* const y = dataset.Y.data.data();
    if (!for_each_chunk(
            n_windows, shape, thread_count, watch, [&](std::size_t begin, std::size_t end) {
                // The ticker holding window `begin`; later windows of the chunk walk forward.
                std::size_t ticker = static_cast<std::size_t>(
                    std::upper_bound(ticker_offsets.begin(), ticker_offsets.end(), begin) -
                    ticker_offsets.begin() - 1);
                for (std::size_t a = begin; a < end; ++a) {
                    while (a >= ticker_offsets[ticker + 1]) {
                        ++ticker;
                    }
                    const WindowMeta& w = dataset.meta[a];
                    copy_window_rows(windows.tickers[ticker], n_features, window_floats, horizon,
                                     w.start_row, w.target_start.value_or(WindowIndex::no_target),
                                     x + a * window_floats,
                                     horizon != 0 ? y + a * horizon : nullptr);
                }
            })) {
        watch.rethrow_watch_error();
        return R::failure(interrupted);
    }
    dataset.times.resize(windows.tickers.size());
    for (std::size_t b = 0; b < windows.tickers.size(); ++b) {
        dataset.times[b].ticker = windows.tickers[b].ticker;
        dataset.times[b].timestamps = std::move(windows.tickers[b].timestamps);
    }
    if (profile != nullptr) {
        profile->fill_seconds = seconds_since(phase_start);
    }
    return R::success(std::move(dataset));
}

Result<Dataset> fill_dataset(const WindowDataset& windows, unsigned thread_count,
                             RunWatch& watch) {
    const WindowShape& shape = windows.shape();
    const auto n_windows = static_cast<std::size_t>(windows.size());
    Dataset dataset = allocate_dataset(shape, n_windows);
    const std::size_t window_floats = windows.window_floats();
    const auto horizon = static_cast<std::size_t>(shape.horizon());
    float* const x = dataset.X.data.data();
    float* const y = dataset.Y.data.data();
    if (!for_each_chunk(n_windows, shape, thread_count, watch,
                        [&](std::size_t begin, std::size_t end) {
                            windows.copy_range(begin, end - begin, x + begin * window_floats,
                                               horizon != 0 ? y + begin * horizon : nullptr);
                            for (std::size_t a = begin; a < end; ++a) {
                                dataset.meta[a] = windows.meta(static_cast<std::int64_t>(a));
                            }
                        })) {
        watch.rethrow_watch_error();
        return Result<Dataset>::failure(interrupted);
    }
    dataset.times.reserve(windows.tickers().size());
    for (const TickerRows& rows : windows.tickers()) {
        dataset.times.push_back(TickerTimes{rows.ticker, rows.timestamps});
    }
    return Result<Dataset>::success(std::move(dataset));
}

} // namespace detail

void window_times(const Dataset& dataset, const WindowTimeColumns& out) {
    std::unordered_map<std::string_view, const std::vector<std::int64_t>*> times_of;
    times_of.reserve(dataset.times.size());
    for (const TickerTimes& times : dataset.times) {
        times_of.try_emplace(times.ticker, &times.timestamps);
    }
    static const std::vector<std::int64_t> unknown;
    // Windows of one ticker mostly come together, so the previous window's ticker settles most
    // lookups.
    std::string_view previous;
    const std::vector<std::int64_t>* timestamps = nullptr;
    for (std::size_t a = 0; a < dataset.meta.size(); ++a) {
        const WindowMeta& w = dataset.meta[a];
        if (timestamps == nullptr || w.ticker != previous) {
            const auto found = times_of.find(w.ticker);
            timestamps = found != times_of.end() ? found->second : &unknown;
            previous = w.ticker;
        }
        out.start[a] = detail::row_time(*timestamps, w.start_row);
        out.end[a] = detail::row_time(*timestamps, w.end_row);
        const bool targets = w.target_start && w.target_end && *w.target_end > *w.target_start;
        out.target_start[a] = targets ? detail::row_time(*timestamps, *w.target_start) : no_time;
        out.target_end[a] = targets ? detail::row_time(*timestamps, *w.target_end - 1) : no_time;
    }
}

Result<Dataset> get_dataset_profiled(const ManifestContent& manifest, double percentage,
                                     unsigned thread_count, std::optional<std::uint64_t> seed,
                                     LoadProfile* profile, std::optional<TimeRange> time_range,
                                     const RunControl& control, WindowOrder order) {
    RunWatch watch(control, manifest.ticker_stats.size());
    Result<Dataset> result;
    {
        Result<detail::LoadedWindows> windows = detail::load_windows(
            manifest, percentage, thread_count, seed, time_range, watch, profile, order);
        if (!windows.is_ok()) {
            return Result<Dataset>::failure(std::move(windows.status.message));
        }
        result = detail::fill_dataset(std::move(*windows.value), thread_count, watch, profile);
        if (!result.is_ok()) {
            return result;
        }
    }
    watch.poll();
    if (watch.stop_requested()) {
        watch.rethrow_watch_error();
        return Result<Dataset>::failure(interrupted);
    }
    return result;
}

Result<Dataset> get_dataset(const ManifestContent& manifest, double percentage,
                            unsigned thread_count, std::optional<std::uint64_t> seed,
                            std::optional<TimeRange> time_range, const RunControl& control,
                            WindowOrder order) {
    if (const auto found = with_found_dirs(manifest, nullptr)) {
        return get_dataset_profiled(*found, percentage, thread_count, seed, nullptr, time_range,
                                    control, order);
    }
    return get_dataset_profiled(manifest, percentage, thread_count, seed, nullptr, time_range,
                                control, order);
}

Result<Dataset> get_dataset(const fs::path& manifest_path, double percentage,
                            unsigned thread_count, std::optional<std::uint64_t> seed,
                            std::optional<TimeRange> time_range, const RunControl& control,
                            WindowOrder order) {
    if (std::string unfinished = detail::finish_commit_before_load(manifest_path.parent_path());
        !unfinished.empty()) {
        return Result<Dataset>::failure(std::move(unfinished));
    }
    Result<Manifest> read = Manifest::read_from_file(manifest_path);
    if (!read.is_ok()) {
        return Result<Dataset>::failure(std::move(read.status.message));
    }
    ManifestContent& content = read.value->content;
    if (auto found = with_found_dirs(content, &manifest_path)) {
        content = std::move(*found);
    }
    return get_dataset_profiled(content, percentage, thread_count, seed, nullptr, time_range,
                                control, order);
}

} // namespace vantrel
