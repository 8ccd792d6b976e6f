#pragma once

#include <cstdint>
#include <optional>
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

/// Calls `visit(start_row, end_row)` for each window of the walk over `input_rows` rows, in end
/// order, until it returns false; true when the walk ran to its end. Needs positive length and
/// step.
template <class Visit>
bool visit_window_walk(const SingleTickerWindowSpec& spec, std::int64_t input_rows, Visit&& visit) {
    const std::int64_t length = spec.window_length;
    const std::int64_t count = window_count(input_rows, length, spec.step, spec.future_horizon);
    // Ends run from length - 1 in steps of `step`; `count` stops the walk at the last admissible
    // end, so the end never advances past it (nor overflows).
    std::int64_t end = length - 1;
    for (std::int64_t i = 0; i < count; ++i) {
        if (!visit(end - length + 1, end)) {
            return false;
        }
        if (i + 1 < count) {
            end += spec.step;
        }
    }
    return true;
}

/// Appends the windows of the walk over `input_rows` rows to `out`; needs positive length and step.
void append_window_walk(const SingleTickerWindowSpec& spec, std::int64_t input_rows,
                        std::vector<WindowRow>& out);

/// The message make_windows_for_ticker fails with for these inputs, or nullptr when they are valid.
const char* window_walk_error(const SingleTickerWindowSpec& spec, const TickerStats* stats);

/// Checks the window parameters and the statistics, then returns every window in end order.
std::vector<WindowRow> make_windows_for_ticker(const SingleTickerWindowSpec& spec,
                                               std::string* error, const TickerStats* stats);

} // namespace vantrel
