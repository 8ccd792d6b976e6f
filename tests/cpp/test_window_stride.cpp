// The window stride and the windows left out for gaps: the walk, its file, the duration text
// and the load's check of the file against the walk.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "vantrel/config.hpp"
#include "vantrel/manifest.hpp"
#include "vantrel/manifest_windows.hpp"
#include "vantrel/window_manifest.hpp"
#include "vantrel/windows.hpp"
#include "vantrel_internal/load_checks.hpp"

#include "test_support.hpp"

namespace vt = vantrel;

namespace {

// Spec for ticker T with step fixed at 1. Only the stride thins the walk in these tests.
vt::SingleTickerWindowSpec make_spec(std::int64_t length, std::int64_t horizon, bool has_target,
                                     vt::TargetAlignment alignment, std::int64_t stride) {
    vt::SingleTickerWindowSpec spec;
    spec.ticker = "T";
    spec.window_length = length;
    spec.step = 1;
    spec.future_horizon = horizon;
    spec.has_target = has_target;
    spec.target_alignment = alignment;
    spec.stride = stride;
    return spec;
}

// Collects each start that visit_window_walk reports and checks that every window spans exactly
// window_length rows. Returning true lets the walk go on.
std::vector<std::int64_t> walk_starts(const vt::SingleTickerWindowSpec& spec, std::int64_t rows) {
    std::vector<std::int64_t> starts;
    vt::visit_window_walk(spec, rows, [&](std::int64_t start, std::int64_t end) {
        EXPECT_EQ(end - start + 1, spec.window_length);
        starts.push_back(start);
        return true;
    });
    return starts;
}

// Every step-1 window written out plainly: starts 0 .. N - H - L (no window with no rows).
std::vector<std::int64_t> every_start(std::int64_t rows, std::int64_t length,
                                      std::int64_t horizon) {
    std::vector<std::int64_t> starts;
    // A negative horizon counts as 0 here. With 10 rows, length 3 and horizon 2, starts run 0 to
    // 5.
    for (std::int64_t start = 0; start + length + std::max<std::int64_t>(horizon, 0) <= rows;
         ++start) {
        starts.push_back(start);
    }
    return starts;
}

// Of `starts`, the last one and every `stride`-th before it, in order.
std::vector<std::int64_t> counted_back(const std::vector<std::int64_t>& starts,
                                       std::int64_t stride) {
    std::vector<std::int64_t> kept;
    // Steps back from the last index by stride: 8 starts with stride 3 keep indices 7, 4 and 1,
    // and the reverse restores ascending order.
    for (std::int64_t i = static_cast<std::int64_t>(starts.size()) - 1; i >= 0; i -= stride) {
        kept.push_back(starts[static_cast<std::size_t>(i)]);
    }
    std::reverse(kept.begin(), kept.end());
    return kept;
}

// The gap test written out plainly: a window is dropped when any two consecutive rows among its
// input and target rows lie more than max_gap apart.
bool spans_gap(const vt::SingleTickerWindowSpec& spec, const std::vector<std::int64_t>& times,
               std::int64_t start, std::int64_t max_gap) {
    std::vector<std::int64_t> rows;
    // Input rows run from start to start + length - 1.
    for (std::int64_t r = start; r < start + spec.window_length; ++r) {
        rows.push_back(r);
    }
    if (spec.has_target) {
        // Target rows begin at start + length after the window, or at start itself, and cover
        // horizon rows.
        const std::int64_t target =
            spec.target_alignment == vt::TargetAlignment::AfterWindow ? start + spec.window_length
                                                                      : start;
        for (std::int64_t r = target; r < target + spec.future_horizon; ++r) {
            rows.push_back(r);
        }
    }
    // Only consecutive pairs between the lowest and highest row used are tested. Target rows
    // inside the window add nothing, and rows after the window extend the span.
    const auto [low, high] = std::minmax_element(rows.begin(), rows.end());
    for (std::int64_t r = *low; r < *high; ++r) {
        // For starts from every_start, high is at most the last row, so r + 1 stays inside times.
        if (times[static_cast<std::size_t>(r + 1)] - times[static_cast<std::size_t>(r)] >
            max_gap) {
            return true;
        }
    }
    return false;
}

} // namespace

