/*
 * Tests the window generators that read per-ticker row counts from a ManifestContent: the
 * single-ticker streaming walk, the multi-ticker streaming walk, the in-memory make_windows and
 * the call that streams windows into a Parquet manifest. The helpers in the anonymous namespace
 * build a content object with its ticker index already built, build window specs and build sinks
 * that record what they receive. The tests pin down the order of the checks, the exact error
 * messages and when the error output is written, cleared or left alone. They also cover how a sink
 * returning false stops a walk, how window ends behave near the top of the int64 range, and how a
 * second write appends to an existing file.
 */
#include "vantrel/manifest.hpp"
#include "vantrel/manifest_windows.hpp"
#include "vantrel/window_manifest.hpp"
#include "vantrel/windows.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "test_support.hpp"

using vantrel::build_and_write_manifest_parquet;
using vantrel::make_windows;
using vantrel::make_windows_for_ticker;
using vantrel::make_windows_for_ticker_streaming;
using vantrel::make_windows_streaming;
using vantrel::ManifestContent;
using vantrel::SingleTickerWindowSpec;
using vantrel::TargetAlignment;
using vantrel::TickerStats;
using vantrel::WindowRow;
using vantrel::WindowSink;
using vantrel::WindowSpec;

namespace {

// Used as a row count and as window lengths so window ends land on the last representable row
// indices.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

using Bounds = std::vector<std::pair<std::int64_t, std::int64_t>>;

// A manifest whose ticker index holds each (ticker, input_rows) pair in the given order.
ManifestContent content_with(const std::vector<std::pair<std::string, std::uint64_t>>& tickers) {
    // Duplicate tickers are pushed as given; which entry a lookup finds is decided by
    // build_ticker_index, not here.
    ManifestContent content;
    for (const auto& [ticker, rows] : tickers) {
        TickerStats stats;
        stats.ticker = ticker;
        stats.input_rows = rows;
        content.ticker_stats.push_back(stats);
    }
    // Lookups go only through the index, so it must be rebuilt after ticker_stats is filled, as
    // the TickerIsFoundOnlyThroughTheBuiltIndex test shows.
    content.build_ticker_index();
    return content;
}

SingleTickerWindowSpec single(const std::string& ticker, std::int64_t length, std::int64_t step,
                              std::int64_t horizon, bool has_target = false) {
    SingleTickerWindowSpec spec;
    spec.ticker = ticker;
    spec.window_length = length;
    spec.step = step;
    spec.future_horizon = horizon;
    spec.has_target = has_target;
    return spec;
}

WindowSpec multi(std::vector<std::string> tickers, std::int64_t length, std::int64_t step,
                 std::int64_t horizon, bool has_target = false) {
    WindowSpec spec;
    spec.tickers = std::move(tickers);
    spec.window_length = length;
    spec.step = step;
    spec.future_horizon = horizon;
    spec.has_target = has_target;
    return spec;
}

// A sink that copies every row it receives into `out`.
WindowSink collect_into(std::vector<WindowRow>& out) {
    // Returning true tells the walk to go on, so this sink sees every window.
    return [&out](const WindowRow& row) {
        out.push_back(row);
        return true;
    };
}

// Flattens rows to (ticker, (start, end)) so a whole sequence can be compared with a single
// EXPECT_EQ.
std::vector<std::pair<std::string, std::pair<std::int64_t, std::int64_t>>>
tickers_and_bounds(const std::vector<WindowRow>& rows) {
    std::vector<std::pair<std::string, std::pair<std::int64_t, std::int64_t>>> out;
    for (const WindowRow& row : rows) {
        out.push_back({row.ticker, {row.start_row, row.end_row}});
    }
    return out;
}

void expect_same_rows(const std::vector<WindowRow>& actual,
                      const std::vector<WindowRow>& expected) {
    // ASSERT ends the helper on a size mismatch, so the loop below never indexes past either
    // vector.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(actual[i].ticker, expected[i].ticker);
        EXPECT_EQ(actual[i].start_row, expected[i].start_row);
        EXPECT_EQ(actual[i].end_row, expected[i].end_row);
        // The targets are optional, so this comparison also catches a row that has a target where
        // the other has none.
        EXPECT_EQ(actual[i].target_start, expected[i].target_start);
        EXPECT_EQ(actual[i].target_end, expected[i].target_end);
    }
}

} // namespace

