/*
 * Applies the configured duplicate-time and missing-value policies to one ticker's time-ordered
 * frame, and builds messages that point at the file lines or table rows involved.
 * apply_row_policies handles repeated timestamps first (fail with a listing, keep with a note, or
 * drop all but the first or last), so the missing-value counts that follow see the reduced frame.
 * It then counts missing cells per read column, fails on a column with no value at all, and either
 * fails at the earliest missing cell in source order or forward-fills. file_rows maps each frame
 * row to its source row, with empty meaning frame row equals source row, and is handed to the drop
 * and fill helpers. record_unparseable_cells and missing_rows supply per-column parse counts and
 * per-row missing flags.
 */
#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "vantrel/row_store.hpp"
#include "vantrel/scaling.hpp"
#include "vantrel_internal/build_ticker.hpp"

namespace vantrel::detail {

namespace {

// The columns the build reads (features, known columns, targets), each once, with their
// positions in the frame; every one is there (check_required_columns has checked).
std::vector<PolicyColumn> policy_columns(const DatasetConfig& config, const CsvFrame& frame,
                                         std::vector<std::string>* names = nullptr) {
    // Columns with a LogStandard scaler are marked log_standard, which makes is_missing_value also
    // treat their values at or below -1 as missing.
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
    // An empty file_rows means no reordering: frame row 3 is source row 3.
    const std::uint64_t file_row = file_rows.empty() ? row : file_rows[row];
    // Table rows have no csv_path; they are numbered from 1, so source row 0 reads "row 1 of the
    // ticker's rows".
    if (item.csv_path.empty()) {
        return "row " + std::to_string(file_row + 1) + " of the ticker's rows";
    }
    return "line " + std::to_string(line_of_row(frame, file_row)) + " of " + item.csv_path.string();
}

// The first 5 times that more than one row of the time-ordered `frame` holds, each with the
// lines (or table rows) of its rows: "2024-01-02T00:00:00Z (lines 4, 5)".
std::string first_duplicate_times(const DatasetConfig& config, const WorkItem& item,
                                  const CsvFrame& frame,
                                  const std::vector<std::uint64_t>& file_rows) {
    const std::vector<std::int64_t>& times = frame.timestamps;
    std::string out;
    int listed = 0;
    // The frame is in time order, so equal times form adjacent runs; each run of length above one
    // is a duplicate time, and the scan stops once 5 have been listed.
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
            // Time order need not be file order, so the places are sorted to list lines ascending.
            std::sort(places.begin(), places.end());
            out += (listed == 0 ? "" : ", ") + time_for_message(times[begin], config.time_mode) +
                   (item.csv_path.empty() ? " (rows " : " (lines ");
            for (std::size_t k = 0; k < places.size() && k < 5; ++k) {
                out += (k == 0 ? "" : ", ") + std::to_string(places[k]);
            }
            // A time held by 7 rows lists its first 5 places and ends with ", ...)".
            out += places.size() > 5 ? ", ...)" : ")";
            ++listed;
        }
        begin = end;
    }
    return out;
}

} // namespace

// Counts are summed into stats per column name; the first unparseable text is stored only if the
// column has none yet, so an earlier entry is kept. Both bounds guard frames whose arrays are
// shorter than the name list.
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

Status apply_row_policies(const DatasetConfig& config, const WorkItem& item, CsvFrame& frame,
                          std::vector<std::uint64_t>& file_rows, const TimeOrder& order,
                          TickerStats& stats, std::string& duplicate_note) {
    // An unrecognised policy string falls back to Keep for both policies.
    const DuplicatePolicy duplicates =
        duplicate_policy_from_string(config.duplicates).value_or(DuplicatePolicy::Keep);
    const MissingPolicy missing =
        missing_policy_from_string(config.missing).value_or(MissingPolicy::Keep);
    if (order.duplicate_timestamps > 0) {
        if (duplicates == DuplicatePolicy::Fail) {
            return Status::failure(ErrorCode::InputFormat,
                                   "Rows with the same time: " +
                                       first_duplicate_times(config, item, frame, file_rows) +
                                       "; duplicates='first' or 'last' keeps one row per time");
        }
        // Keep leaves every row in place and only records the listing for the caller.
        if (duplicates == DuplicatePolicy::Keep) {
            duplicate_note = first_duplicate_times(config, item, frame, file_rows);
        } else {
            // First and Last remove rows and update file_rows, so the counts below use the reduced
            // frame.
            stats.rows_dropped_for_duplicates =
                drop_duplicate_times(frame, duplicates == DuplicatePolicy::Last, &file_rows);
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
        // Here count > 0, so rows > 0; a fully missing column fails under every missing policy,
        // before the policy is looked at.
        if (count == rows) {
            // A column without a single value would scale to nothing but NaN.
            const std::uint64_t unparseable = frame.unparseable_cells[column.index];
            std::string why = "every cell is empty or a missing-value token";
            // The explanation prefers the first unparseable text, then the LogStandard range, then
            // the generic wording.
            if (unparseable > 0) {
                why = "first unparseable cell: '" + frame.first_unparseable[column.index] + "'";
            } else if (column.log_standard) {
                why = "every value is missing or at or below -1, which LogStandard cannot take";
            }
            return Status::failure(ErrorCode::InputFormat,
                                   "Column '" + names[c] + "' has no parseable value in " +
                                       (item.csv_path.empty() ? std::string("the ticker's rows")
                                                              : item.csv_path.string()) +
                                       " (" + why + ")");
        }
    }
    // With no missing cell, no policy has work to do.
    if (stats.missing_values.empty()) {
        return {};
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
        // The check is false only for NaN; a non-NaN missing value can only be a LogStandard value
        // at or below -1.
        if (value == value) {
            std::ostringstream number;
            number << value;
            cell = number.str() + ", at or below -1, which LogStandard cannot take";
        } else if (frame.unparseable_cells[column.index] > 0 &&
                   frame.first_unparseable_row[column.index] == best_file_row) {
            cell = "'" + frame.first_unparseable[column.index] + "'";
        }
        return Status::failure(ErrorCode::InputFormat,
                               "Missing value in column '" + names[best_column] + "' at " +
                                   row_place(item, frame, file_rows, best_row) + ": " + cell +
                                   "; missing='keep', 'drop_windows' or 'ffill' builds with it");
    }
    if (missing == MissingPolicy::Ffill) {
        // The count returned by forward_fill goes into stats only when it is positive.
        if (const std::uint64_t dropped = forward_fill(frame, columns, &file_rows); dropped > 0) {
            stats.rows_dropped_for_missing = dropped;
        }
    }
    return {};
}

// Each flag vector stays empty unless its columns hold a missing cell; it is sized to the row
// count at the first hit and gets 1 at each missing row. Columns not present in the frame are
// skipped.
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

} // namespace vantrel::detail
