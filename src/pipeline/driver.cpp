#include "vantrel/driver.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <sstream>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vantrel/csv_io.hpp"
#include "vantrel/merge.hpp"
#include "vantrel/row_store.hpp"
#include "vantrel/scaling.hpp"
#include "vantrel/thread_pool.hpp"
#include "vantrel/window_manifest.hpp"
#include "vantrel/windows.hpp"
#include "vantrel_internal/file_io.hpp"

namespace vantrel {

namespace fs = std::filesystem;

namespace {

// Serialises the progress blocks of concurrent tickers so that their lines never interleave.
std::mutex& output_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Writes `text` to the process's standard output in one piece and flushes it, so the lines
// reach the file descriptor in order with anything else the host process writes there.
void write_stdout(const std::string& text) {
    const std::lock_guard<std::mutex> lock(output_mutex());
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// The window lengths are unsigned in the configuration and signed in the window walk.
const char* length_range_error(const DatasetConfig& config) {
    constexpr auto max_signed_length =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (config.seq_length > max_signed_length) {
        return "Sequence length exceeds supported range";
    }
    if (config.future_horizon > max_signed_length) {
        return "Future horizon exceeds supported range";
    }
    return nullptr;
}

// The loader's message for a configured feature or target column that `frame` lacks, or "".
std::string missing_column_error(const DatasetConfig& config, const CsvFrame& frame) {
    const auto has = [&frame](const std::string& name) {
        return std::find(frame.column_names.begin(), frame.column_names.end(), name) !=
               frame.column_names.end();
    };
    const std::string_view date_column =
        config.date_column ? std::string_view(*config.date_column) : std::string_view("Date");
    for (const std::string& feature : config.feature_columns) {
        if (!has(feature)) {
            return column_not_found_message("Feature", feature, date_column, frame.column_names);
        }
    }
    for (const std::string& target : target_names(config)) {
        if (!has(target)) {
            return column_not_found_message("Target", target, date_column, frame.column_names);
        }
    }
    for (const std::string& known : config.known_columns) {
        if (!has(known)) {
            return column_not_found_message("Known", known, date_column, frame.column_names);
        }
    }
    return {};
}

// The message of the system's refusal (no memory, a file-system error) that ended the work on
// `item`, naming its file, as an IO failure of that ticker. Other exceptions are programming
// errors and leave the build as exceptions.
std::string refused_by_system(const WorkItem& item, const std::exception& failure,
                              ErrorCode& code) {
    code = ErrorCode::IO;
    const std::string source =
        item.csv_path.empty() ? std::string("table") : item.csv_path.string();
    if (dynamic_cast<const std::bad_alloc*>(&failure) != nullptr) {
        return "Not enough memory to read " + source;
    }
    return source + ": " + failure.what();
}

// Copies the frame's counts of unparseable cells, for the columns that had any, into `stats`.
void record_unparseable_cells(const CsvFrame& frame, TickerStats& stats) {
    for (std::size_t i = 0; i < frame.unparseable_cells.size() && i < frame.column_names.size();
         ++i) {
        if (frame.unparseable_cells[i] == 0) {
            continue;
        }
        const std::string& column = frame.column_names[i];
        stats.unparseable_cells[column] += frame.unparseable_cells[i];
        if (i < frame.first_unparseable.size() && !stats.first_unparseable.contains(column)) {
            stats.first_unparseable[column] = frame.first_unparseable[i];
        }
    }
}

// The value columns the scalers are fitted on: all rows, or with a fit bound only the rows
// before it. Rows are in time order here, so those rows are a prefix. Without a bound the
// columns are moved out: nothing reads the frame's values after fitting.
std::vector<std::vector<double>> rows_to_fit(const DatasetConfig& config, CsvFrame& frame) {
    if (!config.fit_end) {
        return std::move(frame.columns);
    }
    const auto end = std::lower_bound(frame.timestamps.begin(), frame.timestamps.end(),
                                      *config.fit_end);
    const auto rows = static_cast<std::size_t>(end - frame.timestamps.begin());
    std::vector<std::vector<double>> prefix(frame.columns.size());
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        prefix[i].assign(frame.columns[i].begin(), frame.columns[i].begin() + rows);
    }
    return prefix;
}

// The columns the build reads (features, known columns, targets), each once, with their
// positions in the frame; every one is there (missing_column_error has checked).
std::vector<PolicyColumn> policy_columns(const DatasetConfig& config, const CsvFrame& frame,
                                         std::vector<std::string>* names = nullptr) {
    return policy_columns(
        frame,
        store_columns(input_columns(config.feature_columns, config.known_columns),
                      target_names(config)),
        [&config](const std::string& name) {
            return scaler_kind_of(config, name) == ScalerKind::LogStandard;
        },
        names);
}

// Where row `row` (in time order) of `frame` came from: "line N of <file>", or "row N of the
// ticker's rows" for rows from a table.
std::string row_place(const WorkItem& item, const CsvFrame& frame,
                      const std::vector<std::uint64_t>& file_rows, std::size_t row) {
    const std::uint64_t file_row = file_rows.empty() ? row : file_rows[row];
    if (item.csv_path.empty()) {
        return "row " + std::to_string(file_row + 1) + " of the ticker's rows";
    }
    return "line " + std::to_string(line_of_row(frame, file_row)) + " of " +
           item.csv_path.string();
}

// The first 5 times that more than one row of the time-ordered `frame` holds, each with the
// lines (or table rows) of its rows: "2024-01-02T00:00:00Z (lines 4, 5)".
std::string first_duplicate_times(const DatasetConfig& config, const WorkItem& item,
                                  const CsvFrame& frame,
                                  const std::vector<std::uint64_t>& file_rows) {
    const std::vector<std::int64_t>& times = frame.timestamps;
    std::string out;
    int listed = 0;
    for (std::size_t begin = 0; begin < times.size() && listed < 5;) {
        std::size_t end = begin + 1;
        while (end < times.size() && times[end] == times[begin]) ++end;
        if (end - begin > 1) {
            std::vector<std::uint64_t> places;
            for (std::size_t row = begin; row < end; ++row) {
                const std::uint64_t file_row = file_rows.empty() ? row : file_rows[row];
                places.push_back(item.csv_path.empty() ? file_row + 1
                                                       : line_of_row(frame, file_row));
            }
            std::sort(places.begin(), places.end());
            out += (listed == 0 ? "" : ", ") + time_for_message(times[begin], config.time_mode) +
                   (item.csv_path.empty() ? " (rows " : " (lines ");
            for (std::size_t k = 0; k < places.size() && k < 5; ++k) {
                out += (k == 0 ? "" : ", ") + std::to_string(places[k]);
            }
            out += places.size() > 5 ? ", ...)" : ")";
            ++listed;
        }
        begin = end;
    }
    return out;
}

// The duplicate-time and missing-value policies of the build, applied to the time-ordered rows
// of `frame`: rows of equal times kept, thinned to one or refused; missing values counted into
// `stats`, then kept, forward-filled or refused; a column without any value refused. False
// with `error` set; `duplicate_note` gets the first duplicated times when they are kept.
bool apply_row_policies(const DatasetConfig& config, const WorkItem& item, CsvFrame& frame,
                        std::vector<std::uint64_t>& file_rows, const TimeOrder& order,
                        TickerStats& stats, std::string& error, std::string* duplicate_note) {
    const DuplicatePolicy duplicates =
        duplicate_policy_from_string(config.duplicates).value_or(DuplicatePolicy::Keep);
    const MissingPolicy missing =
        missing_policy_from_string(config.missing).value_or(MissingPolicy::Keep);
    if (order.duplicate_timestamps > 0) {
        if (duplicates == DuplicatePolicy::Fail) {
            error = "Rows with the same time: " +
                    first_duplicate_times(config, item, frame, file_rows) +
                    "; duplicates='first' or 'last' keeps one row per time";
            return false;
        }
        if (duplicates == DuplicatePolicy::Keep) {
            if (duplicate_note != nullptr) {
                *duplicate_note = first_duplicate_times(config, item, frame, file_rows);
            }
        } else {
            stats.rows_dropped_for_duplicates = drop_duplicate_times(
                frame, duplicates == DuplicatePolicy::Last, &file_rows);
        }
    }
    std::vector<std::string> names;
    const std::vector<PolicyColumn> columns = policy_columns(config, frame, &names);
    const std::size_t rows = frame.timestamps.size();
    for (std::size_t c = 0; c < columns.size(); ++c) {
        const PolicyColumn& column = columns[c];
        const std::vector<double>& values = frame.columns[column.index];
        std::uint64_t count = 0;
        for (const double value : values) {
            count += is_missing_value(value, column.log_standard) ? 1 : 0;
        }
        if (count == 0) {
            continue;
        }
        stats.missing_values[names[c]] = count;
        if (count == rows) {
            // A column without a single value would scale to nothing but NaN.
            const std::uint64_t unparseable = frame.unparseable_cells[column.index];
            std::string why = "every cell is empty or a missing-value token";
            if (unparseable > 0) {
                why = "first unparseable cell: '" + frame.first_unparseable[column.index] + "'";
            } else if (column.log_standard) {
                why = "every value is missing or at or below -1, which LogStandard cannot take";
            }
            error = "Column '" + names[c] + "' has no parseable value in " +
                    (item.csv_path.empty() ? std::string("the ticker's rows")
                                           : item.csv_path.string()) +
                    " (" + why + ")";
            return false;
        }
    }
    if (stats.missing_values.empty()) {
        return true;
    }
    if (missing == MissingPolicy::Fail) {
        // The first missing cell in the file's order, among the columns read.
        std::size_t best_row = rows;
        std::uint64_t best_file_row = 0;
        std::size_t best_column = 0;
        for (std::size_t c = 0; c < columns.size(); ++c) {
            const std::vector<double>& values = frame.columns[columns[c].index];
            for (std::size_t row = 0; row < rows; ++row) {
                if (!is_missing_value(values[row], columns[c].log_standard)) continue;
                const std::uint64_t file_row = file_rows.empty() ? row : file_rows[row];
                if (best_row == rows || file_row < best_file_row) {
                    best_row = row;
                    best_file_row = file_row;
                    best_column = c;
                }
                break;
            }
        }
        const PolicyColumn& column = columns[best_column];
        const double value = frame.columns[column.index][best_row];
        std::string cell = "empty or a missing-value token";
        if (value == value) {
            std::ostringstream number;
            number << value;
            cell = number.str() + ", at or below -1, which LogStandard cannot take";
        } else if (frame.unparseable_cells[column.index] > 0 &&
                   frame.first_unparseable_row[column.index] == best_file_row) {
            cell = "'" + frame.first_unparseable[column.index] + "'";
        }
        error = "Missing value in column '" + names[best_column] + "' at " +
                row_place(item, frame, file_rows, best_row) + ": " + cell +
                "; missing='keep', 'drop_windows' or 'ffill' builds with it";
        return false;
    }
    if (missing == MissingPolicy::Ffill) {
        if (const std::uint64_t dropped = forward_fill(frame, columns, &file_rows); dropped > 0) {
            stats.rows_dropped_for_missing = dropped;
        }
    }
    return true;
}

// The rows of `frame` that hold a missing value, by the part of a window that reads them.
MissingRows missing_rows(const DatasetConfig& config, const CsvFrame& frame) {
    MissingRows flags;
    const std::size_t rows = frame.timestamps.size();
    const auto flag = [&](const std::vector<std::string>& names, std::vector<char>& out) {
        for (const std::string& name : names) {
            const auto at = std::find(frame.column_names.begin(), frame.column_names.end(), name);
            if (at == frame.column_names.end()) continue;
            const std::vector<double>& values =
                frame.columns[static_cast<std::size_t>(at - frame.column_names.begin())];
            const bool log_standard = scaler_kind_of(config, name) == ScalerKind::LogStandard;
            for (std::size_t row = 0; row < rows; ++row) {
                if (is_missing_value(values[row], log_standard)) {
                    if (out.empty()) out.assign(rows, 0);
                    out[row] = 1;
                }
            }
        }
    };
    flag(input_columns(config.feature_columns, config.known_columns), flags.input);
    flag(target_names(config), flags.target);
    // Known columns are read for the target rows (X_future) only with targets after the window.
    if (!target_names(config).empty() && config.target_alignment == TargetAlignment::AfterWindow) {
        flag(config.known_columns, flags.future);
    }
    return flags;
}

// Why a shard build must not write into the output directory: it holds manifest.json of
// another configuration (its window files would then sit under that manifest), or "".
std::string other_dataset_in(const DatasetConfig& config, const StaticTable* static_table) {
    const fs::path path = config.output_dir / manifest_file_name;
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        return {};
    }
    Result<Manifest> existing = Manifest::read_from_file(path);
    if (!existing.is_ok()) {
        return {};
    }
    Manifest mine;
    mine.populate(config, std::vector<TickerStats>{}, 0);
    if (static_table != nullptr) {
        fit_static_settings(mine.content, *static_table);
    }
    // Paths as this build records them: the directory found from here is the same directory.
    ManifestContent theirs = existing.value->content;
    theirs.input_dir_absolute = mine.content.input_dir_absolute;
    theirs.input_dir = mine.content.input_dir;
    theirs.output_dir = mine.content.output_dir;
    if (const char* field = differing_configuration(theirs, mine.content)) {
        return "Output directory holds a dataset of another configuration (" +
               std::string(field) + " differs): " + path.string() +
               "; build into another directory or rebuild every ticker";
    }
    return {};
}

// Takes the output directory's lock into `lock`; false with `message` set when it is taken
// elsewhere or cannot be taken.
bool lock_output_dir(const fs::path& dir, std::optional<detail::FileLock>& lock,
                     std::string& message, ErrorCode& code) {
    lock.emplace(dir / kOutputLockName);
    if (lock->held()) {
        return true;
    }
    code = lock->busy() ? ErrorCode::Busy : ErrorCode::IO;
    message = lock->busy() ? "Output directory is in use by another build: " + dir.string()
                           : "Failed to lock output directory " + dir.string() + ": " +
                                 lock->error().message();
    lock.reset();
    return false;
}

} // namespace