TEST(WindowStride, KeepsTheNewestWindowAndEveryKthBeforeIt) {
    struct Case {
        std::int64_t rows, length, horizon, stride;
        std::vector<std::int64_t> expected;
    };
    const std::vector<Case> cases = {
        // 8 windows (starts 0..7): counted back from 7.
        {10, 3, 0, 3, {1, 4, 7}},
        {10, 3, 0, 1, {0, 1, 2, 3, 4, 5, 6, 7}},
        {10, 3, 0, 7, {0, 7}},
        {10, 3, 0, 8, {7}},
        {10, 3, 0, 1000, {7}},
        // The horizon's rows stay free: 6 windows, starts 0..5.
        {10, 3, 2, 4, {1, 5}},
        {10, 3, 2, 2, {1, 3, 5}},
        // No window at all.
        {4, 3, 2, 2, {}},
    };
    for (const Case& c : cases) {
        const auto spec = make_spec(c.length, c.horizon, true, vt::TargetAlignment::AfterWindow,
                                    c.stride);
        SCOPED_TRACE(testing::Message() << "rows " << c.rows << " stride " << c.stride);
        // Starts come out ascending, with the newest window last.
        EXPECT_EQ(walk_starts(spec, c.rows), c.expected);
        // The count agrees with the visited starts, including 0 when no window fits.
        EXPECT_EQ(vt::walk_window_count(spec, c.rows),
                  static_cast<std::int64_t>(c.expected.size()));
    }
}

TEST(WindowStride, AgreesWithThePlainWalkAndEndsAtItsLastWindow) {
    // An exhaustive sweep: 40 row counts, 3 lengths, 3 horizons and 6 strides, each against the
    // reference.
    for (std::int64_t rows = 1; rows <= 40; ++rows) {
        for (std::int64_t length : {1, 2, 5}) {
            for (std::int64_t horizon : {0, 1, 3}) {
                const std::vector<std::int64_t> all = every_start(rows, length, horizon);
                for (std::int64_t stride : {1, 2, 3, 5, 11, 64}) {
                    const auto spec = make_spec(length, horizon, false,
                                                vt::TargetAlignment::AfterWindow, stride);
                    const std::vector<std::int64_t> got = walk_starts(spec, rows);
                    ASSERT_EQ(got, counted_back(all, stride))
                        << rows << " " << length << " " << horizon << " " << stride;
                    if (!all.empty()) {
                        // The newest window is kept whatever the stride, even when the stride
                        // exceeds the window count.
                        EXPECT_EQ(got.back(), all.back());
                    }
                }
            }
        }
    }
}

TEST(WindowStride, WalkStopsWhenTheVisitDeclines) {
    const auto spec = make_spec(2, 0, false, vt::TargetAlignment::AfterWindow, 2);
    int visits = 0;
    // Stride 2 over 20 rows: the visitor returns false on its third call, the walk stops there,
    // and visit_window_walk itself returns false.
    EXPECT_FALSE(vt::visit_window_walk(spec, 20, [&](std::int64_t, std::int64_t) {
        return ++visits < 3;
    }));
    EXPECT_EQ(visits, 3);
}

