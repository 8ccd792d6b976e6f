#include "vantrel_internal/load_plan.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <sys/stat.h>

#include "vantrel/merge.hpp"
#include "vantrel/ticker_name.hpp"
#include "vantrel/window_manifest.hpp"
#include "vantrel_internal/file_io.hpp"

namespace vantrel::detail {

static std::size_t kept_count(std::size_t n, double percentage) {
    const double wanted = std::ceil(static_cast<double>(n) * percentage);
    std::size_t keep = wanted >= static_cast<double>(n) ? n : static_cast<std::size_t>(wanted);
    if (keep == 0 && n > 0) {
        keep = percentage > 0.0 ? 1 : 0;
    }
    return keep;
}

// Without a seed every ticker draws from the system's random device; with one, each ticker's
// generator depends only on the seed and the ticker's position, whatever the thread count.
static std::mt19937 selection_generator(std::optional<std::uint64_t> seed, std::size_t position) {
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
static void keep_windows_in_range(const TimeRange& range, const std::vector<std::int64_t>& timestamps,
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
    Result<CsvReadOptions> options =
        make_csv_read_options(manifest.date_column, manifest.date_format);
    if (!options.is_ok()) {
        return "Failed to read CSV for ticker " + ticker + ": " + options.status.message;
    }
    std::string error;
    if (!CsvIO::read_time_series_csv_stamped(found->second, &frame, error, stamp, *options.value)) {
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
    // A record without targets under a target column would load as zeros, and the reverse
    // would drop the targets the file has.
    const bool has_target = manifest.target_column.has_value();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].target_start.has_value() != has_target) {
            return inconsistent(stats.ticker,
                                "record " + std::to_string(i) +
                                    (has_target ? " has no target rows, manifest names target "
                                                  "column " + *manifest.target_column
                                                : " has target rows, manifest names no target "
                                                  "column"));
        }
    }
    return {};
}

std::string window_file_misplacement(const ManifestContent& manifest, const TickerStats& stats,
                                     const std::vector<WindowRow>& rows, std::uint64_t checksum) {
    const bool has_target = manifest.target_column.has_value();
    // The walk puts window i at row i, its targets after its last row or from its first.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const WindowRow& w = rows[i];
        const auto expected = static_cast<std::int64_t>(i);
        // Unsigned: a forged end row at the top of the range cannot overflow the sum.
        const std::uint64_t target_start =
            manifest.target_alignment == TargetAlignment::AfterWindow
                ? static_cast<std::uint64_t>(w.end_row) + 1
                : static_cast<std::uint64_t>(w.start_row);
        if (w.start_row != expected ||
            (has_target && static_cast<std::uint64_t>(*w.target_start) != target_start)) {
            return inconsistent(stats.ticker, "record " + std::to_string(i) + " starts at row " +
                                                  std::to_string(w.start_row) +
                                                  ", the window walk puts it at row " +
                                                  std::to_string(expected) + " with " +
                                                  target_alignment_to_string(
                                                      manifest.target_alignment) +
                                                  " targets");
        }
    }
    if (stats.window_checksum && *stats.window_checksum != checksum) {
        return inconsistent(stats.ticker, "window file does not match the checksum the manifest "
                                          "recorded for it");
    }
    return {};
}

