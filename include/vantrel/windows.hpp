#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/catalog.hpp"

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
};

/// Number of windows the walk cuts from `input_rows` rows; needs positive length and step.
std::int64_t window_count(std::int64_t input_rows, std::int64_t window_length, std::int64_t step,
                          std::int64_t future_horizon);

/// Appends the windows of the walk over `input_rows` rows to `out`; needs positive length and step.
void append_window_walk(const SingleTickerWindowSpec& spec, std::int64_t input_rows,
                        std::vector<WindowRow>& out);

/// Checks the spec and the statistics, then returns every window of the ticker in end order.
std::vector<WindowRow> make_windows_for_ticker(const SingleTickerWindowSpec& spec,
                                               std::string* error, const TickerStats* stats);

} // namespace vantrel
