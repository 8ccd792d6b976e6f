#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <set>
#include <stdexcept>
#include <vector>

#include "vantrel/window_dataset.hpp"

namespace {

using vantrel::BatchOptions;
using vantrel::BatchPlan;
using vantrel::BatchStream;
using vantrel::EpochOrder;
using vantrel::TickerRows;
using vantrel::WindowBatch;
using vantrel::WindowDataset;
using vantrel::WindowIndex;
using vantrel::WindowShape;

constexpr std::int64_t none = WindowIndex::no_target;

// Row r, feature j of ticker t holds 1000 t + 10 r + j; target r holds -(1000 t + r).
TickerRows ticker_rows(int t, std::int64_t rows, std::int64_t features) {
    TickerRows out;
    out.ticker = "T" + std::to_string(t);
    for (std::int64_t r = 0; r < rows; ++r) {
        for (std::int64_t j = 0; j < features; ++j) {
            out.scaled.push_back(static_cast<float>(1000 * t + 10 * r + j));
        }
        out.targets.push_back(static_cast<float>(-(1000 * t + r)));
    }
    return out;
}

// Two tickers of 6 and 9 rows, windows of 3 rows of 2 features and 2 target rows.
WindowDataset small_dataset(bool has_target = true) {
    WindowShape shape{3, 2, 2, has_target ? 1 : 0};
    std::vector<TickerRows> tickers{ticker_rows(0, 6, 2), ticker_rows(1, 9, 2)};
    WindowIndex index;
    index.ticker = {0, 0, 1, 1, 1};
    index.start_row = {0, 3, 0, 6, 2};
    index.target_start = {3, none, 3, 7, 5};
    return WindowDataset(shape, std::move(tickers), std::move(index));
}

// What window `a` of small_dataset() holds, worked out from the row formula.
void expected_window(const WindowDataset& wd, std::int64_t a, std::vector<float>& x,
                     std::vector<float>& y) {
    const int t = static_cast<int>(wd.index().ticker[a]);
    const std::int64_t start = wd.index().start_row[a];
    for (std::int64_t s = 0; s < 3; ++s) {
        for (std::int64_t j = 0; j < 2; ++j) {
            x.push_back(static_cast<float>(1000 * t + 10 * (start + s) + j));
        }
    }
    if (wd.shape().n_targets != 0) {
        const std::int64_t target = wd.index().target_start[a];
        for (std::int64_t h = 0; h < 2; ++h) {
            y.push_back(target == none ? 0.0f : static_cast<float>(-(1000 * t + target + h)));
        }
    }
}

TEST(WindowGather, CopiesEachWindowFromItsTickersRows) {
    for (const bool has_target : {true, false}) {
        const WindowDataset wd = small_dataset(has_target);
        const std::vector<std::int64_t> idx{4, 0, 1, 4, 2, 3};
        std::vector<float> x(idx.size() * 6, -1.0f);
        std::vector<float> y(idx.size() * 2, -1.0f);
        ASSERT_TRUE(wd.gather(idx.data(), idx.size(), x.data(), y.data()).ok);
        std::vector<float> want_x;
        std::vector<float> want_y;
        for (const std::int64_t a : idx) {
            expected_window(wd, a, want_x, want_y);
        }
        EXPECT_EQ(x, want_x);
        if (has_target) {
            EXPECT_EQ(y, want_y);
        } else {
            EXPECT_EQ(y, std::vector<float>(idx.size() * 2, -1.0f)) << "no target: Y untouched";
        }
    }
}

TEST(WindowGather, AnIndexOutOfRangeFailsBeforeAnythingIsWritten) {
    const WindowDataset wd = small_dataset();
    for (const std::int64_t bad : {std::int64_t{5}, std::int64_t{-1}, INT64_MIN}) {
        const std::vector<std::int64_t> idx{0, 1, bad};
        std::vector<float> x(idx.size() * 6, -1.0f);
        std::vector<float> y(idx.size() * 2, -1.0f);
        const vantrel::Status status = wd.gather(idx.data(), idx.size(), x.data(), y.data());
        EXPECT_FALSE(status.ok);
        EXPECT_EQ(status.message, "Window index " + std::to_string(bad) +
                                      " is out of range for 5 windows");
        EXPECT_EQ(x, std::vector<float>(x.size(), -1.0f));
    }
}

TEST(WindowGather, ManyThreadsCopyWhatOneThreadCopies) {
    // Enough bytes that the gather splits over threads.
    WindowShape shape{64, 8, 4, true};
    std::vector<TickerRows> tickers{ticker_rows(0, 5000, 8), ticker_rows(1, 3000, 8)};
    WindowIndex index;
    for (std::int64_t a = 0; a < 7000; ++a) {
        const bool first = a % 3 != 0;
        index.ticker.push_back(first ? 0 : 1);
        index.start_row.push_back((a * 7919) % (first ? 4900 : 2900));
        index.target_start.push_back(a % 11 == 0 ? none : index.start_row.back() + 64);
    }
    const WindowDataset wd(shape, std::move(tickers), std::move(index));
    std::vector<std::int64_t> idx(20000);
    for (std::size_t k = 0; k < idx.size(); ++k) {
        idx[k] = static_cast<std::int64_t>((k * 104729) % 7000);
    }
    std::vector<float> x1(idx.size() * 512);
    std::vector<float> y1(idx.size() * 4);
    std::vector<float> x4(x1.size());
    std::vector<float> y4(y1.size());
    ASSERT_TRUE(wd.gather(idx.data(), idx.size(), x1.data(), y1.data(), 1).ok);
    ASSERT_TRUE(wd.gather(idx.data(), idx.size(), x4.data(), y4.data(), 4).ok);
    EXPECT_TRUE(x1 == x4);
    EXPECT_TRUE(y1 == y4);
    std::vector<float> one(512);
    std::vector<float> one_y(4);
    wd.copy_range(static_cast<std::size_t>(idx.back()), 1, one.data(), one_y.data());
    EXPECT_TRUE(std::equal(one.begin(), one.end(), x1.end() - 512));
}

TEST(WindowDatasetParts, WindowsOutsideTheirTickersRowsAreRejected) {
    struct Case {
        const char* what;
        std::uint32_t ticker;
        std::int64_t start;
        std::int64_t target;
    };
    const Case cases[] = {
        {"unknown ticker", 2, 0, none},
        {"negative start", 0, -1, none},
        {"rows past the end", 0, 4, none},
        {"negative target", 0, 0, -1},
        {"targets past the end", 0, 0, 5},
    };
    for (const Case& c : cases) {
        WindowIndex index;
        index.ticker = {c.ticker};
        index.start_row = {c.start};
        index.target_start = {c.target};
        std::vector<TickerRows> tickers{ticker_rows(0, 6, 2), ticker_rows(1, 9, 2)};
        EXPECT_THROW(WindowDataset(WindowShape{3, 2, 2, 1}, std::move(tickers),
                                   std::move(index)),
                     std::invalid_argument)
            << c.what;
    }
    // The last window that fits, and target rows that matter only with a target column.
    WindowIndex fits;
    fits.ticker = {0, 0};
    fits.start_row = {3, 0};
    fits.target_start = {4, 99};
    EXPECT_THROW(WindowDataset(WindowShape{3, 2, 2, 1}, {ticker_rows(0, 6, 2)}, fits),
                 std::invalid_argument);
    EXPECT_NO_THROW(WindowDataset(WindowShape{3, 2, 2, 0}, {ticker_rows(0, 6, 2)}, fits));
}

// Among several windows that fail, the first in index order is the one named.
TEST(WindowDatasetParts, TheFirstWindowOutsideItsRowsIsNamed) {
    struct Case {
        std::vector<std::uint32_t> ticker;
        std::vector<std::int64_t> start;
        std::vector<std::int64_t> target;
        const char* message;
    };
    const Case cases[] = {
        {{0, 0, 2}, {0, 4, 0}, {none, none, none}, "Window 1 reads outside the rows of its ticker"},
        {{0, 2, 0}, {0, 0, 4}, {none, none, none}, "Window 1 names no ticker"},
        {{1, 1, 0, 0}, {6, 0, -1, 0}, {none, 9, none, none},
         "Window 1 reads outside the targets of its ticker"},
        {{1, 0, 1}, {0, 0, 7}, {0, 0, 0}, "Window 2 reads outside the rows of its ticker"},
    };
    for (const Case& c : cases) {
        WindowIndex index;
        index.ticker = c.ticker;
        index.start_row = c.start;
        index.target_start = c.target;
        std::vector<TickerRows> tickers{ticker_rows(0, 6, 2), ticker_rows(1, 9, 2)};
        try {
            const WindowDataset made(WindowShape{3, 2, 2, true}, std::move(tickers),
                                     std::move(index));
            ADD_FAILURE() << c.message << " (" << made.size() << " windows taken)";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(WindowDatasetParts, MetadataFollowsFromStartAndTargetRows) {
    const WindowDataset wd = small_dataset();
    const vantrel::WindowMeta w = wd.meta(3);
    EXPECT_EQ(w.ticker, "T1");
    EXPECT_EQ(w.start_row, 6);
    EXPECT_EQ(w.end_row, 8);
    EXPECT_EQ(w.target_start, std::optional<std::int64_t>(7));
    EXPECT_EQ(w.target_end, std::optional<std::int64_t>(9));
    EXPECT_FALSE(wd.meta(1).target_start.has_value());
    EXPECT_FALSE(wd.meta(1).target_end.has_value());

    const auto dataset = wd.to_dataset(2);
    ASSERT_TRUE(dataset.is_ok());
    std::vector<float> x;
    std::vector<float> y;
    for (std::int64_t a = 0; a < wd.size(); ++a) {
        expected_window(wd, a, x, y);
        EXPECT_EQ(dataset.value->meta[a].start_row, wd.meta(a).start_row);
        EXPECT_EQ(dataset.value->meta[a].ticker, wd.meta(a).ticker);
    }
    EXPECT_EQ(std::vector<float>(dataset.value->X.data.begin(), dataset.value->X.data.end()), x);
    EXPECT_EQ(std::vector<float>(dataset.value->Y.data.begin(), dataset.value->Y.data.end()), y);
    EXPECT_EQ(dataset.value->Y.dim1, 2);
}

bool is_permutation_of_range(const std::vector<std::int64_t>& order) {
    std::vector<std::int64_t> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (sorted[i] != static_cast<std::int64_t>(i)) {
            return false;
        }
    }
    return true;
}

TEST(EpochOrders, SettlingStepByStepGivesTheWholeShuffle) {
    for (const std::int64_t n : {0, 1, 2, 3, 10, 1000}) {
        const std::vector<std::int64_t> whole = vantrel::epoch_order(n, true, 42, 3);
        ASSERT_EQ(static_cast<std::int64_t>(whole.size()), n);
        EXPECT_TRUE(is_permutation_of_range(whole));
        EpochOrder steps(n, true, 42, 3);
        for (std::int64_t end = 0; end <= n; end += 7) {
            const std::int64_t* settled = steps.settle(end);
            EXPECT_TRUE(std::equal(settled, settled + end, whole.begin())) << n << " " << end;
        }
        const std::int64_t* settled = steps.settle(n);
        EXPECT_TRUE(std::equal(settled, settled + n, whole.begin()));
    }
}

TEST(EpochOrders, TheSameSeedAndEpochGiveTheSameOrderEverywhere) {
    // Pinned values: the generator, its seeding and the bounded draw are spelled out in full,
    // so these hold on every platform and standard library.
    EXPECT_EQ(vantrel::epoch_order(10, true, 42, 0),
              (std::vector<std::int64_t>{7, 6, 8, 1, 5, 0, 3, 9, 4, 2}));
    EXPECT_EQ(vantrel::epoch_order(10, false, 42, 0),
              (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    const auto base = vantrel::epoch_order(1000, true, 7, 0);
    EXPECT_EQ(vantrel::epoch_order(1000, true, 7, 0), base);
    EXPECT_NE(vantrel::epoch_order(1000, true, 7, 1), base);
    EXPECT_NE(vantrel::epoch_order(1000, true, 8, 0), base);
}

TEST(EpochOrders, BoundedDrawsStayBelowTheirBoundAndReachEveryValue) {
    std::mt19937_64 generator = vantrel::epoch_generator(1, 2);
    for (const std::uint64_t bound : {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{3},
                                      std::uint64_t{7}, (std::uint64_t{1} << 63) + 1}) {
        std::set<std::uint64_t> seen;
        for (int k = 0; k < 200; ++k) {
            const std::uint64_t v = vantrel::bounded_draw(generator, bound);
            ASSERT_LT(v, bound);
            seen.insert(v);
        }
        if (bound <= 7) {
            EXPECT_EQ(seen.size(), bound);
        }
    }
}

std::vector<std::vector<std::int64_t>> all_batches(std::int64_t n, const BatchOptions& options) {
    BatchPlan plan(n, options);
    std::vector<std::vector<std::int64_t>> batches(static_cast<std::size_t>(plan.batch_count()));
    for (std::int64_t k = 0; k < plan.batch_count(); ++k) {
        plan.batch_indices(k, batches[static_cast<std::size_t>(k)]);
    }
    return batches;
}

TEST(BatchPlans, ShardsTakeStridedPositionsOfTheOrder) {
    struct Case {
        std::int64_t n;
        std::int64_t batch_size;
        std::int64_t world_size;
        bool drop_last;
    };
    const Case cases[] = {{10, 3, 1, false}, {10, 3, 3, false}, {10, 2, 3, true},
                          {2, 4, 5, false},  {101, 8, 4, false}, {101, 8, 4, true},
                          {0, 1, 2, false}};
    for (const Case& c : cases) {
        const auto order = vantrel::epoch_order(c.n, true, 5, 2);
        std::vector<std::int64_t> union_of_shards;
        for (std::int64_t rank = 0; rank < c.world_size; ++rank) {
            BatchOptions options;
            options.batch_size = c.batch_size;
            options.seed = 5;
            options.epoch = 2;
            options.drop_last = c.drop_last;
            options.rank = rank;
            options.world_size = c.world_size;
            std::vector<std::int64_t> strided;
            for (std::int64_t p = rank; p < c.n; p += c.world_size) {
                strided.push_back(order[static_cast<std::size_t>(p)]);
            }
            if (c.drop_last) {
                strided.resize(strided.size() - strided.size() % c.batch_size);
            }
            std::vector<std::int64_t> got;
            const auto batches = all_batches(c.n, options);
            for (std::size_t k = 0; k < batches.size(); ++k) {
                // Only the last batch may be short, and not with drop_last.
                if (k + 1 < batches.size() || c.drop_last) {
                    EXPECT_EQ(static_cast<std::int64_t>(batches[k].size()), c.batch_size);
                }
                got.insert(got.end(), batches[k].begin(), batches[k].end());
            }
            EXPECT_EQ(got, strided) << c.n << " " << rank << "/" << c.world_size;
            union_of_shards.insert(union_of_shards.end(), got.begin(), got.end());
        }
        if (!c.drop_last) {
            EXPECT_EQ(static_cast<std::int64_t>(union_of_shards.size()), c.n);
            EXPECT_TRUE(is_permutation_of_range(union_of_shards));
        }
    }
}

TEST(BatchPlans, CountsAreExactUpToTheLargestInt64) {
    constexpr std::int64_t top = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::int64_t n;
        std::int64_t batch_size;
        std::int64_t rank;
        std::int64_t world_size;
        bool drop_last;
        std::int64_t shard_size;
        std::int64_t batch_count;
    };
    const Case cases[] = {
        {top, top, 0, 1, false, top, 1},
        {top, top, 0, 1, true, top, 1},
        {top, 1, 0, 1, false, top, top},
        {top, top - 1, 0, 1, false, top, 2},
        {top, top - 1, 0, 1, true, top, 1},
        {top, 2, 0, 1, false, top, top / 2 + 1},
        {top, 2, 0, 1, true, top, top / 2},
        {top, top, 0, 2, false, top / 2 + 1, 1},
        {top, top, 1, 2, false, top / 2, 1},
        {top, 1, 0, top, false, 1, 1},
        {top, top, top - 1, top, false, 1, 1},
        {top - 1, top, top - 1, top, false, 0, 0},
        {top, 1, 0, top - 1, false, 2, 2},
        {top, 1, 1, top - 1, false, 1, 1},
        {top, top, top - 2, top - 1, true, 1, 0},
        {1410, top - 1408, 0, 1, false, 1410, 1},
        {1410, top - 1408, 0, 1, true, 1410, 0},
        {1410, top, 3, top, false, 1, 1},
        {10, top, 0, 1, false, 10, 1},
        {10, top, 0, 1, true, 10, 0},
        {10, 3, 9, 10, false, 1, 1},
        {0, top, 0, 1, false, 0, 0},
        {0, 1, 0, top, false, 0, 0},
    };
    for (const Case& c : cases) {
        BatchOptions options;
        options.batch_size = c.batch_size;
        options.seed = 1;
        options.drop_last = c.drop_last;
        options.rank = c.rank;
        options.world_size = c.world_size;
        const auto counts = vantrel::batch_counts(c.n, options);
        const auto label = ::testing::Message() << "n=" << c.n << " batch_size=" << c.batch_size
                                                << " shard=" << c.rank << "/" << c.world_size
                                                << " drop_last=" << c.drop_last;
        EXPECT_EQ(counts.shard_size, c.shard_size) << label;
        EXPECT_EQ(counts.batch_count, c.batch_count) << label;
        if (c.n > 100000) {
            continue;
        }
        // Small enough to draw: the plan agrees and its batches cover the shard once.
        const auto batches = all_batches(c.n, options);
        EXPECT_EQ(BatchPlan(c.n, options).shard_size(), c.shard_size) << label;
        ASSERT_EQ(static_cast<std::int64_t>(batches.size()), c.batch_count) << label;
        std::vector<std::int64_t> windows;
        for (const auto& batch : batches) {
            EXPECT_FALSE(batch.empty()) << label;
            windows.insert(windows.end(), batch.begin(), batch.end());
        }
        if (!c.drop_last) {
            EXPECT_EQ(static_cast<std::int64_t>(windows.size()), c.shard_size) << label;
        }
        if (c.world_size == 1 && !c.drop_last) {
            EXPECT_TRUE(is_permutation_of_range(windows)) << label;
        }
    }
}

TEST(BatchPlans, BadOptionsAreNamed) {
    struct Case {
        std::int64_t batch_size;
        std::int64_t rank;
        std::int64_t world_size;
        const char* message;
    };
    const Case cases[] = {
        {0, 0, 1, "batch_size must be at least 1, got 0"},
        {4, 2, 2, "shard must be (rank, world_size) with 0 <= rank < world_size, got (2, 2)"},
        {4, -1, 2, "shard must be (rank, world_size) with 0 <= rank < world_size, got (-1, 2)"},
        {4, 0, 0, "shard must be (rank, world_size) with 0 <= rank < world_size, got (0, 0)"},
        {4, 1, 2, ""},
    };
    for (const Case& c : cases) {
        BatchOptions options;
        options.batch_size = c.batch_size;
        options.rank = c.rank;
        options.world_size = c.world_size;
        EXPECT_EQ(vantrel::batch_options_error(options), c.message);
        if (*c.message != '\0') {
            EXPECT_THROW(BatchPlan(10, options), std::invalid_argument);
        }
    }
}

TEST(BatchStreams, HandOutThePlannedBatchesAndStopWhenDropped) {
    auto wd = std::make_shared<const WindowDataset>(small_dataset());
    BatchOptions options;
    options.batch_size = 2;
    options.seed = 9;
    const auto planned = all_batches(wd->size(), options);
    BatchStream stream(wd, options);
    ASSERT_EQ(stream.batch_count(), 3);
    for (const auto& want : planned) {
        WindowBatch batch;
        ASSERT_EQ(stream.next(batch, std::chrono::seconds(10)), BatchStream::Next::Ready);
        EXPECT_EQ(batch.index, want);
        std::vector<float> x(want.size() * 6);
        std::vector<float> y(want.size() * 2);
        ASSERT_TRUE(wd->gather(want.data(), want.size(), x.data(), y.data()).ok);
        EXPECT_EQ(std::vector<float>(batch.x.begin(), batch.x.end()), x);
        EXPECT_EQ(std::vector<float>(batch.y.begin(), batch.y.end()), y);
    }
    WindowBatch none_left;
    EXPECT_EQ(stream.next(none_left, std::chrono::seconds(10)), BatchStream::Next::Done);

    // A stream dropped with batches still to come stops its thread.
    for (int k = 0; k < 50; ++k) {
        BatchStream dropped(wd, options);
        if (k % 2 == 0) {
            WindowBatch first;
            dropped.next(first, std::chrono::seconds(10));
        }
    }
}

} // namespace