TEST(GapFreeWalk, HandCase) {
    // Rows 0..9 one apart, then a jump of 10 between rows 4 and 5.
    const std::vector<std::int64_t> times = {0, 1, 2, 3, 4, 14, 15, 16, 17, 18};
    struct Case {
        bool has_target;
        vt::TargetAlignment alignment;
        std::int64_t stride;
        std::vector<std::int64_t> expected;
        std::int64_t dropped;
    };
    // Length 3, horizon 2. After-window windows look at rows [s, s + 4]; starts 0..5; only
    // 0 (rows 0-4) and 5 (rows 5-9) avoid the jump after row 4. Window-start targets stay
    // inside [s, s + 2]: starts 0, 1, 2, 5 (3 and 4 span the jump). Without a target the
    // windows look at [s, s + 2] as well.
    const std::vector<Case> cases = {
        {true, vt::TargetAlignment::AfterWindow, 1, {0, 5}, 4},
        {true, vt::TargetAlignment::WindowStart, 1, {0, 1, 2, 5}, 2},
        {false, vt::TargetAlignment::AfterWindow, 1, {0, 1, 2, 5}, 2},
        // The stride counts among the gap-free windows, back from the newest of them.
        {true, vt::TargetAlignment::WindowStart, 2, {1, 5}, 2},
        {true, vt::TargetAlignment::WindowStart, 3, {0, 5}, 2},
        {true, vt::TargetAlignment::AfterWindow, 2, {5}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.has_target << " "
                                        << vt::target_alignment_to_string(c.alignment) << " "
                                        << c.stride);
        const auto spec = make_spec(3, 2, c.has_target, c.alignment, c.stride);
        // With max_gap 9, the jump of 10 between rows 4 and 5 is a gap.
        const vt::GapFreeWalk walk = vt::gap_free_walk(spec, times, 9);
        EXPECT_EQ(walk.start_rows, c.expected);
        EXPECT_EQ(walk.dropped_for_gaps, c.dropped);
    }
    // A gap exactly max_gap long is no gap.
    const auto spec = make_spec(3, 2, true, vt::TargetAlignment::AfterWindow, 1);
    EXPECT_EQ(vt::gap_free_walk(spec, times, 10).dropped_for_gaps, 0);
}

TEST(GapFreeWalk, AgreesWithThePlainGapTest) {
    // A fixed seed, so a failing trial number reproduces the same data.
    std::mt19937_64 random(7);
    for (int trial = 0; trial < 300; ++trial) {
        const std::int64_t rows = 1 + static_cast<std::int64_t>(random() % 60);
        std::vector<std::int64_t> times(static_cast<std::size_t>(rows));
        std::int64_t now = -1'000;
        for (std::int64_t& t : times) {
            // Mostly steps of 1 or 2, sometimes a jump, sometimes a repeat.
            const auto roll = random() % 10;
            // A roll of 0 repeats the time, 1 to 7 add 1 or 2 by parity, and 8 or 9 jump by 5.
            now += roll == 0 ? 0 : roll < 8 ? 1 + static_cast<std::int64_t>(roll % 2) : 5;
            t = now;
        }
        const std::int64_t length = 1 + static_cast<std::int64_t>(random() % 5);
        const std::int64_t horizon = 1 + static_cast<std::int64_t>(random() % 4);
        const std::int64_t stride = 1 + static_cast<std::int64_t>(random() % 4);
        const std::int64_t max_gap = 1 + static_cast<std::int64_t>(random() % 4);
        for (const bool has_target : {false, true}) {
            for (const auto alignment :
                 {vt::TargetAlignment::AfterWindow, vt::TargetAlignment::WindowStart}) {
                const auto spec = make_spec(length, horizon, has_target, alignment, stride);
                std::vector<std::int64_t> gap_free;
                std::int64_t dropped = 0;
                // The reference: test each plain step-1 start for a gap, count the dropped ones
                // and keep the rest.
                for (const std::int64_t start : every_start(rows, length, horizon)) {
                    // Gap dropping comes before the stride, so the stride counts only gap-free
                    // starts.
                    if (spans_gap(spec, times, start, max_gap)) {
                        ++dropped;
                    } else {
                        gap_free.push_back(start);
                    }
                }
                const vt::GapFreeWalk walk = vt::gap_free_walk(spec, times, max_gap);
                ASSERT_EQ(walk.start_rows, counted_back(gap_free, stride)) << "trial " << trial;
                ASSERT_EQ(walk.dropped_for_gaps, dropped) << "trial " << trial;
            }
        }
    }
}

TEST(GapFreeWalk, ExtremeTimesAndNoRows) {
    const auto spec = make_spec(2, 1, true, vt::TargetAlignment::AfterWindow, 1);
    constexpr std::int64_t lo = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t hi = std::numeric_limits<std::int64_t>::max();
    // The difference of the first two rows does not fit an int64; it is still a gap.
    const vt::GapFreeWalk walk = vt::gap_free_walk(spec, std::vector<std::int64_t>{lo, hi, hi, hi},
                                                   hi - 1);
    EXPECT_EQ(walk.start_rows, (std::vector<std::int64_t>{1}));
    EXPECT_EQ(walk.dropped_for_gaps, 1);
    // No times at all give no starts.
    EXPECT_TRUE(vt::gap_free_walk(spec, std::vector<std::int64_t>{}, 5).start_rows.empty());
}

