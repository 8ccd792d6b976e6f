/*
 * These tests check order_rows_by_time, which stably sorts a CsvFrame's rows by timestamp and
 * moves every value column with them. It reports whether anything moved and how many rows repeat
 * the preceding row's timestamp. frame_of writes each row's file position into its values, so
 * expect_rows can confirm which file row landed in each slot. The tests also check
 * drop_duplicate_times, which keeps the first or last row of each equal-time run; forward_fill,
 * which drops leading rows without values; and the line numbers and time texts used in messages.
 */
#include "vantrel/csv_io.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using vantrel::CsvFrame;
using vantrel::order_rows_by_time;
using vantrel::TimeOrder;

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// A frame whose values name their file row: column "row" holds r, column "neg" holds -r - 0.5.
CsvFrame frame_of(const std::vector<std::int64_t>& timestamps, std::size_t column_count) {
    CsvFrame frame;
    frame.timestamps = timestamps;
    const char* names[] = {"row", "neg"};
    for (std::size_t c = 0; c < column_count; ++c) {
        frame.column_names.push_back(names[c]);
        std::vector<double> column(timestamps.size());
        for (std::size_t r = 0; r < timestamps.size(); ++r) {
            column[r] = c == 0 ? static_cast<double>(r) : -static_cast<double>(r) - 0.5;
        }
        frame.columns.push_back(std::move(column));
    }
    return frame;
}

// Checks that row k of `frame` is file row order[k] of `original`, timestamp and values alike.
void expect_rows(const CsvFrame& frame, const CsvFrame& original,
                 const std::vector<std::size_t>& order) {
    ASSERT_EQ(frame.timestamps.size(), order.size());
    ASSERT_EQ(frame.columns.size(), original.columns.size());
    EXPECT_EQ(frame.column_names, original.column_names);
    for (std::size_t k = 0; k < order.size(); ++k) {
        EXPECT_EQ(frame.timestamps[k], original.timestamps[order[k]]) << "row " << k;
        for (std::size_t c = 0; c < frame.columns.size(); ++c) {
            ASSERT_EQ(frame.columns[c].size(), order.size()) << "column " << c;
            EXPECT_EQ(frame.columns[c][k], original.columns[c][order[k]])
                << "column " << c << " row " << k;
        }
    }
}

// `order` lists, for each output position, the file row expected there. `duplicates` counts sorted
// rows equal to their predecessor, so a run of k equal stamps adds k - 1; for example
// {1,2,2,3,3,3} gives 1 + 2 = 3.
struct OrderCase {
    const char* name;
    std::vector<std::int64_t> timestamps;
    std::vector<std::size_t> order; // the file rows in the expected time order
    bool reordered;
    std::uint64_t duplicates;
};

