/*
 * Checks that make_windows_for_ticker walks window ends from L - 1 in steps of S while leaving H
 * rows free after the last window, fills target row ranges by alignment only when the spec asks
 * for targets, and rejects bad stats or specs in a fixed order. Small helpers build a one-ticker
 * spec and stats record, and flatten result rows into (start, end) pairs so a whole walk compares
 * with one equality. Expected walks come from hand-written tables, from a plain loop run on random
 * shapes, and from cases at the top of the int64 range. Each call takes a stats pointer for the
 * row count and an optional error string.
 */
#include "vantrel/windows.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

using vantrel::make_windows_for_ticker;
using vantrel::SingleTickerWindowSpec;
using vantrel::TargetAlignment;
using vantrel::TickerStats;
using vantrel::WindowRow;

namespace {

// Largest row count the function accepts; the overflow cases build window lengths and steps right
// next to it.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Every test uses ticker "AAPL"; by default no target is requested, so the target fields are
// expected to stay empty.
SingleTickerWindowSpec make_spec(std::int64_t length, std::int64_t step, std::int64_t horizon,
                                 bool has_target = false,
                                 TargetAlignment alignment = TargetAlignment::WindowStart) {
    SingleTickerWindowSpec spec;
    spec.ticker = "AAPL";
    spec.window_length = length;
    spec.step = step;
    spec.future_horizon = horizon;
    spec.has_target = has_target;
    spec.target_alignment = alignment;
    return spec;
}

// Only ticker and input_rows are set; input_rows is the N that bounds the walk.
TickerStats stats_with_rows(std::uint64_t rows) {
    TickerStats stats;
    stats.ticker = "AAPL";
    stats.input_rows = rows;
    return stats;
}

// The walk written out the plain way: every end from L - 1 in steps of S up to N - H - 1.
std::vector<std::pair<std::int64_t, std::int64_t>> reference_bounds(std::int64_t n, std::int64_t l,
                                                                    std::int64_t s,
                                                                    std::int64_t h) {
    // This loop is used only with small random shapes, where end += s cannot overflow.
    std::vector<std::pair<std::int64_t, std::int64_t>> bounds;
    for (std::int64_t end = l - 1; end <= n - h - 1; end += s) {
        bounds.emplace_back(end - l + 1, end);
    }
    return bounds;
}

// Drops every field but the bounds, so walks compare as vectors and a failure prints both lists.
std::vector<std::pair<std::int64_t, std::int64_t>> bounds_of(const std::vector<WindowRow>& rows) {
    std::vector<std::pair<std::int64_t, std::int64_t>> bounds;
    for (const WindowRow& row : rows) {
        bounds.emplace_back(row.start_row, row.end_row);
    }
    return bounds;
}

} // namespace

