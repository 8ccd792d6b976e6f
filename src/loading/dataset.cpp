#include "vantrel/dataset.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <numeric>
#include <unordered_map>
#include <utility>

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

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

Result<Dataset> get_dataset_profiled(const ManifestContent& manifest, double percentage,
                                     unsigned thread_count, std::optional<std::uint64_t> seed,
                                     LoadProfile* profile, std::optional<TimeRange> time_range,
                                     const RunControl& control) {
    using R = Result<Dataset>;
    static constexpr const char* interrupted = "Load interrupted";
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
    Dataset dataset;
    std::vector<std::size_t> slot_offsets(ticker_count + 1, 0);
    std::vector<std::size_t> slot_plan(ticker_count, npos);
    std::vector<TickerPlan> plans;
    // Each ticker's disagreement with the manifest, kept past the slots for the last checks.
    std::vector<std::string> inconsistencies(ticker_count);
    // Every phase waits for its workers through `wait`, which hands the progress to the watcher
    // and lets it stop the workers at their next ticker or chunk.
    RunWatch watch(control, ticker_count);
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
                watch.add_done();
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

        // The window list is the metadata itself: slots in order, drawn order within a slot.
        // Each slot fills its own range and then frees its rows.
        dataset.meta.resize(window_total);
        pool.parallel_for(ticker_count, [&](std::uint64_t i) {
            TickerSelection& slot = slots[i];
            const std::string& ticker = manifest.ticker_stats[i].ticker;
            WindowMeta* out = dataset.meta.data() + slot_offsets[i];
            for (const std::size_t position : slot.kept) {
                // Rows read from a window file carry no ticker; the metadata names it.
                *out = slot.rows[position];
                out->ticker = ticker;
                ++out;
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
            std::string error = check_window(manifest, plan, dataset.meta[a]);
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
    if (profile != nullptr) {
        profile->check_seconds = seconds_since(phase_start);
    }

    // Every element of X and Y is written exactly once by the fill, so neither is zeroed.
    const std::size_t n_windows = dataset.meta.size();
    const std::size_t seq_length = static_cast<std::size_t>(manifest.seq_length);
    const std::size_t n_features = manifest.feature_columns.size();
    const bool has_target = manifest.target_column.has_value();
    const std::size_t horizon = has_target ? static_cast<std::size_t>(manifest.future_horizon) : 0;
    const std::size_t window_floats = checked_product(seq_length, n_features);
    dataset.X.data.resize(checked_product(n_windows, window_floats));
    dataset.X.dim0 = static_cast<std::int64_t>(n_windows);
    dataset.X.dim1 = static_cast<std::int64_t>(seq_length);
    dataset.X.dim2 = static_cast<std::int64_t>(n_features);
    if (has_target) {
        dataset.Y.data.resize(checked_product(n_windows, horizon));
        dataset.Y.dim0 = static_cast<std::int64_t>(n_windows);
        dataset.Y.dim1 = static_cast<std::int64_t>(horizon);
        dataset.Y.dim2 = 1;
    }

    // Phase 3: scale each ticker once, then copy each window as one contiguous block.
    phase_start = Clock::now();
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
        if (watch.stop_requested()) {
            watch.rethrow_watch_error();
            return R::failure(interrupted);
        }
        if (profile != nullptr) {
            profile->scale_seconds = seconds_since(phase_start);
        }

        const std::size_t window_bytes = std::max<std::size_t>(
            1, (window_floats + horizon) * sizeof(float));
        const std::size_t chunk = std::max<std::size_t>(1, fill_chunk_bytes / window_bytes);
        const std::size_t chunk_count = (n_windows + chunk - 1) / chunk;
        float* const x = dataset.X.data.data();
        float* const y = dataset.Y.data.data();
        const std::vector<WindowMeta>& meta = dataset.meta;
        pool.parallel_for(chunk_count, [&](std::uint64_t c) {
            if (watch.stop_requested()) {
                return;
            }
            const std::size_t begin = static_cast<std::size_t>(c) * chunk;
            const std::size_t end = std::min(n_windows, begin + chunk);
            // The slot holding window `begin`; later windows of the chunk walk forward from it.
            std::size_t slot = static_cast<std::size_t>(
                std::upper_bound(slot_offsets.begin(), slot_offsets.end(), begin) -
                slot_offsets.begin() - 1);
            for (std::size_t a = begin; a < end; ++a) {
                while (a >= slot_offsets[slot + 1]) {
                    ++slot;
                }
                const TickerPlan& plan = plans[slot_plan[slot]];
                const WindowMeta& w = meta[a];
                if (window_floats != 0) {
                    std::memcpy(x + a * window_floats,
                                plan.scaled.data() +
                                    static_cast<std::size_t>(w.start_row) * n_features,
                                window_floats * sizeof(float));
                }
                if (horizon != 0) {
                    float* row = y + a * horizon;
                    if (w.target_start) {
                        std::memcpy(row,
                                    plan.targets.data() + static_cast<std::size_t>(*w.target_start),
                                    horizon * sizeof(float));
                    } else {
                        std::fill(row, row + horizon, 0.0f);
                    }
                }
            }
        }, wait, watch.interval());
    }
    watch.poll();
    if (watch.stop_requested()) {
        watch.rethrow_watch_error();
        return R::failure(interrupted);
    }
    if (profile != nullptr) {
        profile->fill_seconds = seconds_since(phase_start);
    }
    return R::success(std::move(dataset));
}

Result<Dataset> get_dataset(const ManifestContent& manifest, double percentage,
                            unsigned thread_count, std::optional<std::uint64_t> seed,
                            std::optional<TimeRange> time_range, const RunControl& control) {
    if (const auto found = with_found_dirs(manifest, nullptr)) {
        return get_dataset_profiled(*found, percentage, thread_count, seed, nullptr, time_range,
                                    control);
    }
    return get_dataset_profiled(manifest, percentage, thread_count, seed, nullptr, time_range,
                                control);
}

Result<Dataset> get_dataset(const fs::path& manifest_path, double percentage,
                            unsigned thread_count, std::optional<std::uint64_t> seed,
                            std::optional<TimeRange> time_range, const RunControl& control) {
    Result<Manifest> read = Manifest::read_from_file(manifest_path);
    if (!read.is_ok()) {
        return Result<Dataset>::failure(std::move(read.status.message));
    }
    ManifestContent& content = read.value->content;
    if (auto found = with_found_dirs(content, &manifest_path)) {
        content = std::move(*found);
    }
    return get_dataset_profiled(content, percentage, thread_count, seed, nullptr, time_range,
                                control);
}

} // namespace vantrel