TEST(StreamingForTicker, ChecksRunInOrder) {
    struct Case {
        const char* name;
        std::string ticker;
        std::int64_t length, step;
        const char* message;
    };
    // 2^63 is one more than the largest int64, the smallest row count that cannot be held as a
    // signed row index.
    const std::uint64_t too_many = std::uint64_t{1} << 63;
    const ManifestContent content =
        content_with({{"A", 10}, {"EMPTY", 0}, {"HUGE", too_many}, {"A", 99}});
    // The cases fix the order of the checks: the ticker lookup comes first, then the length and
    // step check, then the empty-row check, then the range check. Each pair of cases with the same
    // ticker shows the earlier check winning.
    const std::vector<Case> cases = {
        {"absent ticker", "B", 3, 1, "No TickerStats found for ticker: B"},
        {"absent ticker before bad length", "B", 0, 0, "No TickerStats found for ticker: B"},
        {"lookup is exact", "a", 3, 1, "No TickerStats found for ticker: a"},
        {"zero length", "A", 0, 1,
         "Invalid window parameters: window_length and step must be positive."},
        {"negative step", "A", 3, -1,
         "Invalid window parameters: window_length and step must be positive."},
        {"bad length before no rows", "EMPTY", 0, 1,
         "Invalid window parameters: window_length and step must be positive."},
        {"no rows", "EMPTY", 3, 1, "Ticker has no input rows: EMPTY"},
        {"2^63 rows", "HUGE", 3, 1, "TickerStats input_rows exceeds supported range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int calls = 0;
        // Always returns true, so a nonzero count could only come from a window reaching the sink;
        // every case must fail before the first window.
        const WindowSink sink = [&calls](const WindowRow&) { return ++calls > 0; };
        const SingleTickerWindowSpec spec = single(c.ticker, c.length, c.step, 2);
        // Starting from "stale" proves each failure overwrites the message instead of appending to
        // it.
        std::string error = "stale";
        EXPECT_FALSE(make_windows_for_ticker_streaming(spec, sink, &error, content));
        EXPECT_EQ(error, c.message);
        // A null error output changes nothing but the message.
        EXPECT_FALSE(make_windows_for_ticker_streaming(spec, sink, nullptr, content));
        EXPECT_EQ(calls, 0);
    }
}

TEST(StreamingForTicker, TickerIsFoundOnlyThroughTheBuiltIndex) {
    ManifestContent content = content_with({{"A", 10}});
    // The stats entry stays in ticker_stats; only the index entry is gone, and that alone makes
    // the lookup fail.
    content.ticker_index.clear();
    std::string error;
    std::vector<WindowRow> rows;
    EXPECT_FALSE(make_windows_for_ticker_streaming(single("A", 3, 1, 0), collect_into(rows),
                                                   &error, content));
    EXPECT_EQ(error, "No TickerStats found for ticker: A");
    content.build_ticker_index();
    EXPECT_TRUE(make_windows_for_ticker_streaming(single("A", 3, 1, 0), collect_into(rows), &error,
                                                  content));
    EXPECT_EQ(error, "");
    // With 10 rows, length 3, step 1 and horizon 0 the windows end at rows 2 through 9, which
    // makes 8 of them.
    EXPECT_EQ(rows.size(), 8u);
}

TEST(StreamingForTicker, NoWindowsSucceedsWithoutCallingTheSink) {
    const ManifestContent content = content_with({{"A", 6}});
    std::vector<WindowRow> rows;
    std::string error = "stale";
    // 6 rows minus a horizon of 2 leave 4, one short of the window.
    EXPECT_TRUE(make_windows_for_ticker_streaming(single("A", 5, 1, 2), collect_into(rows), &error,
                                                  content));
    // A successful walk clears the error even when it produces no windows.
    EXPECT_EQ(error, "");
    EXPECT_TRUE(rows.empty());
}

TEST(StreamingForTicker, StreamsExactlyTheRowsOfTheInMemoryWalk) {
    // The fixed seed makes the 3000 random specs the same on every run, so a failure can be
    // replayed.
    std::mt19937 rng(8301);
    std::uniform_int_distribution<std::int64_t> rows_dist(1, 60), length(1, 20), step(1, 12),
        horizon(0, 15);
    std::bernoulli_distribution target(0.5), after_window(0.5);
    for (int i = 0; i < 3000; ++i) {
        const auto n = static_cast<std::uint64_t>(rows_dist(rng));
        SingleTickerWindowSpec spec =
            single("T", length(rng), step(rng), horizon(rng), target(rng));
        spec.target_alignment =
            after_window(rng) ? TargetAlignment::AfterWindow : TargetAlignment::WindowStart;
        // Prints the drawn parameters with any failure, since the loop index alone would not show
        // which spec broke.
        SCOPED_TRACE(testing::Message()
                     << "N=" << n << " L=" << spec.window_length << " S=" << spec.step
                     << " H=" << spec.future_horizon << " alignment="
                     << static_cast<int>(spec.target_alignment));
        const ManifestContent content = content_with({{"T", n}});
        std::vector<WindowRow> streamed;
        std::string error;
        ASSERT_TRUE(
            make_windows_for_ticker_streaming(spec, collect_into(streamed), &error, content));
        ASSERT_EQ(error, "");
        // The in-memory walk on the same stats entry is the reference; the streamed rows must
        // match it in order and in every field.
        expect_same_rows(streamed,
                         make_windows_for_ticker(spec, nullptr, &content.ticker_stats[0]));
    }
}

TEST(StreamingForTicker, EndsNearTheTopOfTheRangeDoNotOverflow) {
    struct Case {
        const char* name;
        std::int64_t length, step;
        Bounds expected;
    };
    const std::vector<Case> cases = {
        {"huge step after the only window", kMax - 1, kMax, {{0, kMax - 2}}},
        {"last two ends", kMax - 1, 1, {{0, kMax - 2}, {1, kMax - 1}}},
        {"step of half the range", 1, std::int64_t{1} << 62, {{0, 0}, {1LL << 62, 1LL << 62}}},
    };
    // kMax rows means the highest row index is kMax-1.
    const ManifestContent content = content_with({{"A", static_cast<std::uint64_t>(kMax)}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bounds bounds;
        const WindowSink sink = [&bounds](const WindowRow& row) {
            bounds.emplace_back(row.start_row, row.end_row);
            return true;
        };
        std::string error;
        EXPECT_TRUE(make_windows_for_ticker_streaming(single("A", c.length, c.step, 0), sink,
                                                      &error, content));
        EXPECT_EQ(error, "");
        EXPECT_EQ(bounds, c.expected);
    }
}

TEST(StreamingForTicker, SinkReturningFalseStopsTheWalkAndItsMessageIsReplaced) {
    const ManifestContent content = content_with({{"A", 100}});
    for (const bool with_error : {true, false}) {
        SCOPED_TRACE(with_error ? "with error" : "without error");
        std::string error = "stale";
        std::string* error_out = with_error ? &error : nullptr;
        std::vector<std::int64_t> ends;
        // Records each end before deciding, then refuses the third window. The error pointer is
        // captured by value so the sink writes through the same target the walk was given.
        const WindowSink sink = [&ends, error_out](const WindowRow& row) {
            ends.push_back(row.end_row);
            if (ends.size() < 3) {
                return true;
            }
            if (error_out) {
                *error_out = "the sink's own reason";
            }
            return false;
        };
        EXPECT_FALSE(
            make_windows_for_ticker_streaming(single("A", 4, 2, 1), sink, error_out, content));
        EXPECT_EQ(ends, (std::vector<std::int64_t>{3, 5, 7}));
        // With an error output the walk replaces the sink's own reason with its own message;
        // without one, nothing touches the string.
        EXPECT_EQ(error, with_error ? "Window streaming stopped by sink for ticker: A" : "stale");
    }
}

TEST(StreamingForTicker, EmptySinkRaisesOnTheFirstWindowOnly) {
    const ManifestContent content = content_with({{"A", 10}});
    // A default-constructed std::function holds no target.
    const WindowSink empty;
    std::string error;
    // Length 11 over 10 rows gives no windows, so the empty sink is never invoked and the call
    // succeeds.
    EXPECT_TRUE(make_windows_for_ticker_streaming(single("A", 11, 1, 0), empty, &error, content));
    // Length 3 yields a window, and invoking the empty sink throws instead of returning false.
    EXPECT_THROW(make_windows_for_ticker_streaming(single("A", 3, 1, 0), empty, &error, content),
                 std::bad_function_call);
}

TEST(StreamingForTickers, StreamsEveryTickerInListOrder) {
    // A with 4 rows gives two windows and B with 5 rows gives three, streamed in list order, not
    // stats order.
    const ManifestContent content = content_with({{"B", 5}, {"A", 4}, {"C", 1}});
    std::vector<WindowRow> rows;
    std::string error = "stale";
    // C has too few rows for a window: it contributes nothing and is no failure.
    EXPECT_TRUE(make_windows_streaming(multi({"A", "C", "B"}, 3, 1, 0, true), collect_into(rows),
                                       &error, content));
    EXPECT_EQ(error, "");
    const decltype(tickers_and_bounds(rows)) expected = {
        {"A", {0, 2}}, {"A", {1, 3}}, {"B", {0, 2}}, {"B", {1, 3}}, {"B", {2, 4}}};
    EXPECT_EQ(tickers_and_bounds(rows), expected);
    for (const WindowRow& row : rows) {
        // With the default alignment and horizon 0, each target starts and ends at the window's
        // first row.
        EXPECT_EQ(row.target_start, row.start_row);
        EXPECT_EQ(row.target_end, row.start_row);
    }
}

// The alignment of a multi-ticker spec reaches the walk of every ticker, in the in-memory,
// streaming and file forms alike.
TEST(StreamingForTickers, AlignmentReachesEveryTickerWalk) {
    struct Case {
        const char* name;
        TargetAlignment alignment;
        std::int64_t first_target; // of each ticker's first window, end_row 2
    };
    const Case cases[] = {
        {"after window", TargetAlignment::AfterWindow, 3},
        {"window start", TargetAlignment::WindowStart, 0},
    };
    // With horizon 2, B keeps 5 usable rows for windows ending at 2 and 4, and A keeps 7 for
    // windows ending at 2, 4 and 6, which gives five rows.
    const ManifestContent content = content_with({{"A", 9}, {"B", 7}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WindowSpec spec = multi({"B", "A"}, 3, 2, 2, true);
        spec.target_alignment = c.alignment;
        std::vector<WindowRow> expected;
        // The reference is the single-ticker walk run per ticker in the spec's order, with the
        // same alignment.
        for (const std::string ticker : {"B", "A"}) {
            SingleTickerWindowSpec one = single(ticker, 3, 2, 2, true);
            one.target_alignment = c.alignment;
            for (const WindowRow& row :
                 make_windows_for_ticker(one, nullptr, content.find_stats(ticker))) {
                expected.push_back(row);
            }
        }
        ASSERT_EQ(expected.size(), 5u);
        for (const WindowRow& row : expected) {
            // AfterWindow puts the target at start_row + 3, the row after a length-3 window;
            // WindowStart puts it at start_row. Either way it ends two rows later, matching the
            // horizon of 2.
            EXPECT_EQ(row.target_start, row.start_row + c.first_target);
            EXPECT_EQ(row.target_end, row.start_row + c.first_target + 2);
        }

        std::string error;
        expect_same_rows(make_windows(spec, &error, content), expected);
        EXPECT_EQ(error, "");
        std::vector<WindowRow> streamed;
        ASSERT_TRUE(make_windows_streaming(spec, collect_into(streamed), &error, content));
        expect_same_rows(streamed, expected);
        vantrel_test::TempDir dir;
        const std::string path = (dir / "ALL_windows.parquet").string();
        // The file form must write the same windows the in-memory and streaming forms produce.
        ASSERT_TRUE(build_and_write_manifest_parquet(spec, path, &error, content)) << error;
        std::vector<WindowRow> written;
        ASSERT_TRUE(vantrel::read_windows_manifest_parquet(path, &written, &error)) << error;
        ASSERT_EQ(written.size(), expected.size());
        for (std::size_t i = 0; i < written.size(); ++i) {
            EXPECT_EQ(written[i].start_row, expected[i].start_row);
            EXPECT_EQ(written[i].end_row, expected[i].end_row);
            EXPECT_EQ(written[i].target_start, expected[i].target_start);
            EXPECT_EQ(written[i].target_end, expected[i].target_end);
        }
    }
}

TEST(StreamingForTickers, EmptyTickerListSucceedsWithoutCallingTheSink) {
    const ManifestContent content = content_with({{"A", 10}});
    int calls = 0;
    const WindowSink sink = [&calls](const WindowRow&) { return ++calls > 0; };
    std::string error = "stale";
    // Zero length and step do not fail here, because no ticker is walked and so the parameters are
    // never checked.
    EXPECT_TRUE(make_windows_streaming(multi({}, 0, 0, 0), sink, &error, content));
    // Success clears the error even with nothing streamed.
    EXPECT_EQ(error, "");
    EXPECT_EQ(calls, 0);
}

TEST(StreamingForTickers, FailureStopsAfterTheEarlierTickersWereStreamed) {
    struct Case {
        const char* name;
        std::vector<std::string> tickers;
        std::function<bool(const WindowRow&)> accept;
        const char* message;
        std::size_t streamed;
    };
    // A has 4 rows, so with length 3 and step 1 it streams two windows before the failing ticker
    // is reached.
    const ManifestContent content = content_with({{"A", 4}, {"B", 5}, {"Z", 0}});
    const auto always = [](const WindowRow&) { return true; };
    const std::vector<Case> cases = {
        {"absent ticker", {"A", "Q", "B"}, always, "No TickerStats found for ticker: Q", 2},
        {"ticker without rows", {"A", "Z", "B"}, always, "Ticker has no input rows: Z", 2},
        {"sink refuses B's second row", {"A", "B"},
         [](const WindowRow& row) { return row.ticker != "B" || row.end_row < 3; },
         "Window streaming stopped by sink for ticker: B", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool with_error : {true, false}) {
            std::vector<WindowRow> rows;
            // Pushes before asking accept, so the refused row is counted in the expected totals.
            const WindowSink sink = [&rows, &c](const WindowRow& row) {
                rows.push_back(row);
                return c.accept(row);
            };
            std::string error;
            EXPECT_FALSE(make_windows_streaming(multi(c.tickers, 3, 1, 0), sink,
                                                with_error ? &error : nullptr, content));
            // With a null error output the local string is never written and stays empty.
            EXPECT_EQ(error, with_error ? c.message : "");
            EXPECT_EQ(rows.size(), c.streamed);
            // Earlier tickers were streamed before the failure, so rows already sent are not taken
            // back.
            EXPECT_EQ(rows.front().ticker, "A");
        }
    }
}

TEST(MakeWindows, ReturnsAllRowsGroupedInTickerOrder) {
    const ManifestContent content = content_with({{"A", 10}, {"B", 7}});
    std::string error = "stale";
    // Horizon 2 leaves A 8 usable rows (windows ending at 2, 4, 6) and B 5 (ending at 2, 4). B is
    // listed twice and walked twice, which gives seven rows.
    const auto rows = make_windows(multi({"B", "A", "B"}, 3, 2, 2), &error, content);
    EXPECT_EQ(error, "");
    const decltype(tickers_and_bounds(rows)) expected = {
        {"B", {0, 2}}, {"B", {2, 4}}, {"A", {0, 2}}, {"A", {2, 4}},
        {"A", {4, 6}}, {"B", {0, 2}}, {"B", {2, 4}}};
    EXPECT_EQ(tickers_and_bounds(rows), expected);
    EXPECT_EQ(make_windows(multi({"B", "A", "B"}, 3, 2, 2), nullptr, content).size(), 7u);
}

TEST(MakeWindows, AbsentTickerEndsTheCallEvenAfterEarlierRows) {
    const ManifestContent content = content_with({{"A", 10}});
    std::string error;
    // The rows A already produced are dropped: a missing ticker empties the result.
    EXPECT_TRUE(make_windows(multi({"A", "B"}, 3, 1, 0), &error, content).empty());
    EXPECT_EQ(error, "No TickerStats found for ticker: B");
    // Even without an error output a missing ticker still empties the result, unlike the checks in
    // TickerChecksEndTheCallOnlyWhenTheErrorIsGiven.
    EXPECT_TRUE(make_windows(multi({"A", "B"}, 3, 1, 0), nullptr, content).empty());
}

TEST(MakeWindows, CallThatEndsEarlyNeverSizesForLaterTickers) {
    // HUGE would need more memory than exists; the call ends at the ticker before it.
    const ManifestContent content = content_with({{"Z", 0}, {"HUGE", std::uint64_t{1} << 62}});
    std::string error;
    EXPECT_TRUE(make_windows(multi({"Q", "HUGE"}, 1, 1, 0), &error, content).empty());
    EXPECT_EQ(error, "No TickerStats found for ticker: Q");
    EXPECT_TRUE(make_windows(multi({"Q", "HUGE"}, 1, 1, 0), nullptr, content).empty());
    EXPECT_TRUE(make_windows(multi({"Z", "HUGE"}, 1, 1, 0), &error, content).empty());
    // The in-memory walk reports an empty ticker with its own message, not the streaming "Ticker
    // has no input rows" text.
    EXPECT_EQ(error, "Invalid or empty TickerStats");
}

TEST(MakeWindows, TickerChecksEndTheCallOnlyWhenTheErrorIsGiven) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::uint64_t>> stats;
        std::int64_t length;
        const char* message;
        std::size_t rows_without_error;
    };
    // With length 3 and step 1, A (5 rows) gives 3 windows and B (4 rows) gives 2, which is the
    // count of 5 when Z is skipped.
    const std::vector<Case> cases = {
        {"ticker without rows", {{"A", 5}, {"Z", 0}, {"B", 4}}, 3, "Invalid or empty TickerStats",
         5},
        {"bad length fails every ticker", {{"A", 5}, {"Z", 3}, {"B", 4}}, 0,
         "window_length_ns and step_ns must be positive", 0},
        {"2^63 rows", {{"A", 5}, {"Z", std::uint64_t{1} << 63}, {"B", 4}}, 3,
         "TickerStats input_rows exceeds supported range", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ManifestContent content = content_with(c.stats);
        const WindowSpec spec = multi({"A", "Z", "B"}, c.length, 1, 0);
        std::string error;
        EXPECT_TRUE(make_windows(spec, &error, content).empty());
        EXPECT_EQ(error, c.message);
        // Without an error output the failing ticker is skipped and the others still count.
        const auto rows = make_windows(spec, nullptr, content);
        EXPECT_EQ(rows.size(), c.rows_without_error);
        for (const WindowRow& row : rows) {
            EXPECT_NE(row.ticker, "Z");
        }
    }
}

TEST(MakeWindows, EmptyTickerListKeepsAnEarlierMessage) {
    const ManifestContent content = content_with({{"A", 10}});
    std::string error = "earlier message";
    // Unlike make_windows_streaming, an empty list leaves the caller's message untouched.
    EXPECT_TRUE(make_windows(multi({}, 3, 1, 0), &error, content).empty());
    EXPECT_EQ(error, "earlier message");
}

TEST(BuildAndWriteManifest, CreatesTheFileWithEveryRowInTickerOrder) {
    vantrel_test::TempDir dir;
    // The nested directory does not exist yet, so a successful write must create it.
    const std::string path = (dir / "nested" / "ALL_windows.parquet").string();
    const ManifestContent content = content_with({{"B", 4}, {"A", 5}});
    std::string error = "stale";
    // With length 3, step 1 and horizon 0: A (5 rows) gives 3 windows, B (4 rows) gives 2.
    ASSERT_TRUE(build_and_write_manifest_parquet(multi({"A", "B"}, 3, 1, 0, true), path, &error,
                                                 content));
    EXPECT_EQ(error, "");
    // No temporary file is left beside the target after a successful write.
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    std::vector<WindowRow> rows;
    ASSERT_TRUE(vantrel::read_windows_manifest_parquet(path, &rows, &error)) << error;
    const Bounds expected = {{0, 2}, {1, 3}, {2, 4}, {0, 2}, {1, 3}};
    Bounds bounds;
    for (const WindowRow& row : rows) {
        bounds.emplace_back(row.start_row, row.end_row);
        EXPECT_EQ(row.target_start, row.start_row);
        EXPECT_EQ(row.target_end, row.start_row);
    }
    EXPECT_EQ(bounds, expected);

    // A second run extends the same file.
    ASSERT_TRUE(build_and_write_manifest_parquet(multi({"B"}, 4, 1, 0), path, nullptr, content));
    ASSERT_TRUE(vantrel::read_windows_manifest_parquet(path, &rows, &error)) << error;
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[5].start_row, 0);
    EXPECT_EQ(rows[5].end_row, 3);
    EXPECT_FALSE(rows[5].target_start.has_value());
}

TEST(BuildAndWriteManifest, FailuresKeepTheRowsWrittenBefore) {
    vantrel_test::TempDir dir;
    const ManifestContent content = content_with({{"A", 5}});

    const std::string path = (dir / "A_windows.parquet").string();
    std::string error;
    EXPECT_FALSE(
        build_and_write_manifest_parquet(multi({"A", "Q"}, 3, 1, 0), path, &error, content));
    EXPECT_EQ(error, "No TickerStats found for ticker: Q");
    std::vector<WindowRow> rows;
    ASSERT_TRUE(vantrel::read_windows_manifest_parquet(path, &rows, nullptr));
    EXPECT_EQ(rows.size(), 3u);

    // A file the append cannot extend: the append's own message gives way to the streaming one.
    const auto bad = dir / "bad_windows.parquet";
    // An empty file is not a readable Parquet file, so the append into it fails.
    vantrel_test::write_file(bad, "");
    EXPECT_FALSE(build_and_write_manifest_parquet(multi({"A"}, 3, 1, 0), bad.string(), &error,
                                                  content));
    EXPECT_EQ(error, "Window streaming stopped by sink for ticker: A");
    // The failed append leaves the file's bytes as they were.
    EXPECT_EQ(std::filesystem::file_size(bad), 0u);
}

TEST(BuildAndWriteManifest, NothingToWriteCreatesNoFile) {
    vantrel_test::TempDir dir;
    const ManifestContent content = content_with({{"A", 2}});
    const std::string path = (dir / "none_windows.parquet").string();
    std::string error = "stale";
    EXPECT_TRUE(build_and_write_manifest_parquet(multi({}, 3, 1, 0), path, &error, content));
    EXPECT_EQ(error, "");
    // A has 2 rows, fewer than the length of 3, so this call also succeeds with no windows and
    // still creates no file.
    EXPECT_TRUE(build_and_write_manifest_parquet(multi({"A"}, 3, 1, 0), path, &error, content));
    EXPECT_FALSE(std::filesystem::exists(path));
}
