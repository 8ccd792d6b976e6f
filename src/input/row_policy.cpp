/*
 * Applies row policies to a parsed CsvFrame whose timestamps, value columns and optional
 * `file_rows` stay row-parallel. keep_rows compacts all of them by a keep mask.
 * drop_duplicate_times relies on keep_rows, while forward_fill erases a shared leading block.
 * policy_columns maps requested names to column indices with their log_standard flag. line_of_row
 * and time_for_message turn a row and a timestamp into text for messages.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "vantrel/csv_io.hpp"

namespace vantrel {

namespace {

// Keeps the rows whose `keep` flag is set, in order, in the timestamps, every value column and
// `file_rows` when it is not empty.
void keep_rows(CsvFrame& frame, const std::vector<char>& keep,
               std::vector<std::uint64_t>* file_rows) {
    // Compacts in place: `out` never passes `row`, so every write reads an element that has not
    // been overwritten yet, and the order is kept. Each column must hold at least keep.size()
    // entries.
    const auto compact = [&keep](auto& column) {
        std::size_t out = 0;
        for (std::size_t row = 0; row < keep.size(); ++row) {
            if (keep[row] != 0) column[out++] = column[row];
        }
        column.resize(out);
    };
    compact(frame.timestamps);
    for (std::vector<double>& column : frame.columns) compact(column);
    if (file_rows != nullptr && !file_rows->empty()) compact(*file_rows);
}

} // namespace

std::vector<PolicyColumn> policy_columns(const CsvFrame& frame,
                                         const std::vector<std::string>& names,
                                         const std::function<bool(const std::string&)>& log_standard,
                                         std::vector<std::string>* found) {
    std::vector<PolicyColumn> columns;
    for (const std::string& name : names) {
        const auto at = std::find(frame.column_names.begin(), frame.column_names.end(), name);
        // Names absent from the frame are skipped silently, so `found` lists only the names that
        // got a column.
        if (at == frame.column_names.end()) continue;
        columns.push_back(PolicyColumn{static_cast<std::size_t>(at - frame.column_names.begin()),
                                       log_standard(name)});
        if (found != nullptr) found->push_back(name);
    }
    return columns;
}

std::uint64_t line_of_row(const CsvFrame& frame, std::uint64_t row) {
    // Empty lines before the row: those seen when at most `row` rows had been read.
    const auto before = static_cast<std::uint64_t>(
        std::upper_bound(frame.empty_line_rows.begin(), frame.empty_line_rows.end(), row) -
        frame.empty_line_rows.begin());
    return 2 + row + before;
}

std::uint64_t drop_duplicate_times(CsvFrame& frame, bool keep_last,
                                   std::vector<std::uint64_t>* file_rows) {
    const std::vector<std::int64_t>& times = frame.timestamps;
    const std::size_t n = times.size();
    std::vector<char> keep(n, 1);
    std::uint64_t dropped = 0;
    for (std::size_t row = 1; row < n; ++row) {
        if (times[row] == times[row - 1]) {
            // Only adjacent equal times are compared. For a run t, t, t, keep_last clears rows 0
            // and 1, and otherwise rows 1 and 2 are cleared; either way one row of the run
            // survives.
            keep[keep_last ? row - 1 : row] = 0;
            ++dropped;
        }
    }
    if (dropped != 0) keep_rows(frame, keep, file_rows);
    return dropped;
}

std::uint64_t forward_fill(CsvFrame& frame, const std::vector<PolicyColumn>& columns,
                           std::vector<std::uint64_t>* file_rows) {
    const std::size_t n = frame.timestamps.size();
    // The first row from which every column has a value to fill from.
    std::size_t first = 0;
    for (const PolicyColumn& policy : columns) {
        std::vector<double>& column = frame.columns[policy.index];
        std::size_t row = 0;
        while (row < n && is_missing_value(column[row], policy.log_standard)) ++row;
        // `first` is the longest leading run of missing values over all columns. If column A
        // misses rows 0–1 and B misses row 0, first = 2 and rows 0 and 1 leave every column. A
        // column that is missing everywhere makes first = n and empties the frame.
        first = std::max(first, row);
        for (std::size_t k = row + 1; k < n; ++k) {
            if (is_missing_value(column[k], policy.log_standard)) column[k] = column[k - 1];
        }
    }
    // Nothing is erased when every policy column has a value at row 0, or when there are no policy
    // columns.
    if (first == 0) return 0;
    frame.timestamps.erase(frame.timestamps.begin(),
                           frame.timestamps.begin() + static_cast<std::ptrdiff_t>(first));
    for (std::vector<double>& column : frame.columns) {
        // The std::min clamp keeps the erase range within each column's own size.
        column.erase(column.begin(),
                     column.begin() + static_cast<std::ptrdiff_t>(std::min(first, column.size())));
    }
    if (file_rows != nullptr && !file_rows->empty()) {
        file_rows->erase(file_rows->begin(),
                         file_rows->begin() + static_cast<std::ptrdiff_t>(first));
    }
    // Returns the number of leading rows removed.
    return first;
}

std::string time_for_message(std::int64_t time, TimeMode mode) {
    // Ordinal times are plain integers; other times are nanoseconds since the Unix epoch, shown in
    // UTC.
    if (mode == TimeMode::ORDINAL) return std::to_string(time);
    std::int64_t seconds = time / 1'000'000'000;
    std::int64_t fraction = time % 1'000'000'000;
    // Floors the division for negative times: -1 ns gives seconds -1 and fraction 999999999, which
    // prints as 1969-12-31T23:59:59.999999999Z.
    if (fraction < 0) {
        --seconds;
        fraction += 1'000'000'000;
    }
    const auto t = static_cast<std::time_t>(seconds);
    std::tm parts{};
    // When gmtime_r cannot convert the time, the raw nanoseconds are shown with a unit instead.
    if (::gmtime_r(&t, &parts) == nullptr) return std::to_string(time) + " ns";
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    std::string out = text;
    if (fraction != 0) {
        char digits[16];
        std::snprintf(digits, sizeof digits, ".%09lld", static_cast<long long>(fraction));
        std::string tail = digits;
        while (tail.back() == '0') tail.pop_back();
        out += tail;
    }
    return out + "Z";
}

} // namespace vantrel
