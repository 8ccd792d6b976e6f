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
    out.reserve(out.size() + static_cast<std::size_t>(walk_window_count(spec, input_rows)));
    visit_window_walk(spec, input_rows, [&](std::int64_t start, std::int64_t end) {
        WindowRow& row = out.emplace_back();
        row.ticker = spec.ticker;
        set_window_rows(spec, start, end, row);
        return true;
    });
}

namespace {

// counts[i]: the flagged rows among rows 0..i-1, so rows [a, b] hold one when
// counts[b + 1] != counts[a]. Empty when `flags` is empty.
std::vector<std::int64_t> prefix_counts(const std::vector<char>& flags) {
    std::vector<std::int64_t> counts;
    if (flags.empty()) {
        return counts;
    }
    counts.resize(flags.size() + 1);
    counts[0] = 0;
    for (std::size_t i = 0; i < flags.size(); ++i) {
        counts[i + 1] = counts[i] + (flags[i] != 0 ? 1 : 0);
    }
    return counts;
}

// Whether rows [first, last] (clamped to the rows there are) hold a flagged row.
bool any_flagged(const std::vector<std::int64_t>& counts, std::int64_t first, std::int64_t last) {
    if (counts.empty()) {
        return false;
    }
    const auto rows = static_cast<std::int64_t>(counts.size()) - 1;
    first = first < 0 ? 0 : first;
    last = last >= rows ? rows - 1 : last;
    return last >= first && counts[static_cast<std::size_t>(last + 1)] !=
                                counts[static_cast<std::size_t>(first)];
}

} // namespace

FilteredWalk filtered_walk(const SingleTickerWindowSpec& spec,
                           std::span<const std::int64_t> timestamps,
                           std::optional<std::int64_t> max_gap, const MissingRows* missing) {
    FilteredWalk walk;
    const auto rows = static_cast<std::int64_t>(timestamps.size());
    if (rows == 0) {
        return walk;
    }
    // gaps_before[i]: the gaps between consecutive rows among rows 0..i, so the rows [a, b] hold
    // one when gaps_before[b] != gaps_before[a]. Differences in unsigned arithmetic: the rows are
    // in time order, so each is exact whatever the timestamps.
    std::vector<std::int64_t> gaps_before;
    if (max_gap) {
        gaps_before.resize(static_cast<std::size_t>(rows));
        const auto limit = static_cast<std::uint64_t>(*max_gap);
        std::int64_t gaps = 0;
        gaps_before[0] = 0;
        for (std::size_t i = 1; i < timestamps.size(); ++i) {
            const std::uint64_t step = static_cast<std::uint64_t>(timestamps[i]) -
                                       static_cast<std::uint64_t>(timestamps[i - 1]);
            gaps += step > limit ? 1 : 0;
            gaps_before[i] = gaps;
        }
    }
    std::vector<std::int64_t> input_missing;
    std::vector<std::int64_t> target_missing;
    std::vector<std::int64_t> future_missing;
    if (missing != nullptr) {
        input_missing = prefix_counts(missing->input);
        target_missing = prefix_counts(missing->target);
        future_missing = prefix_counts(missing->future);
    }
    SingleTickerWindowSpec every = spec;
    every.stride = 1;
    walk.start_rows.reserve(static_cast<std::size_t>(
        window_count(rows, spec.window_length, spec.step, spec.future_horizon)));
    visit_window_walk(every, rows, [&](std::int64_t start, std::int64_t end) {
        if (max_gap) {
            WindowExtent extent = window_extent(every, start, end);
            extent.first = extent.first < 0 ? 0 : extent.first;
            extent.last = extent.last >= rows ? rows - 1 : extent.last;
            if (extent.last > extent.first &&
                gaps_before[static_cast<std::size_t>(extent.last)] !=
                    gaps_before[static_cast<std::size_t>(extent.first)]) {
                ++walk.dropped_for_gaps;
                return true;
            }
        }
        if (missing != nullptr) {
            // The input rows, and the target rows for the targets and the known-ahead inputs.
            const std::int64_t target_first = target_window_start(every, start, end);
            const std::int64_t target_last = target_first + every.future_horizon - 1;
            if (any_flagged(input_missing, start, end) ||
                (every.has_target && any_flagged(target_missing, target_first, target_last)) ||
                any_flagged(future_missing, target_first, target_last)) {
                ++walk.dropped_for_missing;
                return true;
            }
        }
        walk.start_rows.push_back(start);
        return true;
    });
    // The stride among the windows kept, counted back from the newest of them.
    const std::int64_t stride = spec.stride > 1 ? spec.stride : 1;
    if (stride > 1 && !walk.start_rows.empty()) {
        const auto kept = static_cast<std::int64_t>(walk.start_rows.size());
        std::size_t out = 0;
        for (std::int64_t j = (kept - 1) % stride; j < kept; j += stride) {
            walk.start_rows[out++] = walk.start_rows[static_cast<std::size_t>(j)];
            if (kept - 1 - j < stride) {
                break;
            }
        }
        walk.start_rows.resize(out);
    }
    return walk;
}

GapFreeWalk gap_free_walk(const SingleTickerWindowSpec& spec,
                          std::span<const std::int64_t> timestamps, std::int64_t max_gap) {
    FilteredWalk filtered = filtered_walk(spec, timestamps, max_gap, nullptr);
    return GapFreeWalk{std::move(filtered.start_rows), filtered.dropped_for_gaps};
}

Status check_window_walk(const SingleTickerWindowSpec& spec, const TickerStats* stats) {
    const auto invalid = [](const char* message) {
        return Status::failure(ErrorCode::InvalidArgument, message);
    };
    if (stats == nullptr || stats->input_rows == 0) {
        return invalid("Invalid or empty TickerStats");
    }
    if (spec.window_length <= 0 || spec.step <= 0) {
        // The text names window_length and step by their older names, window_length_ns and
        // step_ns; callers match on it, so it stays as it is.
        return invalid("window_length_ns and step_ns must be positive");
    }
    if (stats->input_rows > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return invalid("TickerStats input_rows exceeds supported range");
    }
    return {};
}

std::vector<WindowRow> make_windows_for_ticker(const SingleTickerWindowSpec& spec,
                                               std::string* error, const TickerStats* stats) {
    Status checked = check_window_walk(spec, stats);
    if (error) {
        *error = std::move(checked.message);
    }
    if (!checked.ok()) {
        return {};
    }
    std::vector<WindowRow> rows;
    append_window_walk(spec, static_cast<std::int64_t>(stats->input_rows), rows);
    return rows;
}

} // namespace vantrel