TEST(WindowStartsFile, SameBytesAsTheWalkItPicks) {
    // Both files land in one directory under the test tree and are overwritten for each alignment.
    const std::string dir = std::string(VANTREL_TEST_TMP) + "/window_stride";
    for (const auto alignment : {vt::TargetAlignment::AfterWindow, vt::TargetAlignment::WindowStart}) {
        const auto spec = make_spec(4, 2, true, alignment, 3);
        // Times one apart with max_gap 1 have no gap anywhere, so the gap-free walk equals the
        // plain walk.
        std::vector<std::int64_t> times(50);
        for (std::size_t i = 0; i < times.size(); ++i) {
            times[i] = static_cast<std::int64_t>(i);
        }
        std::uint64_t walk_sum = 0;
        std::uint64_t starts_sum = 0;
        std::string error;
        ASSERT_TRUE(vt::write_window_walk_manifest(dir + "/walk.parquet", spec, 50, &error,
                                                   nullptr, &walk_sum))
            << error;
        const vt::GapFreeWalk walk = vt::gap_free_walk(spec, times, 1);
        ASSERT_TRUE(vt::write_window_starts_manifest(dir + "/starts.parquet", spec,
                                                     walk.start_rows, &error, nullptr,
                                                     &starts_sum))
            << error;
        // The sums filled by the two writers must agree, which ties the starts writer to the walk
        // writer for the same windows.
        EXPECT_EQ(walk_sum, starts_sum);
        std::vector<vt::WindowRow> rows;
        ASSERT_TRUE(vt::read_windows_manifest_parquet(dir + "/starts.parquet", &rows, &error));
        ASSERT_EQ(rows.size(), walk.start_rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].start_row, walk.start_rows[i]);
            // Length 4 gives end_row = start + 3, and horizon 2 gives target_end = target_start +
            // 2.
            EXPECT_EQ(rows[i].end_row, walk.start_rows[i] + 3);
            EXPECT_EQ(*rows[i].target_start, vt::target_window_start(spec, rows[i].start_row,
                                                                     rows[i].end_row));
            EXPECT_EQ(*rows[i].target_end, *rows[i].target_start + 2);
        }
    }
}