std::string finish_commit_before_load(const fs::path& dir) {
    std::error_code ec;
    if (!fs::exists(dir / kCommitJournalName, ec)) {
        return {};
    }
    // A build that still holds the lock is committing now: its files are checked by their
    // checksums. A lock that cannot be taken here leaves the commit to the next build.
    FileLock lock(dir / kOutputLockName);
    if (lock.busy()) {
        return {};
    }
    if (!lock.held()) {
        return "A build into " + dir.string() +
               " was stopped while it moved its files into place; run the build again, or load "
               "with write access to the directory to finish it";
    }
    return finish_interrupted_commit(dir);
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
    std::uint64_t checksum = 0;
    if (!read_windows_manifest_parquet(file.native(), &slot.rows, &error, &checksum)) {
        slot.error = "Failed to read window manifest: " + file.native();
        if (!error.empty()) {
            slot.error += ": " + error;
        }
        slot.rows.clear();
        return;
    }
    // Every record, before any is dropped: the file must be the one the manifest describes.
    const TickerStats& stats = manifest.ticker_stats[position];
    slot.inconsistency = window_file_inconsistency(manifest, stats, slot.rows);
    if (slot.inconsistency.empty()) {
        slot.inconsistency = window_file_misplacement(manifest, stats, slot.rows, checksum);
    }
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
    const TickerStats* stats = manifest.find_stats(plan.ticker);
    if (stats == nullptr) {
        return "Scaler parameters missing for ticker: " + plan.ticker;
    }
    // Only the configured columns are looked up, so the map is as small as the configuration:
    // a file of a million columns costs one pass over its names and scalers, not a map of them.
    struct Found {
        std::size_t column = npos;
        const ScalerParams* params = nullptr;
    };
    std::unordered_map<std::string_view, Found> wanted;
    wanted.reserve(manifest.feature_columns.size() + 1);
    for (const std::string& feature : manifest.feature_columns) {
        wanted.try_emplace(feature);
    }
    if (manifest.target_column) {
        wanted.try_emplace(*manifest.target_column);
    }
    // A column name that repeats resolves to its last column, a scaler entry to its first.
    for (std::size_t i = 0; i < plan.frame.column_names.size(); ++i) {
        if (const auto found = wanted.find(plan.frame.column_names[i]); found != wanted.end()) {
            found->second.column = i;
        }
    }
    for (const FeatureScalerParams& entry : stats->feature_scalers) {
        if (const auto found = wanted.find(entry.feature);
            found != wanted.end() && found->second.params == nullptr) {
            found->second.params = &entry.params;
        }
    }
    plan.scalers.reserve(manifest.feature_columns.size());
    for (const std::string& feature : manifest.feature_columns) {
        const ScalerParams* params = wanted.find(feature)->second.params;
        if (params == nullptr) {
            return "Scaler parameters missing for feature '" + feature + "' in ticker " +
                   plan.ticker;
        }
        plan.scalers.push_back(prepare_scaler(*params));
    }
    for (const std::string& feature : manifest.feature_columns) {
        const std::size_t column = wanted.find(feature)->second.column;
        if (column == npos) {
            plan.missing_feature = &feature;
            break;
        }
        plan.feature_positions.push_back(column);
    }
    if (manifest.target_column) {
        plan.target_position = wanted.find(*manifest.target_column)->second.column;
    }
    plan.rows = plan.frame.columns.empty() ? 0 : plan.frame.columns[0].size();
    return {};
}

// Checks that every read of the fill stays inside its columns; returns a message or "".
std::string check_window(const ManifestContent& manifest, const TickerPlan& plan,
                         const WindowMeta& w) {
    std::string error = check_window(manifest, plan, w.start_row, w.end_row, w.target_start);
    // The target message names the window's ticker, whatever the plan's name.
    static const std::string target_prefix = "Target rows out of bounds for ticker ";
    if (w.ticker != plan.ticker && error.rfind(target_prefix, 0) == 0) {
        return target_prefix + w.ticker;
    }
    return error;
}

std::string check_window(const ManifestContent& manifest, const TickerPlan& plan,
                         std::int64_t start_row, std::int64_t end_row,
                         std::optional<std::int64_t> target_start) {
    const std::string_view date_column =
        manifest.date_column ? std::string_view(*manifest.date_column) : std::string_view("Date");
    if (plan.missing_feature != nullptr) {
        return column_not_found_message("Feature", *plan.missing_feature, date_column,
                                        plan.frame.column_names);
    }
    const bool has_target = manifest.target_column.has_value();
    if (has_target && plan.target_position == npos) {
        return column_not_found_message("Target", *manifest.target_column, date_column,
                                        plan.frame.column_names);
    }
    if (end_row < 0) {
        return "Window end index is negative";
    }
    const std::uint64_t rows = plan.rows;
    const std::uint64_t seq_length = manifest.seq_length;
    // The fill reads rows start_row .. start_row + seq_length - 1 whatever end_row says.
    if (static_cast<std::uint64_t>(end_row) >= rows || start_row < 0 || seq_length > rows ||
        static_cast<std::uint64_t>(start_row) > rows - seq_length) {
        return "Not enough rows in CSV for window [" + std::to_string(start_row) + ", " +
               std::to_string(end_row) + "]";
    }
    if (has_target && target_start) {
        const std::uint64_t length = plan.frame.columns[plan.target_position].size();
        const std::uint64_t horizon = manifest.future_horizon;
        if (*target_start < 0 || horizon > length ||
            static_cast<std::uint64_t>(*target_start) > length - horizon) {
            return "Target rows out of bounds for ticker " + plan.ticker;
        }
    }
    return {};
}

// Scales every feature value of the ticker once into a row-major buffer and converts the
// target column once, keeps the row times, then releases the frame.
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
    plan.timestamps = std::move(plan.frame.timestamps);
    plan.frame = CsvFrame{};
}

void arrange_kept(WindowOrder order, const std::vector<WindowRow>& rows,
                  std::vector<std::size_t>& kept) {
    if (order != WindowOrder::Time) {
        return;
    }
    std::sort(kept.begin(), kept.end(), [&rows](std::size_t a, std::size_t b) {
        return rows[a].start_row != rows[b].start_row ? rows[a].start_row < rows[b].start_row
                                                      : a < b;
    });
}

std::size_t checked_product(std::size_t a, std::size_t b) {
    std::size_t product = 0;
    if (__builtin_mul_overflow(a, b, &product)) {
        throw std::bad_array_new_length();
    }
    return product;
}

static bool missing_relative(const fs::path& dir) {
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

} // namespace vantrel::detail