TEST(OrderRowsByTime, Table) {
    const OrderCase cases[] = {
        {"empty", {}, {}, false, 0},
        {"single_row", {9}, {0}, false, 0},
        {"sorted_nothing_moves", {1, 2, 5, 9}, {0, 1, 2, 3}, false, 0},
        {"sorted_with_ties_counted", {1, 2, 2, 3, 3, 3}, {0, 1, 2, 3, 4, 5}, false, 3},
        {"all_equal", {7, 7, 7, 7}, {0, 1, 2, 3}, false, 3},
        {"reversed", {4, 3, 2, 1}, {3, 2, 1, 0}, true, 0},
        {"newest_first_ties_keep_file_order", {3, 3, 2, 1, 1}, {3, 4, 2, 0, 1}, true, 2},
        {"equal_prefix_then_drop", {2, 2, 1}, {2, 0, 1}, true, 1},
        {"one_pair_out_of_place", {1, 3, 2, 4}, {0, 2, 1, 3}, true, 0},
        {"shuffled_ties_keep_file_order",
         {5, 1, 3, 1, 5, 3, 2},
         {1, 3, 6, 2, 5, 0, 4},
         true,
         3},
        {"extreme_timestamps", {kMax, kMin, 0, kMin}, {1, 3, 2, 0}, true, 1},
    };
    for (const OrderCase& c : cases) {
        // With value columns, and with only the Date column.
        for (const std::size_t column_count : {std::size_t{2}, std::size_t{0}}) {
            SCOPED_TRACE(std::string(c.name) + " with " + std::to_string(column_count) +
                         " value columns");
            const CsvFrame original = frame_of(c.timestamps, column_count);
            CsvFrame frame = original;
            // Buffer addresses are recorded before ordering. When nothing needs to move, the
            // columns must keep the same storage, not just the same values.
            std::vector<const double*> storage;
            for (const auto& column : frame.columns) storage.push_back(column.data());

            const TimeOrder result = order_rows_by_time(frame);
            EXPECT_EQ(result.reordered, c.reordered);
            EXPECT_EQ(result.duplicate_timestamps, c.duplicates);
            expect_rows(frame, original, c.order);
            if (!c.reordered) {
                for (std::size_t i = 0; i < storage.size(); ++i)
                    EXPECT_EQ(frame.columns[i].data(), storage[i]) << "ordered: left untouched";
            }
            // Ordering an ordered frame again finds nothing to move and the same duplicates.
            const TimeOrder again = order_rows_by_time(frame);
            EXPECT_FALSE(again.reordered);
            EXPECT_EQ(again.duplicate_timestamps, c.duplicates);
        }
    }
}

// Larger frames of every shape against std::stable_sort of the row numbers.
TEST(OrderRowsByTime, MatchesAStableSortOfRowNumbers) {
    struct Shape {
        const char* name;
        std::int64_t spread; // timestamps drawn from [0, spread): small spreads give many ties
        int direction;       // 0: random order, -1: newest first, +1: oldest first then one swap
    };
    const Shape shapes[] = {
        {"random_many_ties", 50, 0},
        {"random_few_ties", 1'000'000'000, 0},
        {"newest_first_many_ties", 200, -1},
        {"nearly_sorted", 1'000'000, +1},
    };
    // A fixed seed makes each run draw the same timestamps, so a failure can be reproduced.
    std::mt19937_64 generator(20240611);
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        std::vector<std::int64_t> timestamps(5000);
        std::uniform_int_distribution<std::int64_t> draw(0, shape.spread - 1);
        for (auto& t : timestamps) t = draw(generator);
        // Sorting through reverse iterators puts the largest stamp first, giving newest-first
        // input in which equal stamps still keep file order.
        if (shape.direction < 0) std::sort(timestamps.rbegin(), timestamps.rend());
        if (shape.direction > 0) {
            std::sort(timestamps.begin(), timestamps.end());
            std::swap(timestamps[10], timestamps[4000]);
        }
        const CsvFrame original = frame_of(timestamps, 2);
        std::vector<std::size_t> order(timestamps.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return timestamps[a] < timestamps[b];
        });
        std::uint64_t duplicates = 0;
        for (std::size_t k = 1; k < order.size(); ++k)
            duplicates += timestamps[order[k]] == timestamps[order[k - 1]] ? 1 : 0;

        CsvFrame frame = original;
        const TimeOrder result = order_rows_by_time(frame);
        EXPECT_TRUE(result.reordered);
        EXPECT_EQ(result.duplicate_timestamps, duplicates);
        expect_rows(frame, original, order);
    }
}

// A value column one row shorter than the timestamps must throw invalid_argument rather than
// reorder.
TEST(OrderRowsByTime, ColumnOfAnotherLengthIsAProgrammingError) {
    CsvFrame frame = frame_of({3, 1, 2}, 2);
    frame.columns[1].pop_back();
    EXPECT_THROW(order_rows_by_time(frame), std::invalid_argument);
}

} // namespace