TEST(Duration, ParsesTheGrammar) {
    struct Case {
        const char* text;
        std::int64_t ns;
    };
    const std::vector<Case> accepted = {
        {"1ns", 1},
        {"250us", 250'000},
        {"500ms", 500'000'000},
        {"30s", 30'000'000'000},
        {"90min", 5'400'000'000'000},
        {"1h", 3'600'000'000'000},
        {"1.5h", 5'400'000'000'000},
        {"4D", 345'600'000'000'000},
        {"2W", 1'209'600'000'000'000},
        {".5s", 500'000'000},
        {"2.s", 2'000'000'000},
        {"0.001us", 1},
        {"1.000ns", 1},
        {"007s", 7'000'000'000},
        {"9223372036854775807ns", std::numeric_limits<std::int64_t>::max()},
        {"15250W", 15250LL * 604'800'000'000'000},
    };
    // Accepted forms are leading digits with an optional fraction, with a digit on at least one
    // side of the dot, then a case-sensitive unit. 15250W is the largest whole week count that
    // fits an int64, since 15251W is refused.
    for (const Case& c : accepted) {
        const vt::Result<std::int64_t> got = vt::parse_duration(c.text);
        ASSERT_TRUE(got.is_ok()) << c.text << ": " << got.status.message;
        EXPECT_EQ(*got.value, c.ns) << c.text;
        // Its text reads back to the same duration.
        const std::string text = vt::format_duration(c.ns);
        EXPECT_EQ(*vt::parse_duration(text).value, c.ns) << text;
    }
    struct Refused {
        const char* text;
        const char* why;
    };
    const std::vector<Refused> refused = {
        {"", "no number"},
        {"D", "no number"},
        {".h", "no number"},
        {"4", "no unit"},
        {"4d", "unknown unit"},
        {"4 D", "unknown unit"},
        {" 4D", "no number"},
        {"4m", "unknown unit"},
        {"4Ds", "unknown unit"},
        {"-4D", "no number"},
        {"+4D", "no number"},
        {"1e3s", "unknown unit"},
        {"0s", "not positive"},
        {"0.0h", "not positive"},
        {"1.5ns", "not a whole number of nanoseconds"},
        {"0.0001us", "not a whole number of nanoseconds"},
        {"9223372036854775808ns", "longer than an int64"},
        {"15251W", "longer than an int64"},
        {"99999999999999999999999999999999999999999D", "longer than an int64"},
    };
    // Each refusal names its reason and quotes the text. A leading space, a sign, an exponent, a
    // lower-case d and a bare m are all outside the grammar.
    for (const Refused& c : refused) {
        const vt::Result<std::int64_t> got = vt::parse_duration(c.text);
        ASSERT_FALSE(got.is_ok()) << c.text;
        EXPECT_EQ(got.status.code, vt::ErrorCode::InvalidArgument);
        EXPECT_NE(got.status.message.find(c.why), std::string::npos) << got.status.message;
        EXPECT_NE(got.status.message.find(std::string("'") + c.text + "'"), std::string::npos);
    }
}

TEST(Duration, FormatsInTheLargestWholeUnit) {
    EXPECT_EQ(vt::format_duration(4 * 86'400'000'000'000), "4D");
    EXPECT_EQ(vt::format_duration(5'400'000'000'000), "90min");
    // 1.5 s is not a whole number of seconds, so milliseconds are used.
    EXPECT_EQ(vt::format_duration(1'500'000'000), "1500ms");
    EXPECT_EQ(vt::format_duration(14 * 86'400'000'000'000), "2W");
    EXPECT_EQ(vt::format_duration(7), "7ns");
    // Zero and negative values still format, though parse_duration refuses both.
    EXPECT_EQ(vt::format_duration(0), "0ns");
    EXPECT_EQ(vt::format_duration(-60'000'000'000), "-1min");
}

TEST(Config, RefusesAStrideBelowOneAndAGapThatIsNotPositive) {
    vt::DatasetConfig config;
    config.input_dir = VANTREL_TEST_TMP;
    config.feature_columns = {"a"};
    config.seq_length = 2;
    config.future_horizon = 1;
    // Stride and max_gap at their defaults pass the check.
    EXPECT_TRUE(vt::check_config(config).ok());
    for (const std::int64_t stride : {0, -3}) {
        config.window_stride = stride;
        const vt::Status status = vt::check_config(config);
        EXPECT_EQ(status.code, vt::ErrorCode::InvalidArgument);
        EXPECT_NE(status.message.find("window_stride must be at least 1"), std::string::npos);
    }
    config.window_stride = 5;
    for (const std::int64_t gap : {0, -1}) {
        config.max_gap = gap;
        const vt::Status status = vt::check_config(config);
        EXPECT_EQ(status.code, vt::ErrorCode::InvalidArgument);
        EXPECT_NE(status.message.find("max_gap must be a positive duration"), std::string::npos);
    }
    config.max_gap = 1;
    // max_gap 1, the smallest positive duration, passes along with stride 5.
    EXPECT_TRUE(vt::check_config(config).ok());
}

namespace {

// A manifest entry for length 3 with horizon 2 after the window and target column y. Only the
// stride and max_gap vary.
vt::ManifestContent manifest_with(std::int64_t stride, std::optional<std::int64_t> max_gap) {
    vt::ManifestContent manifest;
    manifest.seq_length = 3;
    manifest.future_horizon = 2;
    manifest.target_column = "y";
    manifest.target_alignment = vt::TargetAlignment::AfterWindow;
    manifest.window_stride = stride;
    manifest.max_gap = max_gap;
    return manifest;
}

// Rows for the given starts as set_window_rows fills them for a stride-1 spec, with end = start +
// 2 and targets after the window.
std::vector<vt::WindowRow> rows_at(const std::vector<std::int64_t>& starts) {
    const auto spec = make_spec(3, 2, true, vt::TargetAlignment::AfterWindow, 1);
    std::vector<vt::WindowRow> rows(starts.size());
    for (std::size_t i = 0; i < starts.size(); ++i) {
        vt::set_window_rows(spec, starts[i], starts[i] + 2, rows[i]);
    }
    return rows;
}

} // namespace

TEST(WindowFileCheck, FollowsTheRecordedStrideAndGaps) {
    // 12 rows, length 3, horizon 2: 8 windows, starts 0..7.
    vt::TickerStats stats;
    stats.ticker = "T";
    stats.input_rows = 12;
    struct Case {
        const char* name;
        std::int64_t stride;
        std::optional<std::int64_t> max_gap;
        std::optional<std::uint64_t> dropped;
        std::vector<std::int64_t> starts;
        const char* problem; // null: sound
    };
    // With max_gap and 3 dropped, 5 windows remain and stride 2 keeps 3. {1, 4, 7} passes, {2, 6,
    // 7} fails at the record after row 6, and four records fail the count.
    const std::vector<Case> cases = {
        {"every window", 1, std::nullopt, std::nullopt, {0, 1, 2, 3, 4, 5, 6, 7}, nullptr},
        {"stride 3 from the newest", 3, std::nullopt, std::nullopt, {1, 4, 7}, nullptr},
        {"stride 3 from the oldest", 3, std::nullopt, std::nullopt, {0, 3, 6},
         "record 0 starts at row 0, the window walk puts it at row 1"},
        {"unstrided file under a stride", 2, std::nullopt, std::nullopt,
         {0, 1, 2, 3, 4, 5, 6, 7}, "the window walk puts it at row 1"},
        {"gaps: 3 dropped, stride 2 of 5", 2, 10, 3, {2, 6, 7}, "after a record at row 6"},
        {"gaps: counts agree", 2, 10, 3, {1, 4, 7}, nullptr},
        {"gaps: too many records", 2, 10, 3, {1, 3, 5, 7},
         "without 3 windows dropped for gaps, every 2 kept, has 3"},
        {"gaps: out of order", 1, 10, 6, {5, 4}, "after a record at row 5"},
        // Past the walk the targets leave the rows first.
        {"gaps: past the walk", 1, 10, 7, {8}, "manifest says input_rows 12"},
        {"gaps: more dropped than windows", 1, 10, 9, {}, "has none"},
        {"gaps without the dropped count", 1, 10, std::nullopt, {0},
         "not the windows the ticker dropped for gaps"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const vt::ManifestContent manifest = manifest_with(c.stride, c.max_gap);
        vt::TickerStats ticker = stats;
        // windows_created follows the record count, so only the starts and the gap fields are
        // under test.
        ticker.windows_created = c.starts.size();
        ticker.windows_dropped_for_gaps = c.dropped;
        const vt::Status status =
            vt::detail::window_file_problem(manifest, ticker, rows_at(c.starts), 0);
        if (c.problem == nullptr) {
            EXPECT_TRUE(status.ok()) << status.message;
        } else {
            EXPECT_FALSE(status.ok());
            EXPECT_NE(status.message.find(c.problem), std::string::npos) << status.message;
        }
    }
}

// The fast form of the check takes a window file only when it holds exactly the walk of its
// manifest entry, which the record by record check passes; everything else, sound or not, goes
// to the record by record check.
TEST(WindowFileCheck, TheWalkItselfSkipsTheRecordByRecordCheck) {
    struct Case {
        const char* name;
        std::int64_t stride;
        std::optional<std::int64_t> max_gap;
        std::vector<std::int64_t> starts;
        std::uint64_t windows_created;
        bool walk;
    };
    // 12 rows, length 3, horizon 2 after each window: 8 windows, starts 0..7.
    const std::vector<Case> cases = {
        {"every window", 1, std::nullopt, {0, 1, 2, 3, 4, 5, 6, 7}, 8, true},
        {"stride 3 from the newest", 3, std::nullopt, {1, 4, 7}, 3, true},
        {"stride 3 from the oldest", 3, std::nullopt, {0, 3, 6}, 3, false},
        {"a record fewer", 1, std::nullopt, {0, 1, 2, 3, 4, 5, 6}, 7, false},
        {"the manifest counts another number", 1, std::nullopt, {0, 1, 2, 3, 4, 5, 6, 7}, 9,
         false},
        {"two records swapped", 1, std::nullopt, {0, 1, 3, 2, 4, 5, 6, 7}, 8, false},
        {"a sound file of a gap dataset", 2, 10, {1, 4, 7}, 3, false},
    };
    vantrel_test::TempDir tmp;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vt::ManifestContent manifest = manifest_with(c.stride, c.max_gap);
        manifest.output_dir = tmp.path();
        vt::TickerStats stats;
        stats.ticker = "T";
        stats.input_rows = 12;
        stats.windows_created = c.windows_created;
        // Gap datasets carry a dropped count of 3, and the rest carry none.
        stats.windows_dropped_for_gaps = c.max_gap ? std::optional<std::uint64_t>(3) : std::nullopt;
        const std::vector<vt::WindowRow> rows = rows_at(c.starts);
        ASSERT_TRUE(vt::write_windows_manifest_parquet(
            vt::window_file_path(tmp.path(), "T").native(), rows));
        std::vector<vt::WindowRow> read;
        std::uint64_t checksum = 0;
        // The checksum from this read is recorded in the stats, as if the manifest had been
        // written with it.
        ASSERT_TRUE(vt::detail::read_window_file(manifest, stats, read, checksum).ok());
        stats.window_checksum = checksum;
        vt::WindowSequence walk;
        vt::Status inconsistency = vt::Status::failure(vt::ErrorCode::IO, "unset");
        // True only for the exact walk of the entry. A sound gap dataset still goes to the record
        // by record check.
        ASSERT_EQ(vt::detail::read_walk_window_file(manifest, stats, walk, inconsistency), c.walk);
        if (!c.walk) {
            continue;
        }
        // Sound for the record by record check as well, and the same windows.
        EXPECT_TRUE(vt::detail::window_file_problem(manifest, stats, read, checksum).ok());
        EXPECT_TRUE(inconsistency.ok()) << inconsistency.message;
        ASSERT_EQ(walk.count, read.size());
        for (std::size_t i = 0; i < read.size(); ++i) {
            // Record i starts at first + i * stride. Its targets begin target_offset rows in and
            // end future_horizon rows after that.
            const std::int64_t start = walk.first + static_cast<std::int64_t>(i) * walk.stride;
            EXPECT_EQ(start, read[i].start_row);
            EXPECT_EQ(start + walk.window_length - 1, read[i].end_row);
            EXPECT_EQ(start + walk.target_offset, read[i].target_start);
            EXPECT_EQ(start + walk.target_offset + walk.future_horizon, read[i].target_end);
        }
        // A checksum the manifest did not record fails with the record by record check's words.
        stats.window_checksum = checksum ^ 1;
        // The file still reads as the walk, but the inconsistency now carries the checksum
        // failure.
        ASSERT_TRUE(vt::detail::read_walk_window_file(manifest, stats, walk, inconsistency));
        EXPECT_EQ(inconsistency.message,
                  vt::detail::window_file_problem(manifest, stats, read, checksum).message);
        EXPECT_NE(inconsistency.message.find("checksum"), std::string::npos);
    }
}

TEST(ManifestWindows, CutWithTheRecordedStrideAndRefuseAGapDataset) {
    vt::ManifestContent content = manifest_with(3, std::nullopt);
    vt::TickerStats stats;
    stats.ticker = "T";
    stats.input_rows = 12;
    content.ticker_stats = {stats};
    content.build_ticker_index();
    vt::WindowSpec spec;
    spec.tickers = {"T"};
    spec.window_length = 3;
    spec.step = 1;
    spec.future_horizon = 2;
    spec.has_target = true;
    spec.target_alignment = vt::TargetAlignment::AfterWindow;
    std::string error;
    // The spec sets no stride. The manifest's recorded stride 3 picks starts 1, 4 and 7, counted
    // back from the newest start, 7.
    const std::vector<vt::WindowRow> rows = vt::make_windows(spec, &error, content);
    EXPECT_EQ(error, "");
    std::vector<std::int64_t> starts;
    for (const vt::WindowRow& row : rows) {
        starts.push_back(row.start_row);
    }
    EXPECT_EQ(starts, (std::vector<std::int64_t>{1, 4, 7}));
    std::vector<std::int64_t> streamed;
    // The streaming form yields the same starts in the same order.
    EXPECT_TRUE(vt::make_windows_streaming(
        spec,
        [&](const vt::WindowRow& row) {
            streamed.push_back(row.start_row);
            return true;
        },
        &error, content));
    EXPECT_EQ(streamed, starts);

    // Both forms refuse a manifest with a max_gap: the batch form returns no rows, and the
    // streaming form returns false.
    content.max_gap = 10;
    EXPECT_TRUE(vt::make_windows(spec, &error, content).empty());
    EXPECT_NE(error.find("built with a max_gap"), std::string::npos) << error;
    EXPECT_FALSE(vt::make_windows_streaming(
        spec, [](const vt::WindowRow&) { return true; }, &error, content));
    EXPECT_NE(error.find("built with a max_gap"), std::string::npos) << error;
}

// The kept windows of filtered_walk against a window-by-window test of the rows each reads:
// inputs for `input`, target rows for `target` (with targets) and `future` (with targets after
// the window), combined with a max_gap, the stride counted among the windows kept.
TEST(FilteredWalk, AgreesWithThePlainMissingTest) {
    std::mt19937_64 random(11);
    for (int trial = 0; trial < 300; ++trial) {
        const std::int64_t rows = 1 + static_cast<std::int64_t>(random() % 60);
        std::vector<std::int64_t> times(static_cast<std::size_t>(rows));
        std::int64_t now = 0;
        for (std::int64_t& t : times) {
            // Times mostly step by 1, with about one step in eight jumping by 5.
            now += random() % 8 == 0 ? 5 : 1;
            t = now;
        }
        vt::MissingRows missing;
        for (std::vector<char>* flags : {&missing.input, &missing.target, &missing.future}) {
            if (random() % 4 == 0) continue; // no missing value of this part at all
            flags->assign(static_cast<std::size_t>(rows), 0);
            for (char& flag : *flags) flag = random() % 12 == 0 ? 1 : 0;
        }
        // Whether any flagged row falls in [first, first + count), clipped to the table. An empty
        // flag vector means nothing is missing.
        const auto flagged = [&](const std::vector<char>& flags, std::int64_t first,
                                 std::int64_t count) {
            for (std::int64_t r = std::max<std::int64_t>(first, 0);
                 r < std::min(first + count, rows) && !flags.empty(); ++r) {
                if (flags[static_cast<std::size_t>(r)] != 0) return true;
            }
            return false;
        };
        const std::int64_t length = 1 + static_cast<std::int64_t>(random() % 5);
        const std::int64_t horizon = 1 + static_cast<std::int64_t>(random() % 4);
        const std::int64_t stride = 1 + static_cast<std::int64_t>(random() % 4);
        const bool with_gap = random() % 2 == 0;
        for (const bool has_target : {false, true}) {
            for (const auto alignment :
                 {vt::TargetAlignment::AfterWindow, vt::TargetAlignment::WindowStart}) {
                const auto spec = make_spec(length, horizon, has_target, alignment, stride);
                std::vector<std::int64_t> kept;
                std::int64_t for_gaps = 0;
                std::int64_t for_missing = 0;
                for (const std::int64_t start : every_start(rows, length, horizon)) {
                    const std::int64_t target =
                        alignment == vt::TargetAlignment::AfterWindow ? start + length : start;
                    // Gaps are tested first, with max_gap 2, so a window that both spans a gap and
                    // has a missing value counts only as dropped for gaps.
                    if (with_gap && spans_gap(spec, times, start, 2)) {
                        ++for_gaps;
                    } else if (flagged(missing.input, start, length) ||
                               (has_target && flagged(missing.target, target, horizon)) ||
                               flagged(missing.future, target, horizon)) {
                        ++for_missing;
                    } else {
                        kept.push_back(start);
                    }
                }
                // Passes max_gap 2 or none, as the reference did, and the same missing flags.
                const vt::FilteredWalk walk = vt::filtered_walk(
                    spec, times, with_gap ? std::optional<std::int64_t>(2) : std::nullopt,
                    &missing);
                // The stride thins only the windows that survive both tests, counted back from the
                // newest of them.
                ASSERT_EQ(walk.start_rows, counted_back(kept, stride)) << "trial " << trial;
                ASSERT_EQ(walk.dropped_for_gaps, for_gaps) << "trial " << trial;
                ASSERT_EQ(walk.dropped_for_missing, for_missing) << "trial " << trial;
            }
        }
    }
}