Driver::Driver(DatasetConfig build_config, std::uint32_t threads)
    : config(std::move(build_config)), thread_count(threads), catalog(config) {}

bool Driver::process_ticker(const WorkItem& item, std::uint64_t index, std::string& error) {
    ErrorCode code = ErrorCode::Ok;
    return process_ticker(item, index, error, code);
}

bool Driver::process_ticker(const WorkItem& item, std::uint64_t index, std::string& error,
                            ErrorCode& code) {
    code = ErrorCode::InvalidArgument;
    if (const char* message = length_range_error(config)) {
        error = message;
        return false;
    }
    CsvFrame frame;
    FileStamp csv_stamp;
    code = ErrorCode::InputFormat;
    if (!CsvIO::read_time_series_csv_stamped(item.csv_path, &frame, error, csv_stamp,
                                             read_options_)) {
        return false;
    }
    return process_frame(item, index, frame, &csv_stamp, error, code);
}

bool Driver::process_frame(const WorkItem& item, std::uint64_t index, CsvFrame& frame,
                           const FileStamp* csv_stamp, std::string& error, ErrorCode& code) {
    const std::string& ticker = item.ticker;
    code = ErrorCode::InvalidArgument;
    if (const char* message = length_range_error(config)) {
        error = message;
        return false;
    }
    code = ErrorCode::InputFormat;
    // Scalers and windows see the rows in time order; the loader repeats this when was_sorted.
    // file_rows maps the rows back to the file's, for the messages that name lines.
    std::vector<std::uint64_t> file_rows;
    const TimeOrder order = order_rows_by_time(frame, &file_rows);
    const std::uint64_t read_rows = frame.timestamps.size();
    std::ostringstream progress;
    progress << "  [" << ticker << "] Read " << read_rows << " rows\n";

    TickerStats stats;
    stats.ticker = ticker;
    stats.scaler_kind = config.scaler_kind;
    stats.was_sorted = order.reordered;
    stats.duplicate_timestamps = order.duplicate_timestamps;
    // The file as it was read, so that a load can tell when it changed since.
    if (csv_stamp != nullptr) {
        stats.csv_size = csv_stamp->size;
        stats.csv_mtime_ns = csv_stamp->mtime_ns;
        stats.csv_checksum = csv_stamp->checksum;
    }
    record_unparseable_cells(frame, stats);
    // A dataset that names a column the file lacks could never be loaded.
    if (std::string missing = missing_column_error(config, frame); !missing.empty()) {
        error = std::move(missing);
        return false;
    }
    if (read_rows == 0) {
        error = item.csv_path.empty() ? std::string("Table has no data rows")
                                      : "CSV has no data rows: " + item.csv_path.string();
        return false;
    }
    std::string* duplicate_note =
        index < duplicate_times.size() ? &duplicate_times[index] : nullptr;
    if (!apply_row_policies(config, item, frame, file_rows, order, stats, error,
                            duplicate_note)) {
        return false;
    }
    const std::uint64_t row_count = frame.timestamps.size();
    // The rows the windows count over: those the policies kept.
    stats.input_rows = row_count;
    stats.processed_rows = row_count;
    if (!frame.timestamps.empty()) {
        stats.first_time = frame.timestamps.front();
        stats.last_time = frame.timestamps.back();
    }
    // The rows whose missing values leave windows out, flagged before fitting moves the columns
    // out of the frame.
    const bool drop_missing = config.missing == "drop_windows";
    const MissingRows flags = drop_missing ? missing_rows(config, frame) : MissingRows{};
    // Scalers fitted on no row would leave this ticker's inputs in raw units.
    if (config.fit_end && (frame.timestamps.empty() || frame.timestamps.front() >= *config.fit_end)) {
        code = ErrorCode::InvalidArgument;
        error = "No row before fit_end: its scalers would be fitted on nothing";
        return false;
    }
    // The row store takes the rows in the order the windows count over, before fitting may move
    // the columns out of the frame.
    if (config.store_rows) {
        StoreStamps stamps;
        code = ErrorCode::IO;
        if (!write_row_store(config.output_dir, ticker, frame,
                             store_columns(input_columns(config.feature_columns,
                                                         config.known_columns),
                                           target_names(config)),
                             staged_,
                             stamps, error)) {
            return false;
        }
        code = ErrorCode::InputFormat;
        stats.rows_file_size = stamps.rows.size;
        stats.rows_file_mtime_ns = stamps.rows.mtime_ns;
        stats.times_file_size = stamps.times.size;
        stats.times_file_mtime_ns = stamps.times.mtime_ns;
        stats.rows_file_blocks = std::move(stamps.rows_blocks);
        stats.times_file_blocks = std::move(stamps.times_blocks);
    }
    // Every value column gets a scaler, whatever the configured feature and target lists say.
    if (frame.column_names.size() == frame.columns.size()) {
        std::vector<ScalerParams> fitted;
        if (config.column_scaler_kinds.empty()) {
            fitted = fit_scaler_params(config.scaler_kind, rows_to_fit(config, frame));
        } else {
            std::vector<ScalerKind> kinds;
            kinds.reserve(frame.column_names.size());
            for (const std::string& column : frame.column_names) {
                kinds.push_back(scaler_kind_of(config, column));
            }
            fitted = fit_scaler_params(kinds, rows_to_fit(config, frame));
        }
        stats.feature_scalers.reserve(fitted.size());
        for (std::size_t i = 0; i < fitted.size(); ++i) {
            stats.feature_scalers.push_back(
                FeatureScalerParams{frame.column_names[i], std::move(fitted[i])});
        }
    }

    SingleTickerWindowSpec spec;
    spec.ticker = ticker;
    spec.window_length = static_cast<std::int64_t>(config.seq_length);
    spec.step = 1;
    spec.future_horizon = static_cast<std::int64_t>(config.future_horizon);
    spec.has_target = config.target_column.has_value() || !config.target_columns.empty();
    spec.target_alignment = config.target_alignment;
    spec.stride = config.window_stride;

    // The windows go straight into the file's buffer, the same bytes as writing the rows
    // make_windows_for_ticker returns, without a record per window in between.
    if (const char* message = window_walk_error(spec, &stats)) {
        code = ErrorCode::InvalidArgument;
        error = message;
        return false;
    }
    const auto input_rows = static_cast<std::int64_t>(row_count);
    // With a max_gap or missing windows left out, the windows are picked from the rows first;
    // without either the walk (its stride applied) is written as it goes.
    std::optional<FilteredWalk> filtered;
    if (config.max_gap || drop_missing) {
        filtered = filtered_walk(spec, frame.timestamps, config.max_gap,
                                 drop_missing ? &flags : nullptr);
        if (config.max_gap) {
            stats.windows_dropped_for_gaps =
                static_cast<std::uint64_t>(filtered->dropped_for_gaps);
        }
        if (drop_missing) {
            stats.windows_dropped_for_missing =
                static_cast<std::uint64_t>(filtered->dropped_for_missing);
        }
    }
    const std::int64_t windows = filtered
                                     ? static_cast<std::int64_t>(filtered->start_rows.size())
                                     : walk_window_count(spec, input_rows);
    stats.windows_created = static_cast<std::uint64_t>(windows);
    progress << "  [" << ticker << "] Created " << windows << " windows";
    if (filtered && config.max_gap) {
        progress << " (" << filtered->dropped_for_gaps << " across a gap left out)";
    }
    if (filtered && drop_missing) {
        progress << " (" << filtered->dropped_for_missing << " reading a missing value left out)";
    }
    progress << '\n';

    const fs::path manifest_path = window_file_path(config.output_dir, ticker);
    std::uint64_t checksum = 0;
    code = ErrorCode::IO;
    const bool written =
        filtered ? write_window_starts_manifest(manifest_path.string(), spec,
                                                filtered->start_rows, &error, staged_, &checksum)
                 : write_window_walk_manifest(manifest_path.string(), spec, input_rows, &error,
                                              staged_, &checksum);
    if (!written) {
        return false;
    }
    stats.window_checksum = checksum;
    // Streaming a path writes it quoted, with '"' and '\' escaped.
    progress << "  [" << ticker << "] Wrote window manifest to: " << manifest_path.filename()
             << '\n';

    code = ErrorCode::Ok;
    catalog.record_ticker_stats_at(index, std::move(stats));
    if (ticker_lines) {
        say(progress.str());
    }
    return true;
}

