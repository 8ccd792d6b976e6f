#include "vantrel/dataset.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <sys/stat.h>

#include "vantrel_internal/file_io.hpp"
#include "vantrel_internal/load_profile.hpp"
#include "vantrel/csv_io.hpp"
#include "vantrel/thread_pool.hpp"
#include "vantrel/ticker_name.hpp"
#include "vantrel/window_manifest.hpp"

namespace vantrel {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t npos = static_cast<std::size_t>(-1);

// Bytes of X written by one fill task: coarse enough that task overhead vanishes, fine enough
// that the pool's workers stay balanced.
constexpr std::size_t fill_chunk_bytes = std::size_t{4} << 20;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The windows of one ticker_stats entry: every row of its file and the drawn positions kept.
struct TickerSelection {
    std::vector<WindowRow> rows;
    // With a time range: the ticker's file, read to date its rows, handed on to the fill.
    std::optional<CsvFrame> frame;
    // The size and modification time of that file as it was read.
    FileStamp csv_stamp;
    std::vector<std::size_t> kept;
    std::string error;
    // How the window file disagrees with the manifest, reported after the other checks.
    std::string inconsistency;
};

// What the fill needs of one distinct ticker, resolved once on the calling thread.
struct TickerPlan {
    std::string ticker;
    CsvFrame frame;
    // The size and modification time of the CSV file as it was read.
    FileStamp csv_stamp;
    bool preloaded = false;
    std::string error;
    std::vector<std::size_t> feature_positions;
    std::vector<PreparedScaler> scalers;
    const std::string* missing_feature = nullptr;
    std::size_t target_position = npos;
    std::size_t rows = 0;
    // Row-major scaled features (rows x F) and the raw target column as floats.
    TensorData scaled;
    TensorData targets;
};

std::size_t kept_count(std::size_t n, double percentage) {
    const double wanted = std::ceil(static_cast<double>(n) * percentage);
    std::size_t keep = wanted >= static_cast<double>(n) ? n : static_cast<std::size_t>(wanted);
    if (keep == 0 && n > 0) {
        keep = percentage > 0.0 ? 1 : 0;
    }
    return keep;
}

// Without a seed every ticker draws from the system's random device; with one, each ticker's
// generator depends only on the seed and the ticker's position, whatever the thread count.
std::mt19937 selection_generator(std::optional<std::uint64_t> seed, std::size_t position) {
    if (!seed) {
        std::random_device device("default");
        return std::mt19937(device());
    }
    const std::uint64_t pos = position;
    std::seed_seq sequence{static_cast<std::uint32_t>(*seed),
                           static_cast<std::uint32_t>(*seed >> 32),
                           static_cast<std::uint32_t>(pos), static_cast<std::uint32_t>(pos >> 32)};
    return std::mt19937(sequence);
}

// Keeps the windows whose input rows and target rows all have timestamps in `range`. Rows are in
// time order, so a window's first and last rows decide. A window that names rows outside the
// file stays, for the fill's checks to report.
void keep_windows_in_range(const TimeRange& range, const std::vector<std::int64_t>& timestamps,
                           bool has_target, std::vector<WindowRow>& rows) {
    const auto row_count = static_cast<std::int64_t>(timestamps.size());
    std::erase_if(rows, [&](const WindowRow& w) {
        std::int64_t first = w.start_row;
        std::int64_t last = w.end_row;
        if (has_target && w.target_start && w.target_end && *w.target_end > *w.target_start) {
            first = std::min(first, *w.target_start);
            last = std::max(last, *w.target_end - 1);
        }
        if (first < 0 || last >= row_count || first > last) {
            return false;
        }
        const auto begins = static_cast<std::size_t>(first);
        const auto ends = static_cast<std::size_t>(last);
        return (range.start && timestamps[begins] < *range.start) ||
               (range.end && timestamps[ends] >= *range.end);
    });
}

// Reads the CSV file of `ticker` into `frame`, in the row order its windows were cut in, and the
// file's size and modification time into `stamp`; a failure message, or "".
std::string read_ticker_frame(const ManifestContent& manifest,
                              const std::unordered_map<std::string, fs::path>& csv_index,
                              const std::string& ticker, CsvFrame& frame, FileStamp& stamp) {
    const auto found = csv_index.find(ticker);
    if (found == csv_index.end()) {
        return "Cannot find input CSV for ticker: " + ticker;
    }
    std::string error;
    if (!CsvIO::read_time_series_csv_stamped(found->second, &frame, error, stamp)) {
        return "Failed to read CSV for ticker " + ticker + ": " + error;
    }
    // Window rows count in the order the build used: time order when it had to sort the file,
    // file order otherwise (as every dataset from before the sorting was).
    const TickerStats* stats = manifest.find_stats(ticker);
    if (stats != nullptr && stats->was_sorted) {
        order_rows_by_time(frame);
    }
    return {};
}

// The message for a dataset whose pieces do not belong together.
std::string inconsistent(const std::string& ticker, const std::string& what) {
    return "Dataset is inconsistent for ticker " + ticker + ": " + what + "; rebuild the dataset";
}

// How the records of a ticker's window file disagree with its manifest entry, or "": the count
// must be the ticker's windows_created, every record must span seq_length rows and every target
// range future_horizon rows. A file left by another build, or by one that was stopped, fails.
std::string window_file_inconsistency(const ManifestContent& manifest, const TickerStats& stats,
                                      const std::vector<WindowRow>& rows) {
    if (rows.size() != stats.windows_created) {
        return inconsistent(stats.ticker, "window file has " + std::to_string(rows.size()) +
                                              " records, manifest says " +
                                              std::to_string(stats.windows_created));
    }
    const auto range = [](std::int64_t first, std::int64_t last, const char* close) {
        return "[" + std::to_string(first) + ", " + std::to_string(last) + close;
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const WindowRow& w = rows[i];
        const std::string record = "record " + std::to_string(i) + " ";
        // Differences in unsigned arithmetic: exact for first <= last, whatever the values.
        const std::uint64_t span = static_cast<std::uint64_t>(w.end_row) -
                                   static_cast<std::uint64_t>(w.start_row);
        if (w.start_row > w.end_row || manifest.seq_length == 0 ||
            span != manifest.seq_length - 1) {
            return inconsistent(stats.ticker, record + "spans rows " +
                                                  range(w.start_row, w.end_row, "]") +
                                                  ", manifest says seq_length " +
                                                  std::to_string(manifest.seq_length));
        }
        if (w.target_start.has_value() != w.target_end.has_value()) {
            return inconsistent(stats.ticker, record + "has only one end of its target range");
        }
        if (w.target_start &&
            (*w.target_start > *w.target_end ||
             static_cast<std::uint64_t>(*w.target_end) -
                     static_cast<std::uint64_t>(*w.target_start) !=
                 manifest.future_horizon)) {
            return inconsistent(stats.ticker, record + "has target rows " +
                                                  range(*w.target_start, *w.target_end, ")") +
                                                  ", manifest says future_horizon " +
                                                  std::to_string(manifest.future_horizon));
        }
    }
    return {};
}

// A ticker listed twice in the manifest, whose windows would be loaded twice, or null.
const std::string* find_repeated_ticker(const ManifestContent& manifest) {
    std::unordered_set<std::string_view> seen;
    seen.reserve(manifest.ticker_stats.size());
    for (const TickerStats& stats : manifest.ticker_stats) {
        if (!seen.insert(stats.ticker).second) {
            return &stats.ticker;
        }
    }
    return nullptr;
}

// The message for a CSV file whose size or modification time differs from what the build
// recorded, or "": its scalers and windows no longer describe it. Manifests of builds that did
// not record them are not checked.
std::string csv_change(const TickerStats& stats, const FileStamp& now) {
    const auto changed = [&stats](const std::string& what) {
        return "CSV file for ticker " + stats.ticker + " changed since the dataset was built (" +
               what + "); rebuild the dataset";
    };
    if (stats.csv_size && *stats.csv_size != now.size) {
        return changed("size " + std::to_string(*stats.csv_size) + " -> " +
                       std::to_string(now.size) + " bytes");
    }
    if (stats.csv_mtime_ns && *stats.csv_mtime_ns != now.mtime_ns) {
        return changed("modification time " + std::to_string(*stats.csv_mtime_ns) + " -> " +
                       std::to_string(now.mtime_ns) + " ns");
    }
    return {};
}

// The checks of the dataset against its manifest, after every other check of the load: a ticker
// listed twice, a window file that is not the one the manifest describes, a CSV file changed
// since the build. CSV files already read are judged by what was read; the others (tickers
// without kept windows) by their status now. Returns a message or "".
std::string check_against_manifest(const ManifestContent& manifest,
                                   const std::vector<std::string>& inconsistencies,
                                   const std::vector<TickerPlan>& plans,
                                   const std::vector<std::size_t>& slot_plan,
                                   const std::unordered_map<std::string, fs::path>& csv_index) {
    if (const std::string* repeated = find_repeated_ticker(manifest)) {
        return inconsistent(*repeated, "listed more than once in the manifest");
    }
    for (const std::string& inconsistency : inconsistencies) {
        if (!inconsistency.empty()) {
            return inconsistency;
        }
    }
    for (std::size_t i = 0; i < manifest.ticker_stats.size(); ++i) {
        const TickerStats& stats = manifest.ticker_stats[i];
        if (!stats.csv_size && !stats.csv_mtime_ns) {
            continue;
        }
        FileStamp now;
        if (slot_plan[i] != npos) {
            now = plans[slot_plan[i]].csv_stamp;
        } else {
            const auto found = csv_index.find(stats.ticker);
            struct ::stat info {};
            if (found == csv_index.end() || ::stat(found->second.c_str(), &info) != 0) {
                continue;
            }
            now.size = static_cast<std::uint64_t>(info.st_size);
            now.mtime_ns = detail::modification_time_ns(info);
        }
        std::string change = csv_change(stats, now);
        if (!change.empty()) {
            return change;
        }
    }
    return {};
}

void select_windows(const ManifestContent& manifest, std::size_t position, double percentage,
                    std::optional<std::uint64_t> seed,
                    const std::unordered_map<std::string, fs::path>& csv_index,
                    const std::optional<TimeRange>& time_range, TickerSelection& slot) {
    const std::string& ticker = manifest.ticker_stats[position].ticker;
    const fs::path file = manifest.output_dir / (ticker + "_windows.parquet");
    if (!fs::exists(file)) {
        slot.error = "Window manifest not found for ticker: " + ticker + " at " + file.native();
        return;
    }
    std::string error;
    if (!read_windows_manifest_parquet(file.native(), &slot.rows, &error)) {
        slot.error = "Failed to read window manifest: " + file.native();
        if (!error.empty()) {
            slot.error += ": " + error;
        }
        slot.rows.clear();
        return;
    }
    // Every record, before any is dropped: the file must be the one the manifest describes.
    slot.inconsistency = window_file_inconsistency(manifest, manifest.ticker_stats[position],
                                                   slot.rows);
    if (time_range) {
        CsvFrame& frame = slot.frame.emplace();
        slot.error = read_ticker_frame(manifest, csv_index, ticker, frame, slot.csv_stamp);
        if (!slot.error.empty()) {
            slot.rows.clear();
            return;
        }
        keep_windows_in_range(*time_range, frame.timestamps, manifest.target_column.has_value(),
                              slot.rows);
    }
    const std::size_t n = slot.rows.size();
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::mt19937 generator = selection_generator(seed, position);
    std::shuffle(order.begin(), order.end(), generator);
    order.resize(kept_count(n, percentage));
    slot.kept = std::move(order);
}

// A ticker name becomes part of a file path: a separator or a NUL byte could leave the
// output directory.
const std::string* find_invalid_ticker(const ManifestContent& manifest) {
    for (const TickerStats& stats : manifest.ticker_stats) {
        if (stats.ticker.find('/') != std::string::npos ||
            stats.ticker.find('\0') != std::string::npos) {
            return &stats.ticker;
        }
    }
    return nullptr;
}

std::unordered_map<std::string, fs::path> index_csv_files(const fs::path& input_dir) {
    std::unordered_map<std::string, fs::path> index;
    for (const fs::directory_entry& entry : fs::directory_iterator(input_dir)) {
        if (!entry.is_regular_file() || entry.path().extension().native() != ".csv") {
            continue;
        }
        std::string key = ticker_name_of_file(entry.path());
        if (!key.empty()) {
            index.emplace(std::move(key), entry.path());
        }
    }
    return index;
}

// Resolves the ticker's columns and scalers; returns a failure message or an empty text.
std::string resolve_plan(const ManifestContent& manifest, TickerPlan& plan) {
    std::unordered_map<std::string, std::size_t> columns;
    columns.reserve(plan.frame.column_names.size());
    for (std::size_t i = 0; i < plan.frame.column_names.size(); ++i) {
        columns.insert_or_assign(plan.frame.column_names[i], i);
    }
    const TickerStats* stats = manifest.find_stats(plan.ticker);
    if (stats == nullptr) {
        return "Scaler parameters missing for ticker: " + plan.ticker;
    }
    std::unordered_map<std::string, const ScalerParams*> params;
    params.reserve(stats->feature_scalers.size());
    for (const FeatureScalerParams& entry : stats->feature_scalers) {
        params.emplace(entry.feature, &entry.params);
    }
    plan.scalers.reserve(manifest.feature_columns.size());
    for (const std::string& feature : manifest.feature_columns) {
        const auto found = params.find(feature);
        if (found == params.end()) {
            return "Scaler parameters missing for feature '" + feature + "' in ticker " +
                   plan.ticker;
        }
        plan.scalers.push_back(prepare_scaler(*found->second));
    }
    for (const std::string& feature : manifest.feature_columns) {
        const auto found = columns.find(feature);
        if (found == columns.end()) {
            plan.missing_feature = &feature;
            break;
        }
        plan.feature_positions.push_back(found->second);
    }
    if (manifest.target_column) {
        const auto found = columns.find(*manifest.target_column);
        if (found != columns.end()) {
            plan.target_position = found->second;
        }
    }
    plan.rows = plan.frame.columns.empty() ? 0 : plan.frame.columns[0].size();
    return {};
}

// Checks that every read of the fill stays inside its columns; returns a message or "".
std::string check_window(const ManifestContent& manifest, const TickerPlan& plan,
                         const WindowMeta& w) {
    if (plan.missing_feature != nullptr) {
        return "Feature column not found in CSV: " + *plan.missing_feature;
    }
    const bool has_target = manifest.target_column.has_value();
    if (has_target && plan.target_position == npos) {
        return "Target column not found in CSV: " + *manifest.target_column;
    }
    if (w.end_row < 0) {
        return "Window end index is negative";
    }
    const std::uint64_t rows = plan.rows;
    const std::uint64_t seq_length = manifest.seq_length;
    // The fill reads rows start_row .. start_row + seq_length - 1 whatever end_row says.
    if (static_cast<std::uint64_t>(w.end_row) >= rows || w.start_row < 0 || seq_length > rows ||
        static_cast<std::uint64_t>(w.start_row) > rows - seq_length) {
        return "Not enough rows in CSV for window [" + std::to_string(w.start_row) + ", " +
               std::to_string(w.end_row) + "]";
    }
    if (has_target && w.target_start) {
        const std::uint64_t length = plan.frame.columns[plan.target_position].size();
        const std::uint64_t horizon = manifest.future_horizon;
        if (*w.target_start < 0 || horizon > length ||
            static_cast<std::uint64_t>(*w.target_start) > length - horizon) {
            return "Target rows out of bounds for ticker " + w.ticker;
        }
    }
    return {};
}

// Scales every feature value of the ticker once into a row-major buffer and converts the
// target column once, then releases the frame.
void prepare_ticker_buffers(TickerPlan& plan, bool has_target) {
    const std::size_t features = plan.scalers.size();
    plan.scaled.resize(plan.rows * features);
    float* out = plan.scaled.data();
    for (std::size_t j = 0; j < features; ++j) {
        const PreparedScaler scaler = plan.scalers[j];
        const double* column = plan.frame.columns[plan.feature_positions[j]].data();
        for (std::size_t r = 0; r < plan.rows; ++r) {
            out[r * features + j] = static_cast<float>(scaler.apply(column[r]));
        }
    }
    if (has_target) {
        const std::vector<double>& column = plan.frame.columns[plan.target_position];
        plan.targets.resize(column.size());
        std::transform(column.begin(), column.end(), plan.targets.begin(),
                       [](double v) { return static_cast<float>(v); });
    }
    plan.frame = CsvFrame{};
}

std::size_t checked_product(std::size_t a, std::size_t b) {
    std::size_t product = 0;
    if (__builtin_mul_overflow(a, b, &product)) {
        throw std::bad_array_new_length();
    }
    return product;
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

namespace {

bool missing_relative(const fs::path& dir) {
    std::error_code ec;
    return dir.is_relative() && !fs::exists(dir, ec);
}

// A dataset loaded from another working directory than the one it was built in: relative
// directories that do not exist from here are found from the manifest. The output directory is
// the folder of manifest.json (when its path is known); the input directory is the absolute
// path recorded at build time. Absent when nothing needs to change.
std::optional<ManifestContent> with_found_dirs(const ManifestContent& manifest,
                                               const fs::path* manifest_file) {
    const bool move_output = manifest_file != nullptr && missing_relative(manifest.output_dir);
    std::error_code ec;
    const bool move_input = missing_relative(manifest.input_dir) &&
                            !manifest.input_dir_absolute.empty() &&
                            fs::is_directory(manifest.input_dir_absolute, ec);
    if (!move_output && !move_input) {
        return std::nullopt;
    }
    ManifestContent found = manifest;
    if (move_output) {
        const fs::path folder = manifest_file->parent_path();
        found.output_dir = folder.empty() ? fs::path(".") : folder;
    }
    if (move_input) {
        found.input_dir = manifest.input_dir_absolute;
    }
    return found;
}

} // namespace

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
