#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/config.hpp"
#include "vantrel/scaling.hpp"

namespace vantrel {

/// Statistics of one processed ticker: its row and window counts and its fitted scalers.
struct TickerStats {
    std::string ticker;
    std::uint64_t input_rows = 0;
    std::uint64_t processed_rows = 0;
    std::uint64_t windows_created = 0;
    bool was_sorted = false;
    ScalerKind scaler_kind = ScalerKind::None;
    std::vector<FeatureScalerParams> feature_scalers;
    /// Rows whose timestamp equals the previous row's, in time order.
    std::uint64_t duplicate_timestamps = 0;
    /// Size in bytes of the CSV file the build read; absent in manifests of older builds.
    std::optional<std::uint64_t> csv_size;
    /// Modification time of that CSV file, nanoseconds since the Unix epoch; absent likewise.
    std::optional<std::int64_t> csv_mtime_ns;
    /// Checksum (XXH3) of every byte of that CSV file as stored; absent in manifests of older
    /// builds, whose files are checked by size and time alone.
    std::optional<std::uint64_t> csv_checksum;
    /// Timestamps of the first and last row in time order (nanoseconds); absent without rows
    /// or in manifests of older builds.
    std::optional<std::int64_t> first_time;
    std::optional<std::int64_t> last_time;
    /// Per value column that had any: the cells that were neither empty, nor a missing-value
    /// token, nor a number (they were read as NaN).
    std::map<std::string, std::uint64_t> unparseable_cells;
    /// The text of the first such cell of each of those columns.
    std::map<std::string, std::string> first_unparseable;
    /// Checksum of the ticker's window file as the build wrote it; a load refuses a window file
    /// that does not match. Absent in manifests of older builds.
    std::optional<std::uint64_t> window_checksum;
    /// Size and modification time of the ticker's row store files as the build wrote them (see
    /// vantrel/row_store.hpp); absent without a store.
    std::optional<std::uint64_t> rows_file_size;
    std::optional<std::int64_t> rows_file_mtime_ns;
    std::optional<std::uint64_t> times_file_size;
    std::optional<std::int64_t> times_file_mtime_ns;
    /// Checksum (XXH3) of each store_block_bytes block of the rows file and of the times file,
    /// in file order, the header included; empty without a store or in manifests of older
    /// builds, whose store files are checked by size and time alone.
    std::vector<std::uint64_t> rows_file_blocks;
    std::vector<std::uint64_t> times_file_blocks;
    /// Windows of the walk left out because their rows span a gap longer than the build's
    /// max_gap; set only by builds with one. windows_created counts the windows kept.
    std::optional<std::uint64_t> windows_dropped_for_gaps;
    /// Per column the build reads (features, targets, known columns) that had any: its missing
    /// values as read, in the rows the duplicate policy kept (empty cells, missing-value tokens,
    /// unparseable cells, and under LogStandard values at or below -1).
    std::map<std::string, std::uint64_t> missing_values;
    /// Leading rows the "ffill" policy dropped because a column had no earlier value to fill
    /// from; set only when it dropped any.
    std::optional<std::uint64_t> rows_dropped_for_missing;
    /// Rows the "first" or "last" duplicate policy dropped; set only when it dropped any.
    std::optional<std::uint64_t> rows_dropped_for_duplicates;
    /// Windows of the walk the "drop_windows" policy left out because a row they read held a
    /// missing value; set by builds with that policy.
    std::optional<std::uint64_t> windows_dropped_for_missing;
    /// The ticker's attributes by static column, as text (numbers in their shortest form), when
    /// the build had a static table; a column without a value is absent.
    std::map<std::string, std::string> static_values;
};

/// Counts summed over the tickers of a build or a manifest.
struct TickerTotals {
    std::uint64_t windows_created = 0;
    std::uint64_t processed_rows = 0;
};

/// windows_created and processed_rows summed over `stats`.
inline TickerTotals sum_ticker_stats(const std::vector<TickerStats>& stats) {
    TickerTotals totals;
    for (const TickerStats& ticker : stats) {
        totals.windows_created += ticker.windows_created;
        totals.processed_rows += ticker.processed_rows;
    }
    return totals;
}

} // namespace vantrel
