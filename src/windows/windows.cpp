#include "vantrel/windows.hpp"

#include <limits>

namespace vantrel {

namespace {

// Rows open to windows: the data rows minus the rows kept free for the horizon. A negative
// horizon keeps nothing free, so no window ever reaches past the data.
std::int64_t available_rows(std::int64_t input_rows, std::int64_t future_horizon) {
    return future_horizon > 0 ? input_rows - future_horizon : input_rows;
}

} // namespace

std::int64_t window_count(std::int64_t input_rows, std::int64_t window_length, std::int64_t step,
                          std::int64_t future_horizon) {
    const std::int64_t available = available_rows(input_rows, future_horizon);
    if (available < window_length) {
        return 0;
    }
    return (available - window_length) / step + 1;
}

void append_window_walk(const SingleTickerWindowSpec& spec, std::int64_t input_rows,
                        std::vector<WindowRow>& out) {
    out.reserve(out.size() + static_cast<std::size_t>(window_count(
                                 input_rows, spec.window_length, spec.step, spec.future_horizon)));
    visit_window_walk(spec, input_rows, [&](std::int64_t start, std::int64_t end) {
        WindowRow& row = out.emplace_back();
        row.ticker = spec.ticker;
        set_window_rows(spec, start, end, row);
        return true;
    });
}

const char* window_walk_error(const SingleTickerWindowSpec& spec, const TickerStats* stats) {
    if (stats == nullptr || stats->input_rows == 0) {
        return "Invalid or empty TickerStats";
    }
    if (spec.window_length <= 0 || spec.step <= 0) {
        // The text names window_length and step by their older names, window_length_ns and
        // step_ns; callers match on it, so it stays as it is.
        return "window_length_ns and step_ns must be positive";
    }
    if (stats->input_rows > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return "TickerStats input_rows exceeds supported range";
    }
    return nullptr;
}

std::vector<WindowRow> make_windows_for_ticker(const SingleTickerWindowSpec& spec,
                                               std::string* error, const TickerStats* stats) {
    const char* message = window_walk_error(spec, stats);
    if (error) {
        *error = message != nullptr ? message : "";
    }
    if (message != nullptr) {
        return {};
    }
    std::vector<WindowRow> rows;
    append_window_walk(spec, static_cast<std::int64_t>(stats->input_rows), rows);
    return rows;
}

} // namespace vantrel