DriverResult Driver::run() {
    DriverResult result;
    std::string reason;
    // Rows from memory: the work items are its tickers, in name order; no discovery.
    if (memory_rows != nullptr) {
        std::vector<std::string> names = memory_rows->tickers;
        std::sort(names.begin(), names.end());
        if (!catalog.use_tickers(names, reason)) {
            result.code = ErrorCode::InvalidArgument;
            result.message = std::move(reason);
            return result;
        }
    } else {
        say("Discovering input files...\n");
        ErrorCode code = ErrorCode::Ok;
        if (!catalog.discover(reason, code)) {
            std::error_code missing;
            result.code = code == ErrorCode::IO ? code
                          : fs::is_directory(config.input_dir, missing) ? ErrorCode::InputFormat
                                                                         : ErrorCode::NotFound;
            result.message = "Catalog discovery failed: " + reason;
            return result;
        }
    }
    if (tickers && !catalog.select_tickers(*tickers, reason)) {
        result.code = ErrorCode::InvalidArgument;
        result.message = std::move(reason);
        return result;
    }
    const std::vector<WorkItem>& items = catalog.work_items();
    const std::size_t count = items.size();
    // A ticker without attributes fails the build before any work is done.
    if (static_table != nullptr) {
        std::vector<std::string> names;
        names.reserve(count);
        for (const WorkItem& item : items) {
            names.push_back(item.ticker);
        }
        if (Status covered = check_static_coverage(*static_table, names, static_default);
            !covered.ok()) {
            result.code = covered.code;
            result.message = std::move(covered.message);
            return result;
        }
    }
    // Work item i's index in memory_rows->tickers.
    std::vector<std::size_t> row_index;
    if (memory_rows != nullptr) {
        std::unordered_map<std::string, std::size_t> index_of;
        for (std::size_t k = 0; k < memory_rows->tickers.size(); ++k) {
            index_of.emplace(memory_rows->tickers[k], k);
        }
        row_index.reserve(count);
        for (const WorkItem& item : items) {
            row_index.push_back(index_of.at(item.ticker));
        }
    }
    say("Found " + std::to_string(count) + " tickers\n");
    ignored_files = catalog.ignored_files();

    Result<CsvReadOptions> options = make_csv_read_options(config);
    if (!options.is_ok()) {
        result.code = options.status.code;
        result.message = std::move(options.status.message);
        return result;
    }
    read_options_ = std::move(*options.value);

    std::error_code ec;
    fs::create_directories(config.output_dir, ec);
    if (ec) {
        result.code = ErrorCode::IO;
        result.message = "Failed to create output directory: " + ec.message();
        return result;
    }
    // One build at a time per output directory: another one would mix its window files with
    // ours under one manifest. Held until this function returns, whichever way it leaves.
    // Shards of one dataset write disjoint window files and run side by side: a shard takes
    // the lock only around its manifest.json, if it writes one.
    std::optional<detail::FileLock> lock;
    if (!tickers && !lock_output_dir(config.output_dir, lock, result.message, result.code)) {
        return result;
    }
    if (lock) {
        // What a killed build left: a commit to finish, then its temporary files.
        if (std::string unfinished = detail::finish_interrupted_commit(config.output_dir);
            !unfinished.empty()) {
            result.code = ErrorCode::IO;
            result.message = std::move(unfinished);
            return result;
        }
        detail::remove_stale_temp_files(config.output_dir);
        // A build of every ticker replaces whatever shards staged for a merge that never came.
        detail::remove_shard_files(config.output_dir);
    }
    if (tickers) {
        // A shard joins the dataset the directory holds, which must be of this configuration.
        if (std::string other = other_dataset_in(config, static_table); !other.empty()) {
            result.code = ErrorCode::InconsistentDataset;
            result.message = std::move(other);
            return result;
        }
    }
    catalog.prepare_stats_slots(count);
    duplicate_times.assign(count, std::string());
    // Lengths out of range fail every ticker alike: report it for the first one without
    // reading any file.
    if (const char* message = length_range_error(config)) {
        result.code = ErrorCode::InvalidArgument;
        result.message = "Failed processing ticker " + items.front().ticker + ": " + message;
        return result;
    }

    // Declared before the pool: queued tasks still run while the pool is destroyed, also when
    // an exception from a future is leaving this function.
    std::vector<std::string> errors(count);
    std::vector<ErrorCode> codes(count, ErrorCode::Ok);
    std::atomic<bool> failed{false};
    RunWatch watch(control, count);
    // The window files are synced and moved into place together once the workers are done:
    // one sync of the file system instead of two per file.
    detail::StagedWrites staged;
    staged_ = &staged;
    {
        ThreadPool pool(thread_count);
        std::vector<std::future<void>> futures;
        futures.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            futures.push_back(pool.submit([this, &items, &row_index, &errors, &codes, &failed,
                                           &watch, i] {
                // A failure ends the build unless failing tickers are skipped.
                if ((failed.load() && on_error == OnError::Fail) || watch.stop_requested()) {
                    return;
                }
                std::string error;
                bool processed = false;
                try {
                    if (memory_rows == nullptr) {
                        processed = process_ticker(items[i], i, error, codes[i]);
                    } else {
                        CsvFrame frame;
                        codes[i] = ErrorCode::InputFormat;
                        processed = memory_rows->fill(row_index[i], frame, error) &&
                                    process_frame(items[i], i, frame, nullptr, error, codes[i]);
                    }
                } catch (const std::bad_alloc& e) {
                    processed = false;
                    error = refused_by_system(items[i], e, codes[i]);
                } catch (const fs::filesystem_error& e) {
                    processed = false;
                    error = refused_by_system(items[i], e, codes[i]);
                }
                if (!processed) {
                    errors[i] = std::move(error);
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
    }
    staged_ = nullptr;
    // Nothing of this build is in place yet: a stop or a failure removes its staged files and
    // leaves whatever dataset the directory held as it was.
    watch.poll();
    watch.rethrow_watch_error();
    if (watch.stop_requested()) {
        staged.discard();
        result.code = ErrorCode::Interrupted;
        result.message = "Build interrupted";
        return result;
    }

    // The lowest catalog index is reported, whichever ticker failed first in time.
    for (std::size_t i = 0; i < count && on_error == OnError::Fail; ++i) {
        if (!errors[i].empty()) {
            result.code = codes[i];
            result.message = "Failed processing ticker " + items[i].ticker + ": " + errors[i];
            return result;
        }
    }
    // Skipped tickers leave the catalog: the manifest lists them with their reasons instead.
    skipped_.clear();
    std::vector<bool> failed_items(count, false);
    ErrorCode first_skipped = ErrorCode::Failed;
    for (std::size_t i = 0; i < count; ++i) {
        if (!errors[i].empty()) {
            if (skipped_.empty()) {
                first_skipped = codes[i];
            }
            skipped_.emplace_back(items[i].ticker, std::move(errors[i]));
            failed_items[i] = true;
        }
    }
    if (!skipped_.empty()) {
        if (skipped_.size() == count) {
            result.code = first_skipped;
            result.message = "Failed processing ticker " + skipped_.front().first + ": " +
                             skipped_.front().second + " (every ticker failed)";
            return result;
        }
        catalog.drop_items(failed_items);
    }
    result.tickers_processed = catalog.work_items().size();
    result.tickers_skipped = skipped_.size();
    // A dataset without a window cannot be loaded: a whole build that made none fails here.
    // A shard may hold only short tickers; the dataset it belongs to is judged by its load.
    if (!tickers && catalog.total_windows_created() == 0) {
        std::uint64_t longest = 0;
        for (const TickerStats& stats : catalog.ticker_stats()) {
            longest = std::max(longest, stats.input_rows);
        }
        std::uint64_t dropped = 0;
        std::uint64_t dropped_for_missing = 0;
        for (const TickerStats& stats : catalog.ticker_stats()) {
            dropped += stats.windows_dropped_for_gaps.value_or(0);
            dropped_for_missing += stats.windows_dropped_for_missing.value_or(0);
        }
        result.code = ErrorCode::InvalidArgument;
        result.message = dropped > 0
                             ? "No windows: every window spans a gap longer than max_gap (" +
                                   std::to_string(dropped) + " windows dropped for gaps)"
                             : "No windows: every ticker has fewer rows than seq_length + "
                               "future_horizon (longest: " +
                                   std::to_string(longest) + " rows)";
        if (dropped_for_missing > 0) {
            result.message = "No windows: every window spans a gap longer than max_gap or reads "
                             "a missing value (" + std::to_string(dropped) +
                             " windows dropped for gaps, " + std::to_string(dropped_for_missing) +
                             " for missing values)";
            if (dropped == 0) {
                result.message = "No windows: every window reads a missing value (" +
                                 std::to_string(dropped_for_missing) +
                                 " windows dropped for missing values)";
            }
        }
        return result;
    }

    say("\nFinalizing dataset...\n");
    if (write_manifest && !lock) {
        if (!lock_output_dir(config.output_dir, lock, result.message, result.code)) {
            return result;
        }
        // A commit another build left unfinished is finished before this one's journal
        // replaces its journal.
        if (std::string unfinished = detail::finish_interrupted_commit(config.output_dir);
            !unfinished.empty()) {
            result.code = ErrorCode::IO;
            result.message = std::move(unfinished);
            return result;
        }
    }
    if (!stage_manifest(staged, reason)) {
        result.code = ErrorCode::IO;
        result.message = "Finalization failed: " + reason;
        return result;
    }
    // A build that writes no manifest is a shard: its files keep names of their own until
    // merge_manifests moves them into place, so the dataset the directory holds stays whole.
    if (!write_manifest) {
        manifest_.content.shard_id = detail::new_shard_id();
        const std::string suffix = detail::shard_suffix(manifest_.content.shard_id);
        staged.retarget([&suffix](const fs::path& target) {
            fs::path shard_name = target;
            shard_name += suffix;
            return shard_name;
        });
    }
    // The window files and manifest.json move into place together. Under the lock a journal
    // makes the moves all-or-nothing even against a kill: the next build or load finishes them.
    // A shard's moves touch no file of the dataset and need none. The last check for a stop
    // comes once the files are durable, just before the journal: a stop after it no longer
    // undoes the commit.
    const fs::path manifest_path = config.output_dir / manifest_file_name;
    const auto proceed = [&watch] {
        watch.poll();
        return !watch.stop_requested();
    };
    const fs::path* journal_dir = lock && write_manifest ? &config.output_dir : nullptr;
    if (const auto failure = staged.commit(journal_dir, std::nullopt, proceed)) {
        if (failure->second == std::errc::operation_canceled) {
            watch.rethrow_watch_error();
            result.code = ErrorCode::Interrupted;
            result.message = "Build interrupted";
            return result;
        }
        result.code = ErrorCode::IO;
        result.message = failure->first == manifest_path
                             ? "Finalization failed: Failed to open file for writing: " +
                                   manifest_path.string() + ": " + failure->second.message()
                             : "Failed to write window file " + failure->first.string() + ": " +
                                   failure->second.message();
        return result;
    }
    if (write_manifest) {
        std::ostringstream line;
        line << "Wrote manifest to: " << manifest_path << '\n';
        say(line.str());
    }
    result.success = true;
    result.total_windows = catalog.total_windows_created();
    result.total_rows = catalog.total_rows_processed();
    result.message = "Dataset built successfully";
    print_summary(result);
    return result;
}

bool Driver::fill_manifest(std::string& error) {
    manifest_.populate(config, catalog);
    manifest_.content.skipped_tickers = skipped_;
    if (memory_rows != nullptr) {
        manifest_.content.source = "table";
    }
    if (static_table != nullptr) {
        if (Status attached =
                attach_static_covariates(manifest_.content, *static_table, static_default);
            !attached.ok()) {
            error = std::move(attached.message);
            return false;
        }
    }
    return true;
}

bool Driver::finalize(std::string& error) {
    if (!fill_manifest(error)) {
        return false;
    }
    if (!write_manifest) {
        return true;
    }
    const fs::path path = config.output_dir / manifest_file_name;
    if (!manifest_.write_to_file(path, error)) {
        return false;
    }
    std::ostringstream line;
    line << "Wrote manifest to: " << path << '\n';
    say(line.str());
    return true;
}

bool Driver::stage_manifest(detail::StagedWrites& staged, std::string& error) {
    if (!fill_manifest(error)) {
        return false;
    }
    if (!write_manifest) {
        return true;
    }
    return manifest_.write_to_file(config.output_dir / manifest_file_name, error, &staged);
}

void Driver::print_summary(const DriverResult& result) const {
    const std::string rule(60, '=');
    std::ostringstream out;
    out << '\n'
        << rule << '\n'
        << "Dataset Build Summary\n"
        << rule << '\n'
        << "Status:            " << (result.success ? "SUCCESS" : "FAILED") << '\n'
        << "Tickers processed: " << result.tickers_processed << '\n';
    if (result.tickers_skipped > 0) {
        out << "Tickers skipped:   " << result.tickers_skipped << '\n';
    }
    out
        << "Total windows:     " << result.total_windows << '\n'
        << "Total rows:        " << result.total_rows << '\n';
    // What the data lacked, only when it lacked anything.
    std::uint64_t missing_values = 0;
    std::uint64_t missing_tickers = 0;
    std::uint64_t without_windows = 0;
    for (const TickerStats& stats : catalog.ticker_stats()) {
        std::uint64_t count = 0;
        for (const auto& [column, values] : stats.missing_values) count += values;
        missing_values += count;
        missing_tickers += count != 0 ? 1 : 0;
        without_windows += !stats.ticker.empty() && stats.windows_created == 0 ? 1 : 0;
    }
    if (missing_values > 0) {
        out << "Missing values:    " << missing_values << " in " << missing_tickers
            << (missing_tickers == 1 ? " ticker" : " tickers") << " (missing='" << config.missing
            << "')\n";
    }
    if (without_windows > 0) {
        out << "Without a window:  " << without_windows
            << (without_windows == 1 ? " ticker" : " tickers") << '\n';
    }
    out
        << "Output directory:  " << config.output_dir << '\n'
        << rule << '\n';
    say(out.str());
}

void Driver::say(const std::string& text) const {
    if (verbose) {
        write_stdout(text);
    }
}

std::optional<OnError> on_error_from_string(std::string_view text) {
    if (text == "fail") {
        return OnError::Fail;
    }
    if (text == "skip") {
        return OnError::Skip;
    }
    return std::nullopt;
}

namespace {

// Runs one build of a checked configuration as `options` say, its rows from `rows` when given,
// else from the CSV files of its input directory.
Result<ManifestContent> run_build(DatasetConfig config, const BuildOptions& options,
                                  const MemoryRows* rows, BuildReport* report) {
    Driver driver(std::move(config), options.thread_count);
    driver.verbose = options.verbose;
    driver.control = options.control;
    driver.tickers = options.tickers;
    driver.write_manifest = options.write_manifest;
    driver.on_error = options.on_error;
    driver.memory_rows = rows;
    driver.static_table = options.static_table;
    driver.static_default = options.static_default;
    DriverResult outcome = driver.run();
    if (report != nullptr) {
        report->ignored_files = driver.ignored_files;
        const std::vector<WorkItem>& items = driver.catalog.work_items();
        for (std::size_t i = 0; i < driver.duplicate_times.size() && i < items.size(); ++i) {
            if (!driver.duplicate_times[i].empty()) {
                report->duplicate_times.emplace_back(items[i].ticker, driver.duplicate_times[i]);
            }
        }
    }
    if (!outcome.success) {
        return Result<ManifestContent>::failure(outcome.code, std::move(outcome.message));
    }
    return Result<ManifestContent>::success(std::move(driver.take_manifest().content));
}

} // namespace

Result<ManifestContent> build_dataset(const DatasetConfig& config, const BuildOptions& options,
                                      BuildReport* report) {
    // A configuration changed after create_config gets the same checks before any work.
    if (Status status = check_config(config); !status.ok()) {
        return Result<ManifestContent>::failure(std::move(status));
    }
    // A configuration may leave the input directory empty only for a build from tables.
    if (config.input_dir.empty()) {
        return Result<ManifestContent>::failure(
            ErrorCode::NotFound,
            "No input directory: a build reads the CSV files of one, or tables given as its "
            "source");
    }
    return run_build(config, options, nullptr, report);
}

Result<ManifestContent> build_dataset_from_memory(const DatasetConfig& config,
                                                  const MemoryRows& rows,
                                                  const BuildOptions& options,
                                                  BuildReport* report) {
    // The rows come from memory alone: whatever input directory the configuration names is
    // neither read nor recorded, so that nothing of this build or its load looks for CSV files.
    DatasetConfig table_config = config;
    table_config.input_dir.clear();
    if (Status status = check_config(table_config); !status.ok()) {
        return Result<ManifestContent>::failure(std::move(status));
    }
    // A load finds the rows of such a build in no CSV file: builds from memory always store
    // their rows in the output directory.
    table_config.store_rows = true;
    return run_build(std::move(table_config), options, &rows, report);
}

Result<ManifestContent> build_dataset_from_frames(const DatasetConfig& config,
                                                  std::vector<TickerFrame> frames,
                                                  const BuildOptions& options,
                                                  BuildReport* report) {
    MemoryRows rows;
    rows.tickers.reserve(frames.size());
    for (const TickerFrame& frame : frames) {
        rows.tickers.push_back(frame.ticker);
    }
    // Each ticker is filled once: its frame moves to the worker.
    rows.fill = [&frames](std::size_t index, CsvFrame& frame, std::string&) {
        frame = std::move(frames[index].frame);
        return true;
    };
    return build_dataset_from_memory(config, rows, options, report);
}

Result<ManifestContent> build_dataset_from_tables(const DatasetConfig& config,
                                                  const std::vector<TableRows>& tables,
                                                  const BuildOptions& options,
                                                  BuildReport* report) {
    MemoryRows rows;
    std::vector<std::pair<std::size_t, std::size_t>> where;
    for (std::size_t t = 0; t < tables.size(); ++t) {
        for (std::size_t k = 0; k < tables[t].tickers().size(); ++k) {
            rows.tickers.push_back(tables[t].tickers()[k]);
            where.emplace_back(t, k);
        }
    }
    rows.fill = [&tables, &where](std::size_t index, CsvFrame& frame, std::string& error) {
        return tables[where[index].first].fill_frame(where[index].second, frame, error);
    };
    return build_dataset_from_memory(config, rows, options, report);
}

Result<ManifestContent> build_dataset(const DatasetConfig& config, std::uint32_t thread_count,
                                      bool verbose, const RunControl& control,
                                      const BuildShard& shard, OnError on_error,
                                      BuildReport* report) {
    BuildOptions options;
    options.thread_count = thread_count;
    options.verbose = verbose;
    options.tickers = shard.tickers;
    options.write_manifest = shard.write_manifest;
    options.on_error = on_error;
    options.control = control;
    return build_dataset(config, options, report);
}

} // namespace vantrel