TEST(WindowWalk, CountsAndBounds) {
    struct Case {
        const char* name;
        std::uint64_t n;
        std::int64_t l, s, h;
        std::vector<std::pair<std::int64_t, std::int64_t>> expected;
    };
    const std::vector<Case> cases = {
        {"stride two keeps horizon free", 10, 3, 2, 2, {{0, 2}, {2, 4}, {4, 6}}},
        {"stride one leaves rows 8 and 9 free",
         10, 3, 1, 2, {{0, 2}, {1, 3}, {2, 4}, {3, 5}, {4, 6}, {5, 7}}},
        {"N - H equals L: one window", 7, 5, 1, 2, {{0, 4}}},
        {"N - H equals L - 1: none", 6, 5, 1, 2, {}},
        {"no horizon runs to the last row", 5, 2, 1, 0, {{0, 1}, {1, 2}, {2, 3}, {3, 4}}},
        {"step beyond the slack: one window", 10, 3, 8, 2, {{0, 2}}},
        {"step exactly reaches the last end", 10, 3, 5, 2, {{0, 2}, {5, 7}}},
        {"single row, single-row windows", 1, 1, 1, 0, {{0, 0}}},
        {"horizon covers every row", 4, 1, 1, 4, {}},
        {"horizon larger than the rows", 4, 1, 1, 100, {}},
        {"window longer than the rows", 3, 4, 1, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TickerStats stats = stats_with_rows(c.n);
        // The non-empty start value shows that a successful call writes an empty error rather than
        // leaving the string untouched.
        std::string error = "stale";
        const auto rows = make_windows_for_ticker(make_spec(c.l, c.s, c.h), &error, &stats);
        EXPECT_EQ(error, "");
        EXPECT_EQ(bounds_of(rows), c.expected);
        // The count-only function must agree with the rows actually produced. For example, N=10,
        // L=3, S=2, H=2 allows ends up to 7, giving ends 2, 4 and 6, which is three windows.
        EXPECT_EQ(vantrel::window_count(static_cast<std::int64_t>(c.n), c.l, c.s, c.h),
                  static_cast<std::int64_t>(c.expected.size()));
        for (const WindowRow& row : rows) {
            EXPECT_EQ(row.ticker, "AAPL");
            // has_target is false in make_spec's default, so neither target field may be filled.
            EXPECT_FALSE(row.target_start.has_value());
            EXPECT_FALSE(row.target_end.has_value());
        }
    }
}

TEST(WindowWalk, MatchesPlainWalkOnRandomShapes) {
    // A fixed seed makes any failing shape reproducible through the SCOPED_TRACE message.
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<std::int64_t> rows(1, 60), length(1, 20), step(1, 12),
        horizon(0, 15);
    for (int i = 0; i < 5000; ++i) {
        const std::int64_t n = rows(rng), l = length(rng), s = step(rng), h = horizon(rng);
        // Odd iterations test AfterWindow and even ones WindowStart, so both layouts see the same
        // spread of shapes.
        const bool after = i % 2 == 1;
        SCOPED_TRACE(testing::Message() << "N=" << n << " L=" << l << " S=" << s << " H=" << h
                                        << (after ? " after window" : " window start"));
        const TickerStats stats = stats_with_rows(static_cast<std::uint64_t>(n));
        std::string error;
        const auto windows = make_windows_for_ticker(
            make_spec(l, s, h, true,
                      after ? TargetAlignment::AfterWindow : TargetAlignment::WindowStart),
            &error, &stats);
        ASSERT_EQ(error, "");
        ASSERT_EQ(bounds_of(windows), reference_bounds(n, l, s, h));
        // The closed form holds only when a window fits. With N - H - L = -1 and S = 2, -1 / 2
        // truncates to 0 and the formula would claim one window where the walk has none.
        if (n - h >= l) {
            ASSERT_EQ(static_cast<std::int64_t>(windows.size()), (n - h - l) / s + 1);
        }
        for (const WindowRow& w : windows) {
            // WindowStart places targets at the first input row. AfterWindow places them at the
            // row after the last input row, so targets span first to first + H.
            const std::int64_t first = after ? w.end_row + 1 : w.start_row;
            ASSERT_EQ(w.target_start, first);
            ASSERT_EQ(w.target_end, first + h);
            // The rows kept free after the last window hold every target row.
            ASSERT_LE(*w.target_end, n);
        }
    }
}

TEST(WindowWalk, TargetRangeFollowsAlignment) {
    struct Case {
        const char* name;
        TargetAlignment alignment;
        std::vector<std::pair<std::int64_t, std::int64_t>> targets;
    };
    // N=10, L=3, S=2, H=2: the same three windows either way; only the target rows move.
    const std::vector<Case> cases = {
        {"window start: targets from the first input row", TargetAlignment::WindowStart,
         {{0, 2}, {2, 4}, {4, 6}}},
        {"after window: the H rows after the last input row", TargetAlignment::AfterWindow,
         {{3, 5}, {5, 7}, {7, 9}}},
    };
    // Ten rows with L=3, S=2, H=2 allow ends up to 7, so the walk stops after end 6.
    const TickerStats stats = stats_with_rows(10);
    const std::vector<std::pair<std::int64_t, std::int64_t>> windows = {{0, 2}, {2, 4}, {4, 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rows =
            make_windows_for_ticker(make_spec(3, 2, 2, true, c.alignment), nullptr, &stats);
        EXPECT_EQ(bounds_of(rows), windows);
        std::vector<std::pair<std::int64_t, std::int64_t>> targets;
        for (const WindowRow& row : rows) {
            ASSERT_TRUE(row.target_start.has_value() && row.target_end.has_value());
            targets.emplace_back(*row.target_start, *row.target_end);
        }
        EXPECT_EQ(targets, c.targets);
    }
    // A spec that names no alignment keeps the window-start layout.
    EXPECT_EQ(SingleTickerWindowSpec{}.target_alignment, TargetAlignment::WindowStart);
}

TEST(WindowWalk, EndsNearTheTopOfTheRangeDoNotOverflow) {
    struct Case {
        const char* name;
        std::int64_t l, s;
        std::vector<std::pair<std::int64_t, std::int64_t>> expected;
    };
    // N is the largest supported row count; a walk that added the step past the last end, or
    // computed the count as N - L + S, would overflow (and UBSan would stop the test).
    const std::vector<Case> cases = {
        {"huge step after the only window", kMax - 1, kMax, {{0, kMax - 2}}},
        {"last two ends", kMax - 1, 1, {{0, kMax - 2}, {1, kMax - 1}}},
        {"window of every row", kMax, 1, {{0, kMax - 1}}},
    };
    // N is kMax and H is 0, so the last possible end is kMax - 1.
    const TickerStats stats = stats_with_rows(static_cast<std::uint64_t>(kMax));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        // In the first case the only end is kMax - 2, and adding S = kMax to it would overflow;
        // the walk must stop without taking that step.
        const auto rows = make_windows_for_ticker(make_spec(c.l, c.s, 0, true), &error, &stats);
        EXPECT_EQ(error, "");
        EXPECT_EQ(bounds_of(rows), c.expected);
    }
}

TEST(WindowWalk, NegativeHorizonKeepsWindowsInsideTheData) {
    const TickerStats stats = stats_with_rows(5);
    // The plain loop would allow ends up to 5 + 3 - 1 = 7 here, but the expected walk stops at end
    // 4, the last real row.
    const auto rows = make_windows_for_ticker(make_spec(2, 1, -3, true), nullptr, &stats);
    const std::vector<std::pair<std::int64_t, std::int64_t>> expected = {
        {0, 1}, {1, 2}, {2, 3}, {3, 4}};
    EXPECT_EQ(bounds_of(rows), expected);
}

TEST(MakeWindowsForTicker, ChecksRunInOrder) {
    struct Case {
        const char* name;
        bool with_stats;
        std::uint64_t n;
        std::int64_t l, s;
        const char* message;
    };
    // 2^63 is one past the int64 maximum, the smallest row count that cannot be converted to a
    // signed row index.
    const std::uint64_t too_many = std::uint64_t{1} << 63;
    const std::vector<Case> cases = {
        {"null stats", false, 10, 3, 1, "Invalid or empty TickerStats"},
        {"null stats before bad length", false, 10, 0, 0, "Invalid or empty TickerStats"},
        {"zero rows", true, 0, 3, 1, "Invalid or empty TickerStats"},
        {"zero rows before bad length", true, 0, -1, 1, "Invalid or empty TickerStats"},
        {"zero length", true, 10, 0, 1, "window_length_ns and step_ns must be positive"},
        {"negative length", true, 10, -3, 1, "window_length_ns and step_ns must be positive"},
        {"zero step", true, 10, 3, 0, "window_length_ns and step_ns must be positive"},
        {"negative step", true, 10, 3, -1, "window_length_ns and step_ns must be positive"},
        {"bad step before range", true, too_many, 3, 0,
         "window_length_ns and step_ns must be positive"},
        {"2^63 rows", true, too_many, 3, 1, "TickerStats input_rows exceeds supported range"},
        {"max rows", true, std::numeric_limits<std::uint64_t>::max(), 3, 1,
         "TickerStats input_rows exceeds supported range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TickerStats stats = stats_with_rows(c.n);
        // A null stats pointer yields the same message as a zero row count.
        const TickerStats* stats_ptr = c.with_stats ? &stats : nullptr;
        const SingleTickerWindowSpec spec = make_spec(c.l, c.s, 2, true);
        // Each failure must replace the "stale" value with its own message.
        std::string error = "stale";
        EXPECT_TRUE(make_windows_for_ticker(spec, &error, stats_ptr).empty());
        EXPECT_EQ(error, c.message);
        // Without an error output the call fails the same way, silently.
        EXPECT_TRUE(make_windows_for_ticker(spec, nullptr, stats_ptr).empty());
    }
}

TEST(MakeWindowsForTicker, NullErrorGivesTheSameRows) {
    const TickerStats stats = stats_with_rows(10);
    const SingleTickerWindowSpec spec = make_spec(3, 1, 2, true);
    std::string error;
    const auto with_error = make_windows_for_ticker(spec, &error, &stats);
    const auto without_error = make_windows_for_ticker(spec, nullptr, &stats);
    // N=10, L=3, S=1, H=2 gives ends 2 through 7, which is six windows, matching the second table
    // case.
    ASSERT_EQ(with_error.size(), 6u);
    ASSERT_EQ(without_error.size(), with_error.size());
    for (std::size_t i = 0; i < with_error.size(); ++i) {
        EXPECT_EQ(without_error[i].ticker, with_error[i].ticker);
        EXPECT_EQ(without_error[i].start_row, with_error[i].start_row);
        EXPECT_EQ(without_error[i].end_row, with_error[i].end_row);
        EXPECT_EQ(without_error[i].target_start, with_error[i].target_start);
        EXPECT_EQ(without_error[i].target_end, with_error[i].target_end);
    }
}
