#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "vantrel/calendar.hpp"
#include "vantrel/row_store.hpp"
#include "vantrel/scaling.hpp"

namespace vantrel {

/// One ticker's rows as its mapped row store holds them: raw values, scaled on the fly as each
/// window is copied, with the same formulas and the same float conversion as scaling them once.
struct StoredRows {
    MappedFile rows_file;
    MappedFile times_file;
    /// The ticker and the paths of its two files, for messages.
    std::string ticker;
    std::filesystem::path rows_path;
    std::filesystem::path times_path;
    /// The block checksums the manifest recorded for each file, checked as reads touch the
    /// blocks (none recorded: the files were checked by size and time alone).
    BlockChecks rows_blocks;
    BlockChecks times_blocks;
    /// The rows inside rows_file: row_count x columns doubles, row-major.
    const double* values = nullptr;
    /// The row times inside times_file: row_count nanoseconds since the epoch.
    const std::int64_t* times = nullptr;
    std::size_t row_count = 0;
    std::size_t columns = 0;
    /// Per scaled column of X (the features, then the known columns): its column in the rows
    /// and its scaler.
    std::vector<std::size_t> feature_positions;
    std::vector<PreparedScaler> scalers;
    /// The calendar features that follow them on X's last axis, computed from `times`.
    CalendarSettings calendar;
    /// Per target column: its column in the rows; and its scaler when the targets are scaled
    /// (empty when they are not).
    std::vector<std::size_t> target_positions;
    std::vector<PreparedScaler> target_scalers;
};

/// Writes rows `first` .. `first` + `count` - 1 of `rows` into `out`, one row every `stride`
/// floats: the scaled columns from `first_column` on (each value scaled in double by its
/// column's scaler, then converted to float, as a ticker's rows are scaled once when they come
/// from its CSV file), then the calendar values of the row's time.
inline void scale_stored_columns(const StoredRows& rows, std::size_t first, std::size_t count,
                                 std::size_t first_column, float* out, std::size_t stride) {
    const std::size_t scaled = rows.scalers.size() - first_column;
    const std::size_t columns = rows.columns;
    const std::size_t* positions = rows.feature_positions.data() + first_column;
    const PreparedScaler* scalers = rows.scalers.data() + first_column;
    const double* source = rows.values + first * columns;
    bool uniform = true;
    for (std::size_t j = 1; j < scaled; ++j) {
        uniform = uniform && scalers[j].kind == scalers[0].kind;
    }
    const auto scale_all = [&](auto scale) {
        for (std::size_t r = 0; r < count; ++r) {
            const double* row = source + r * columns;
            float* to = out + r * stride;
            for (std::size_t j = 0; j < scaled; ++j) {
                to[j] = static_cast<float>(scale(scalers[j], row[positions[j]]));
            }
        }
    };
    // The kind once per call rather than once per value, when the columns share it.
    const bool dispatched =
        scaled != 0 && uniform && visit_scaler_kind(scalers[0].kind, false, [&](auto k) {
            scale_all([](const PreparedScaler& s, double v) {
                return s.apply_as<decltype(k)::value>(v);
            });
            return true;
        });
    if (!dispatched) {
        scale_all([](const PreparedScaler& s, double v) { return s.apply(v); });
    }
    if (!rows.calendar.features.empty()) {
        write_calendar_values(rows.calendar,
                              std::span<const std::int64_t>(rows.times + first, count),
                              out + scaled, stride);
    }
}

/// Writes rows `first` .. `first` + `count` - 1 of `rows` as X holds them into `out` (count x
/// X's columns floats, row-major): scale_stored_columns of every column.
inline void scale_stored_rows(const StoredRows& rows, std::size_t first, std::size_t count,
                              float* out) {
    scale_stored_columns(rows, first, count, 0, out, rows.scalers.size() + rows.calendar.width());
}

} // namespace vantrel
