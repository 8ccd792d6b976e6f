#include "vantrel_internal/build_ticker.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "vantrel/row_store.hpp"
#include "vantrel/scaling.hpp"
#include "vantrel/window_manifest.hpp"

namespace vantrel::detail {

namespace {

// The value columns the scalers are fitted on: all rows, or with a fit bound only the rows
// before it. Rows are in time order here, so those rows are a prefix. Without a bound the
// columns are moved out: nothing reads the frame's values after fitting.
std::vector<std::vector<double>> rows_to_fit(const DatasetConfig& config, CsvFrame& frame) {
    if (!config.fit_end) {
        return std::move(frame.columns);
    }
    const auto end =
        std::lower_bound(frame.timestamps.begin(), frame.timestamps.end(), *config.fit_end);
    const auto rows = static_cast<std::size_t>(end - frame.timestamps.begin());
    std::vector<std::vector<double>> prefix(frame.columns.size());
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        prefix[i].assign(frame.columns[i].begin(), frame.columns[i].begin() + rows);
    }
    return prefix;
}

// Fits one scaler per value column of `frame`, whatever the configured feature and target
// lists say, into `stats`.
void fit_scalers(const DatasetConfig& config, CsvFrame& frame, TickerStats& stats) {
    if (frame.column_names.size() != frame.columns.size()) {
        return;
    }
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

// Writes the rows the windows count over to the ticker's row store and records its stamps.
Status store_rows(const DatasetConfig& config, const std::string& ticker, const CsvFrame& frame,
                  StagedWrites* staged, TickerStats& stats) {
    VANTREL_ASSIGN_OR_RETURN(
        StoreStamps stamps,
        write_row_store(config.output_dir, ticker, frame,
                        store_columns(input_columns(config.feature_columns, config.known_columns),
                                      target_names(config)),
                        staged));
    stats.rows_file_size = stamps.rows.size;
    stats.rows_file_mtime_ns = stamps.rows.mtime_ns;
    stats.times_file_size = stamps.times.size;
    stats.times_file_mtime_ns = stamps.times.mtime_ns;
    stats.rows_file_blocks = std::move(stamps.rows_blocks);
    stats.times_file_blocks = std::move(stamps.times_blocks);
    return {};
}

// The window walk of the configuration over one ticker's rows.
SingleTickerWindowSpec window_spec(const DatasetConfig& config, const std::string& ticker) {
    SingleTickerWindowSpec spec;
    spec.ticker = ticker;
    spec.window_length = static_cast<std::int64_t>(config.seq_length);
    spec.step = 1;
    spec.future_horizon = static_cast<std::int64_t>(config.future_horizon);
    spec.has_target = config.target_column.has_value() || !config.target_columns.empty();
    spec.target_alignment = config.target_alignment;
    spec.stride = config.window_stride;
    return spec;
}

// Cuts the windows of the time-ordered rows of `frame` and writes them to the ticker's window
// file, straight into the file's buffer (the same bytes as writing the rows
// make_windows_for_ticker returns, without a record per window in between).
Status write_windows(const DatasetConfig& config, const std::string& ticker, const CsvFrame& frame,
                     const MissingRows* missing, StagedWrites* staged, TickerBuilt& built) {
    TickerStats& stats = built.stats;
    const SingleTickerWindowSpec spec = window_spec(config, ticker);
    VANTREL_RETURN_NOT_OK(check_window_walk(spec, &stats));
    const auto input_rows = static_cast<std::int64_t>(frame.timestamps.size());
    // With a max_gap or missing windows left out, the windows are picked from the rows first;
    // without either the walk (its stride applied) is written as it goes.
    std::optional<FilteredWalk> filtered;
    if (config.max_gap || missing != nullptr) {
        filtered = filtered_walk(spec, frame.timestamps, config.max_gap, missing);
        if (config.max_gap) {
            stats.windows_dropped_for_gaps = static_cast<std::uint64_t>(filtered->dropped_for_gaps);
        }
        if (missing != nullptr) {
            stats.windows_dropped_for_missing =
                static_cast<std::uint64_t>(filtered->dropped_for_missing);
        }
    }
    stats.windows_created = filtered
                                ? filtered->start_rows.size()
                                : static_cast<std::uint64_t>(walk_window_count(spec, input_rows));

    built.window_file = window_file_path(config.output_dir, ticker);
    const std::string path = built.window_file.string();
    std::uint64_t checksum = 0;
    std::string error;
    const bool written =
        filtered ? write_window_starts_manifest(path, spec, filtered->start_rows, &error, staged,
                                                &checksum)
                 : write_window_walk_manifest(path, spec, input_rows, &error, staged, &checksum);
    if (!written) {
        return Status::failure(ErrorCode::IO, std::move(error));
    }
    stats.window_checksum = checksum;
    return {};
}

} // namespace

Status check_window_lengths(const DatasetConfig& config) {
    // The window lengths are unsigned in the configuration and signed in the window walk.
    constexpr auto max_signed_length =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (config.seq_length > max_signed_length) {
        return Status::failure(ErrorCode::InvalidArgument,
                               "Sequence length exceeds supported range");
    }
    if (config.future_horizon > max_signed_length) {
        return Status::failure(ErrorCode::InvalidArgument,
                               "Future horizon exceeds supported range");
    }
    return {};
}

Result<TickerBuilt> build_ticker(const DatasetConfig& config, const WorkItem& item, CsvFrame& frame,
                                 const FileStamp* csv_stamp, StagedWrites* staged) {
    VANTREL_RETURN_NOT_OK(check_window_lengths(config));
    const std::string& ticker = item.ticker;
    // Scalers and windows see the rows in time order; the loader repeats this when was_sorted.
    // file_rows maps the rows back to the file's, for the messages that name lines.
    std::vector<std::uint64_t> file_rows;
    const TimeOrder order = order_rows_by_time(frame, &file_rows);
    TickerBuilt built;
    built.read_rows = frame.timestamps.size();

    TickerStats& stats = built.stats;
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
    VANTREL_RETURN_NOT_OK(check_required_columns(config.feature_columns, target_names(config),
                                                 config.known_columns, config.date_column,
                                                 frame.column_names));
    if (built.read_rows == 0) {
        return Status::failure(ErrorCode::InputFormat,
                               item.csv_path.empty()
                                   ? std::string("Table has no data rows")
                                   : "CSV has no data rows: " + item.csv_path.string());
    }
    VANTREL_RETURN_NOT_OK(
        apply_row_policies(config, item, frame, file_rows, order, stats, built.duplicate_note));
    // The rows the windows count over: those the policies kept.
    stats.input_rows = frame.timestamps.size();
    stats.processed_rows = stats.input_rows;
    if (!frame.timestamps.empty()) {
        stats.first_time = frame.timestamps.front();
        stats.last_time = frame.timestamps.back();
    }
    // The rows whose missing values leave windows out, flagged before fitting moves the columns
    // out of the frame.
    const bool drop_missing = config.missing == "drop_windows";
    const MissingRows flags = drop_missing ? missing_rows(config, frame) : MissingRows{};
    // Scalers fitted on no row would leave this ticker's inputs in raw units.
    if (config.fit_end &&
        (frame.timestamps.empty() || frame.timestamps.front() >= *config.fit_end)) {
        return Status::failure(ErrorCode::InvalidArgument,
                               "No row before fit_end: its scalers would be fitted on nothing");
    }
    // The row store takes the rows in the order the windows count over, before fitting may move
    // the columns out of the frame.
    if (config.store_rows) {
        VANTREL_RETURN_NOT_OK(store_rows(config, ticker, frame, staged, stats));
    }
    fit_scalers(config, frame, stats);
    VANTREL_RETURN_NOT_OK(
        write_windows(config, ticker, frame, drop_missing ? &flags : nullptr, staged, built));
    return Result<TickerBuilt>::success(std::move(built));
}

} // namespace vantrel::detail