namespace {

// A time-ordered frame of one column `v` with these times and values.
CsvFrame rows_of(const std::vector<std::int64_t>& times, const std::vector<double>& values) {
    CsvFrame frame;
    frame.timestamps = times;
    frame.column_names = {"v"};
    frame.columns = {values};
    return frame;
}

} // namespace

// Runs of 2 and 3 equal times drop 1 + 2 = 3 rows. file_rows is filtered in step with the frame;
// its reversed numbers show which positions survive. Keeping first keeps positions 0, 2, 3, 6
// (file rows 6, 4, 3, 0); keeping last keeps 1, 2, 5, 6 (file rows 5, 4, 1, 0).
TEST(RowPolicies, DuplicateTimesKeepTheFirstOrTheLastOfEachRun) {
    const std::vector<std::int64_t> times = {1, 1, 2, 3, 3, 3, 4};
    const std::vector<double> values = {10, 11, 20, 30, 31, 32, 40};
    for (const bool last : {false, true}) {
        CsvFrame frame = rows_of(times, values);
        std::vector<std::uint64_t> file_rows = {6, 5, 4, 3, 2, 1, 0};
        EXPECT_EQ(vantrel::drop_duplicate_times(frame, last, &file_rows), 3u);
        EXPECT_EQ(frame.timestamps, (std::vector<std::int64_t>{1, 2, 3, 4}));
        EXPECT_EQ(frame.columns[0], last ? (std::vector<double>{11, 20, 32, 40})
                                         : (std::vector<double>{10, 20, 30, 40}));
        EXPECT_EQ(file_rows, last ? (std::vector<std::uint64_t>{5, 4, 1, 0})
                                  : (std::vector<std::uint64_t>{6, 4, 3, 0}));
    }
}

TEST(RowPolicies, ForwardFillDropsTheRowsBeforeEveryColumnHasAValue) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    CsvFrame frame = rows_of({1, 2, 3, 4, 5, 6}, {nan, 2, nan, -1.5, 5, nan});
    frame.column_names.push_back("w");
    frame.columns.push_back({1, 1, nan, 4, 5, 6});
    // Under LogStandard -1.5 counts as missing too; the second column has values from row 0.
    const std::vector<vantrel::PolicyColumn> columns = {{0, true}, {1, false}};
    std::vector<std::uint64_t> file_rows;
    EXPECT_EQ(vantrel::forward_fill(frame, columns, &file_rows), 1u);
    EXPECT_EQ(frame.timestamps, (std::vector<std::int64_t>{2, 3, 4, 5, 6}));
    EXPECT_EQ(frame.columns[0], (std::vector<double>{2, 2, 2, 5, 5}));
    EXPECT_EQ(frame.columns[1], (std::vector<double>{1, 1, 4, 5, 6}));
    EXPECT_TRUE(file_rows.empty());
}

TEST(RowPolicies, LineOfRowCountsTheHeaderAndEmptyLines) {
    CsvFrame frame;
    // An empty line after the first row, and two after the third.
    frame.empty_line_rows = {1, 3, 3};
    EXPECT_EQ(vantrel::line_of_row(frame, 0), 2u);
    EXPECT_EQ(vantrel::line_of_row(frame, 1), 4u);
    EXPECT_EQ(vantrel::line_of_row(frame, 2), 5u);
    EXPECT_EQ(vantrel::line_of_row(frame, 3), 8u);
    // 86,400,000,000,000 ns is one day and 1,500,000 ns is 1.5 ms, so the text ends ".0015Z" with
    // trailing zeros trimmed. ORDINAL times print as the bare integer.
    EXPECT_EQ(vantrel::time_for_message(86'400'000'000'000 + 1'500'000, vantrel::TimeMode::UTC_NS),
              "1970-01-02T00:00:00.0015Z");
    EXPECT_EQ(vantrel::time_for_message(-7, vantrel::TimeMode::ORDINAL), "-7");
}
