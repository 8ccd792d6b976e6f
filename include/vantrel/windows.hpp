#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vantrel/config.hpp"
#include "vantrel/ticker_stats.hpp"

namespace vantrel {

/// One window: consecutive data rows of a ticker, with an optional target range.
struct WindowRow {
    std::string ticker;
    std::int64_t start_row = 0;
    std::int64_t end_row = 0;
    std::optional<std::int64_t> target_start;
    std::optional<std::int64_t> target_end;
};

/// How to cut the windows of one ticker.
struct SingleTickerWindowSpec {
    std::string ticker;
    std::int64_t window_length = 0;
    std::int64_t step = 0;
    std::int64_t future_horizon = 0;
    bool has_target = false;
    /// Where the target rows lie; the build passes the configured alignment.
    TargetAlignment target_alignment = TargetAlignment::WindowStart;
    /// Every `stride`-th window of the walk is kept, counted back from the newest one (the window
    /// with the last start row is always kept); 1 keeps them all. Values below 1 count as 1.
    std::int64_t stride = 1;
};

/// First target row of the window [start_row, end_row] under `spec`: the row after the window
/// (the targets are the rows the window has not seen), or with WindowStart the window's own
/// first row. The target range is [target_window_start, target_window_start + future_horizon).
inline std::int64_t target_window_start(const SingleTickerWindowSpec& spec, std::int64_t start_row,
                                        std::int64_t end_row) {
    return spec.target_alignment == TargetAlignment::AfterWindow ? end_row + 1 : start_row;
}

/// Sets the rows of the window [start_row, end_row] of `spec` in `row`, targets included when the
/// spec has them; the ticker is left as it is.
inline void set_window_rows(const SingleTickerWindowSpec& spec, std::int64_t start_row,
                            std::int64_t end_row, WindowRow& row) {
    row.start_row = start_row;
    row.end_row = end_row;
    if (spec.has_target) {
        const std::int64_t target_start = target_window_start(spec, start_row, end_row);
        row.target_start = target_start;
        row.target_end = target_start + spec.future_horizon;
    }
}

/// Number of windows the walk cuts from `input_rows` rows; needs positive length and step.
std::int64_t window_count(std::int64_t input_rows, std::int64_t window_length, std::int64_t step,
                          std::int64_t future_horizon);

/// Number of windows a stride of `stride` keeps of `windows` windows: the newest, then every
/// `stride`-th before it.
inline std::int64_t strided_window_count(std::int64_t windows, std::int64_t stride) {
    return windows <= 0 ? 0 : (windows - 1) / (stride > 1 ? stride : 1) + 1;
}

/// Number of windows the walk of `spec` over `input_rows` rows visits, its stride applied.
inline std::int64_t walk_window_count(const SingleTickerWindowSpec& spec, std::int64_t input_rows) {
    return strided_window_count(
        window_count(input_rows, spec.window_length, spec.step, spec.future_horizon), spec.stride);
}

/// Calls `visit(start_row, end_row)` for each window of the walk over `input_rows` rows that its
/// stride keeps, in end order, until it returns false; true when the walk ran to its end. Needs
/// positive length and step.
template <class Visit>
bool visit_window_walk(const SingleTickerWindowSpec& spec, std::int64_t input_rows, Visit&& visit) {
    const std::int64_t length = spec.window_length;
    const std::int64_t count = window_count(input_rows, length, spec.step, spec.future_horizon);
    if (count == 0) {
        return true;
    }
    const std::int64_t stride = spec.stride > 1 ? spec.stride : 1;
    // Counted back from the newest window, the first kept one is window (count - 1) % stride.
    // Window i ends at length - 1 + i * step; the walk stops at the last window, so the end never
    // advances past the last admissible one (nor overflows).
    std::int64_t i = (count - 1) % stride;
    std::int64_t end = length - 1 + i * spec.step;
    const std::int64_t advance = stride * spec.step;
    for (;;) {
        if (!visit(end - length + 1, end)) {
            return false;
        }
        if (count - 1 - i < stride) {
            return true;
        }
        i += stride;
        end += advance;
    }
}

/// The first and last row a window's gap test looks at: from its first row to its last, inputs
/// and targets together, whatever the alignment puts the targets.
struct WindowExtent {
    std::int64_t first = 0;
    std::int64_t last = 0;
};

inline WindowExtent window_extent(const SingleTickerWindowSpec& spec, std::int64_t start_row,
                                  std::int64_t end_row) {
    WindowExtent extent{start_row, end_row};
    if (spec.has_target) {
        const std::int64_t target_start = target_window_start(spec, start_row, end_row);
        const std::int64_t target_last = target_start + spec.future_horizon - 1;
        extent.first = target_start < extent.first ? target_start : extent.first;
        extent.last = target_last > extent.last ? target_last : extent.last;
    }
    return extent;
}

/// The windows a walk keeps when windows across gaps are left out: their start rows in end order,
/// and how many windows of the unstrided walk spanned a gap.
struct GapFreeWalk {
    std::vector<std::int64_t> start_rows;
    std::int64_t dropped_for_gaps = 0;
};

/// Rows that hold a missing value, flagged (one char per row) by the part of a window that reads
/// them: `input` in an input column (features, known columns), `target` in a target column,
/// `future` in a known column, which windows also read for their target rows. An empty vector
/// flags nothing.
struct MissingRows {
    std::vector<char> input;
    std::vector<char> target;
    std::vector<char> future;
};

/// The windows a walk keeps when windows across gaps, or reading a missing value, are left out:
/// their start rows in end order, and how many windows of the unstrided walk were left out for
/// each reason (a window across a gap counts there alone).
struct FilteredWalk {
    std::vector<std::int64_t> start_rows;
    std::int64_t dropped_for_gaps = 0;
    std::int64_t dropped_for_missing = 0;
};

/// The walk of `spec` over rows with the time-ordered `timestamps`, without the windows that
/// span a gap longer than `max_gap` (when set) and without those that read a row `missing`
/// flags (when given): its input rows for `input`, its target rows for `target` and `future`.
/// The stride counts among the windows kept, back from the newest. O(rows).
FilteredWalk filtered_walk(const SingleTickerWindowSpec& spec,
                           std::span<const std::int64_t> timestamps,
                           std::optional<std::int64_t> max_gap, const MissingRows* missing);

/// The walk of `spec` over rows with the time-ordered `timestamps`, without the windows whose rows
/// (window_extent) hold two consecutive rows more than `max_gap` apart. The stride counts among
/// the gap-free windows: the newest gap-free window is kept, then every `stride`-th gap-free one
/// before it. O(rows): each window is tested in O(1) against a prefix count of the gaps.
GapFreeWalk gap_free_walk(const SingleTickerWindowSpec& spec,
                          std::span<const std::int64_t> timestamps, std::int64_t max_gap);

/// Appends the windows of the walk over `input_rows` rows to `out`; needs positive length and step.
void append_window_walk(const SingleTickerWindowSpec& spec, std::int64_t input_rows,
                        std::vector<WindowRow>& out);

/// Checks the inputs of a window walk as make_windows_for_ticker does: InvalidArgument with the
/// message it fails with.
Status check_window_walk(const SingleTickerWindowSpec& spec, const TickerStats* stats);

/// Checks the window parameters and the statistics, then returns every window in end order.
std::vector<WindowRow> make_windows_for_ticker(const SingleTickerWindowSpec& spec,
                                               std::string* error, const TickerStats* stats);

} // namespace vantrel
