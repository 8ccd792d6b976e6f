/*
 * Tests the in-memory window dataset and the batching built on it. WindowDataset holds each
 * ticker's scaled rows and targets, with a WindowIndex giving ticker, start row and target start
 * per window; gather copies chosen windows into caller buffers, over threads when asked.
 * epoch_order and EpochOrder give a seeded per-epoch order, BatchPlan cuts it into batches by
 * rank, worker and start position, and BatchStream prepares those batches on background threads.
 * BatchIterator wraps the stream with a state that round-trips through JSON to resume. Row values
 * come from a formula, so each expected float is recomputed rather than stored.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "vantrel/batch_iterator.hpp"
#include "vantrel/batch_state.hpp"
#include "vantrel/batch_stream.hpp"
#include "vantrel/config.hpp"
#include "vantrel/dataset.hpp"
#include "vantrel/driver.hpp"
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

// Target start of a window with no target rows; expected_window takes Y for such a window as
// zeros.
constexpr std::int64_t none = WindowIndex::no_target;

// Row r, feature j of ticker t holds 1000 t + 10 r + j; target r holds -(1000 t + r).
TickerRows ticker_rows(int t, std::int64_t rows, std::int64_t features) {
    // Rows are stored row-major with features fastest. Ticker 1, row 2, feature 1 holds 1021, and
    // that row's target holds -1002.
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
    // Each window is 3 rows × 2 features = 6 floats of X, and 2 target rows × 1 column = 2 floats
    // of Y; with no target column, Y is not written.
    WindowShape shape{3, 2, 2, has_target ? 1 : 0};
    std::vector<TickerRows> tickers{ticker_rows(0, 6, 2), ticker_rows(1, 9, 2)};
    WindowIndex index;
    // Five windows: T0 from rows 0 and 3 (the second with no targets), T1 from rows 0, 6 and 2.
    // Window 3 covers T1's rows 6 to 8 of 9, with target rows 7 and 8.
    index.ticker = {0, 0, 1, 1, 1};
    index.start_row = {0, 3, 0, 6, 2};
    index.target_start = {3, none, 3, 7, 5};
    return WindowDataset(shape, std::move(tickers), std::move(index));
}

// What window `a` of small_dataset() holds, worked out from the row formula.
void expected_window(const WindowDataset& wd, std::int64_t a, std::vector<float>& x,
                     std::vector<float>& y) {
    // Appends rather than assigns, so calls over a list of windows build a whole batch; a window
    // with no targets adds zeros to Y.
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

// What a stream's or an iterator's next() found; a failure fails the test (and reads as Done).
template <class Source>
BatchStream::Next next_of(Source& source, WindowBatch& batch, std::chrono::seconds timeout) {
    // Serves both BatchStream and BatchIterator, whose next() both return a Result of
    // BatchStream::Next. An error reads as Done, so a draining loop ends.
    auto got = source.next(batch, timeout);
    EXPECT_TRUE(got.ok()) << got.status.message;
    return got.ok() ? *got.value : BatchStream::Next::Done;
}

TEST(WindowGather, CopiesEachWindowFromItsTickersRows) {
    for (const bool has_target : {true, false}) {
        const WindowDataset wd = small_dataset(has_target);
        // Out of order and with window 4 twice, so gather must follow idx position by position.
        const std::vector<std::int64_t> idx{4, 0, 1, 4, 2, 3};
        // Buffers start at -1, so any float left unwritten shows.
        std::vector<float> x(idx.size() * 6, -1.0f);
        std::vector<float> y(idx.size() * 2, -1.0f);
        ASSERT_TRUE(wd.gather(idx.data(), idx.size(), x.data(), y.data()).ok());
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
    // Just past the end, negative, and the most negative index, each placed after two good
    // indexes.
    for (const std::int64_t bad : {std::int64_t{5}, std::int64_t{-1}, INT64_MIN}) {
        const std::vector<std::int64_t> idx{0, 1, bad};
        std::vector<float> x(idx.size() * 6, -1.0f);
        std::vector<float> y(idx.size() * 2, -1.0f);
        const vantrel::Status status = wd.gather(idx.data(), idx.size(), x.data(), y.data());
        EXPECT_FALSE(status.ok());
        EXPECT_EQ(status.message,
                  "Window index " + std::to_string(bad) + " is out of range for 5 windows");
        // X is still all -1: every index is checked before any window is copied, so the two good
        // ones were not written either.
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
        // Starts stay at most 4899 for T0's 5000 rows and 2899 for T1's 3000, so a window and its
        // 4 target rows 64 rows on stay inside. Every 11th window has no targets.
        index.start_row.push_back((a * 7919) % (first ? 4900 : 2900));
        index.target_start.push_back(a % 11 == 0 ? none : index.start_row.back() + 64);
    }
    const WindowDataset wd(shape, std::move(tickers), std::move(index));
    std::vector<std::int64_t> idx(20000);
    for (std::size_t k = 0; k < idx.size(); ++k) {
        // 20,000 positions over 7000 windows, so windows repeat within one gather.
        idx[k] = static_cast<std::int64_t>((k * 104729) % 7000);
    }
    std::vector<float> x1(idx.size() * 512);
    std::vector<float> y1(idx.size() * 4);
    std::vector<float> x4(x1.size());
    std::vector<float> y4(y1.size());
    // One thread and four must write identical X and Y.
    ASSERT_TRUE(wd.gather(idx.data(), idx.size(), x1.data(), y1.data(), 1).ok());
    ASSERT_TRUE(wd.gather(idx.data(), idx.size(), x4.data(), y4.data(), 4).ok());
    EXPECT_TRUE(x1 == x4);
    EXPECT_TRUE(y1 == y4);
    std::vector<float> one(512);
    std::vector<float> one_y(4);
    // copy_range of the single window idx.back() must equal the last 512 floats the gather wrote.
    wd.copy_range(static_cast<std::size_t>(idx.back()), 1, one.data(), one_y.data());
    EXPECT_TRUE(std::equal(one.begin(), one.end(), x1.end() - 512));
}

// Parts that do not fit together are refused by make(), which names the first problem; the
// constructor takes parts as a load made them.
TEST(WindowDatasetParts, PartsThatDoNotFitTogetherAreRefused) {
    struct Case {
        const char* what;
        WindowShape shape;
        std::vector<std::uint32_t> ticker;
        std::vector<std::int64_t> start;
        std::vector<std::int64_t> target;
        const char* message;
    };
    const Case cases[] = {
        {"negative length", {-1, 2, 2, 1}, {0}, {0}, {none}, "Window extents must be non-negative"},
        {"negative horizon",
         {3, 2, -2, 1},
         {0},
         {0},
         {none},
         "Window extents must be non-negative"},
        {"too many floats",
         {std::int64_t{1} << 40, std::int64_t{1} << 40, 2, 1},
         {0},
         {0},
         {none},
         "Window extents are too large"},
        {"short start column",
         {3, 2, 2, 1},
         {0, 0},
         {0},
         {none, none},
         "Window index columns differ in length"},
        {"short target column",
         {3, 2, 2, 1},
         {0, 0},
         {0, 1},
         {none},
         "Window index columns differ in length"},
        {"unknown ticker",
         {3, 2, 2, 1},
         {0, 2, 0},
         {0, 0, 4},
         {none, none, none},
         "Window 1 names no ticker"},
        {"parts that fit", {3, 2, 2, 1}, {1, 0}, {6, 3}, {7, none}, ""},
    };
    // Each case starts from the same tickers of 6 and 9 rows, so ids 0 and 1 exist and 2 does not.
    // 2^40 × 2^40 floats per window does not fit in 64 bits, and "Window 1" names the first window
    // to name ticker 2.
    for (const Case& c : cases) {
        WindowIndex index;
        index.ticker = c.ticker;
        index.start_row = c.start;
        index.target_start = c.target;
        std::vector<TickerRows> tickers{ticker_rows(0, 6, 2), ticker_rows(1, 9, 2)};
        auto made = WindowDataset::make(c.shape, std::move(tickers), std::move(index));
        // An empty message marks the case that must pass: two windows of 3 × 2 = 6 floats.
        if (*c.message == '\0') {
            ASSERT_TRUE(made.ok()) << c.what << ": " << made.status.message;
            EXPECT_EQ(made.value->size(), 2);
            EXPECT_EQ(made.value->window_floats(), 6U);
            continue;
        }
        EXPECT_FALSE(made.ok()) << c.what;
        // Every refusal is an InvalidArgument, with the message naming its first problem.
        EXPECT_EQ(made.status.code, vantrel::ErrorCode::InvalidArgument) << c.what;
        EXPECT_EQ(made.status.message, c.message) << c.what;
    }
}

TEST(WindowDatasetParts, TheFingerprintIsWorkedOutOnceForEveryThread) {
    const WindowDataset wd = small_dataset();
    const std::string want = vantrel::dataset_fingerprint(wd);
    std::vector<std::string> got(4);
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < got.size(); ++k) {
        // Four threads ask for the fingerprint at once; each must get what dataset_fingerprint
        // computes.
        threads.emplace_back([&wd, &got, k] { got[k] = wd.fingerprint(); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(got, std::vector<std::string>(got.size(), want));
}

TEST(WindowDatasetParts, MetadataFollowsFromStartAndTargetRows) {
    const WindowDataset wd = small_dataset();
    // Window 3 is T1 from row 6. end_row is its last row, 6 + 3 - 1 = 8, and target_end is
    // exclusive, 7 + 2 = 9.
    const vantrel::WindowMeta w = wd.meta(3);
    EXPECT_EQ(w.ticker, "T1");
    EXPECT_EQ(w.start_row, 6);
    EXPECT_EQ(w.end_row, 8);
    EXPECT_EQ(w.target_start, std::optional<std::int64_t>(7));
    EXPECT_EQ(w.target_end, std::optional<std::int64_t>(9));
    // Window 1 has no target start, so both target bounds are empty.
    EXPECT_FALSE(wd.meta(1).target_start.has_value());
    EXPECT_FALSE(wd.meta(1).target_end.has_value());

    // to_dataset materialises every window into X and Y in index order, with the same per-window
    // metadata as meta().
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
    // Y's second dimension is the 2 target rows per window.
    EXPECT_EQ(dataset.value->Y.dim1, 2);
}

// True when order holds each of 0 … n-1 exactly once; an empty order passes.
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
    constexpr auto fisher_yates = vantrel::Permutation::FisherYates;
    // Sizes include 0 and 1, where there is nothing to shuffle.
    for (const std::int64_t n : {0, 1, 2, 3, 10, 1000}) {
        const std::vector<std::int64_t> whole = vantrel::epoch_order(n, true, 42, 3, fisher_yates);
        ASSERT_EQ(static_cast<std::int64_t>(whole.size()), n);
        EXPECT_TRUE(is_permutation_of_range(whole));
        EpochOrder steps(n, true, 42, 3, fisher_yates);
        // Settling in steps of 7 must give, at each step, the same prefix as the whole shuffle.
        // The final settle(n) covers sizes that are not multiples of 7.
        for (std::int64_t end = 0; end <= n; end += 7) {
            const std::int64_t* settled = steps.settle(end);
            EXPECT_TRUE(std::equal(settled, settled + end, whole.begin())) << n << " " << end;
        }
        const std::int64_t* settled = steps.settle(n);
        EXPECT_TRUE(std::equal(settled, settled + n, whole.begin()));
    }
}

TEST(EpochOrders, TheSameSeedAndEpochGiveTheSameOrderEverywhere) {
    // Pinned values: the generator, its seeding, the bounded draw and the keyed rounds are
    // spelled out in full, so these hold on every platform and standard library.
    constexpr auto fisher_yates = vantrel::Permutation::FisherYates;
    EXPECT_EQ(vantrel::epoch_order(10, true, 42, 0, fisher_yates),
              (std::vector<std::int64_t>{7, 6, 8, 1, 5, 0, 3, 9, 4, 2}));
    // The default, the keyed permutation.
    EXPECT_EQ(vantrel::epoch_order(10, true, 42, 0),
              (std::vector<std::int64_t>{4, 5, 1, 0, 6, 2, 3, 9, 8, 7}));
    EXPECT_EQ(vantrel::epoch_order(10, false, 42, 0),
              (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    // Repeating a call repeats the order, while changing the epoch or the seed changes it.
    const auto base = vantrel::epoch_order(1000, true, 7, 0, fisher_yates);
    EXPECT_EQ(vantrel::epoch_order(1000, true, 7, 0, fisher_yates), base);
    EXPECT_NE(vantrel::epoch_order(1000, true, 7, 1, fisher_yates), base);
    EXPECT_NE(vantrel::epoch_order(1000, true, 8, 0, fisher_yates), base);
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
        // Small bounds must reach every value within 200 draws; the bound just above 2^63 is only
        // checked to stay below itself.
        if (bound <= 7) {
            EXPECT_EQ(seen.size(), bound);
        }
    }
}

// Every batch of the plan in order, as window positions.
std::vector<std::vector<std::int64_t>> all_batches(std::int64_t n, const BatchOptions& options) {
    BatchPlan plan(n, options);
    std::vector<std::vector<std::int64_t>> batches(static_cast<std::size_t>(plan.batch_count()));
    for (std::int64_t k = 0; k < plan.batch_count(); ++k) {
        plan.batch_indices(k, batches[static_cast<std::size_t>(k)]);
    }
    return batches;
}

// Every rank's batches of an epoch from `start` on, with their repeat marks.
struct RankBatches {
    std::vector<std::vector<std::int64_t>> index;
    // 1 where the entry repeats a window from the epoch's start to even out the ranks, 0
    // otherwise.
    std::vector<std::vector<std::uint8_t>> padded;
};

RankBatches rank_batches(std::int64_t n, BatchOptions options) {
    BatchPlan plan(n, options);
    RankBatches out;
    for (std::int64_t k = 0; k < plan.batch_count(); ++k) {
        out.index.emplace_back();
        out.padded.emplace_back();
        plan.batch_indices(k, out.index.back(), &out.padded.back());
    }
    return out;
}

TEST(BatchPlans, EveryWorldSizeVisitsTheSameGlobalOrderWithEqualRanks) {
    struct Case {
        std::int64_t n;
        std::int64_t batch_size;
        bool drop_last;
        vantrel::Permutation permutation;
    };
    const auto fy = vantrel::Permutation::FisherYates;
    const auto keyed = vantrel::Permutation::Keyed;
    const Case cases[] = {{10, 3, false, fy},    {10, 2, true, fy},    {2, 4, false, fy},
                          {101, 8, false, fy},   {101, 8, true, fy},   {0, 1, false, fy},
                          {37, 5, false, keyed}, {37, 5, true, keyed}, {1, 1, false, keyed}};
    for (const Case& c : cases) {
        const auto order = vantrel::epoch_order(c.n, true, 5, 2, c.permutation);
        ASSERT_TRUE(is_permutation_of_range(order));
        // For each world size, every rank must get the same number of batches.
        for (const std::int64_t world : {1, 2, 3, 8}) {
            const auto label = ::testing::Message()
                               << "n=" << c.n << " batch_size=" << c.batch_size
                               << " world=" << world << " drop_last=" << c.drop_last;
            std::vector<RankBatches> ranks;
            for (std::int64_t rank = 0; rank < world; ++rank) {
                BatchOptions options;
                options.batch_size = c.batch_size;
                options.seed = 5;
                options.epoch = 2;
                options.drop_last = c.drop_last;
                options.rank = rank;
                options.world_size = world;
                options.permutation = c.permutation;
                ranks.push_back(rank_batches(c.n, options));
                EXPECT_EQ(ranks.back().index.size(), ranks.front().index.size()) << label;
            }
            // Global batch k interleaves the ranks' k-th batches: rank r holds its positions
            // r, r + world, ...; together they continue the epoch's order, then repeat its start.
            std::vector<std::int64_t> visited;
            std::vector<std::uint8_t> repeats;
            // Reassembles the global order: for batch k and position j, take rank 0, 1, … in turn.
            for (std::size_t k = 0; k < ranks.front().index.size(); ++k) {
                const std::size_t size = ranks.front().index[k].size();
                for (std::size_t j = 0; j < size; ++j) {
                    for (const RankBatches& rank : ranks) {
                        ASSERT_EQ(rank.index[k].size(), size) << label;
                        visited.push_back(rank.index[k][j]);
                        repeats.push_back(rank.padded[k][j]);
                    }
                }
            }
            std::vector<std::int64_t> expected;
            std::vector<std::uint8_t> expected_repeats;
            const std::int64_t global = c.batch_size * world;
            // drop_last keeps only whole global batches; otherwise the epoch is padded up to a
            // multiple of world. For n 10, batch 3 and world 3, 12 positions are kept, and the
            // last two repeat order[0] and order[1], marked as repeats. For n 10, batch 2, world 3
            // with drop_last, 6 are kept.
            const std::int64_t kept =
                c.drop_last ? c.n / global * global : (c.n + world - 1) / world * world;
            for (std::int64_t p = 0; p < kept; ++p) {
                // (p - n) % n wraps padded positions back to the order's start.
                expected.push_back(order[static_cast<std::size_t>(p < c.n ? p : (p - c.n) % c.n)]);
                expected_repeats.push_back(p < c.n ? 0 : 1);
            }
            EXPECT_EQ(visited, expected) << label;
            EXPECT_EQ(repeats, expected_repeats) << label;
            if (world == 1) {
                // A single rank never needs padding.
                EXPECT_EQ(std::count(repeats.begin(), repeats.end(), 1), 0) << label;
            }
        }
    }
}

TEST(BatchPlans, AStartPositionContinuesTheEpochAtAnyWorldSize) {
    // From every position of a small epoch, in any world size, the ranks continue exactly where
    // the global order was left.
    const std::int64_t n = 23;
    for (const auto permutation :
         {vantrel::Permutation::FisherYates, vantrel::Permutation::Keyed}) {
        const auto order = vantrel::epoch_order(n, true, 11, 4, permutation);
        // start runs up to n itself, where nothing is left to visit.
        for (std::int64_t start = 0; start <= n; ++start) {
            for (const std::int64_t world : {1, 3}) {
                std::vector<std::int64_t> visited;
                std::vector<RankBatches> ranks;
                for (std::int64_t rank = 0; rank < world; ++rank) {
                    BatchOptions options;
                    options.batch_size = 2;
                    options.seed = 11;
                    options.epoch = 4;
                    options.rank = rank;
                    options.world_size = world;
                    options.start = start;
                    options.permutation = permutation;
                    ranks.push_back(rank_batches(n, options));
                }
                for (std::size_t k = 0; k < ranks[0].index.size(); ++k) {
                    for (std::size_t j = 0; j < ranks[0].index[k].size(); ++j) {
                        for (const RankBatches& rank : ranks) {
                            // Only unpadded entries count, since padding repeats windows already
                            // due.
                            if (rank.padded[k][j] == 0) {
                                visited.push_back(rank.index[k][j]);
                            }
                        }
                    }
                }
                EXPECT_EQ(visited, std::vector<std::int64_t>(order.begin() + start, order.end()))
                    << start << " " << world;
            }
        }
    }
}

TEST(BatchPlans, WorkersTakeTheRanksBatchesInTurn) {
    BatchOptions options;
    options.batch_size = 3;
    options.seed = 2;
    options.rank = 1;
    options.world_size = 2;
    // Rank 1 of 2 over 41 windows: 21 positions after padding, so 7 batches of 3.
    const auto whole = rank_batches(41, options).index;
    for (const std::int64_t workers : {1, 2, 3, 5, 9}) {
        std::vector<std::vector<std::vector<std::int64_t>>> per_worker;
        for (std::int64_t w = 0; w < workers; ++w) {
            options.worker = w;
            options.workers = workers;
            per_worker.push_back(rank_batches(41, options).index);
            // batch_counts must agree with what each worker's plan hands out.
            EXPECT_EQ(vantrel::batch_counts(41, options).batch_count,
                      static_cast<std::int64_t>(per_worker.back().size()));
        }
        std::vector<std::vector<std::int64_t>> in_turn;
        for (std::size_t k = 0; k < whole.size(); ++k) {
            // Batch k of the rank falls to worker k % workers as its (k / workers)-th batch. With
            // 9 workers and 7 batches, workers 7 and 8 get none.
            const auto& mine = per_worker[k % static_cast<std::size_t>(workers)];
            in_turn.push_back(mine[k / static_cast<std::size_t>(workers)]);
        }
        EXPECT_EQ(in_turn, whole) << workers;
    }
}

TEST(EpochOrders, AKeyedOrderIsAPermutationFoundPositionByPosition) {
    for (const std::int64_t n : {1, 2, 3, 4, 5, 17, 1000, 4097}) {
        const auto whole = vantrel::epoch_order(n, true, 3, 1, vantrel::Permutation::Keyed);
        EXPECT_TRUE(is_permutation_of_range(whole)) << n;
        EpochOrder order(n, true, 3, 1, vantrel::Permutation::Keyed);
        // at(p) is asked from the last position down, every third, with nothing settled before it,
        // and must match the whole order.
        for (std::int64_t p = n - 1; p >= 0; p -= 3) {
            EXPECT_EQ(order.at(p), whole[static_cast<std::size_t>(p)]);
        }
    }
    const auto base = vantrel::epoch_order(1000, true, 7, 0, vantrel::Permutation::Keyed);
    EXPECT_NE(vantrel::epoch_order(1000, true, 7, 1, vantrel::Permutation::Keyed), base);
    EXPECT_NE(vantrel::epoch_order(1000, true, 8, 0, vantrel::Permutation::Keyed), base);
    // Not shuffled, a keyed order is the identity too.
    EXPECT_EQ(vantrel::epoch_order(5, false, 7, 0, vantrel::Permutation::Keyed),
              (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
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
    // shard_size is n / world_size rounded up, or down with drop_last, and batch_count is the
    // shard over batch_size rounded the same way. For n 1410 and batch_size top - 1408, n +
    // batch_size - 1 would be top + 1, yet the answer is one batch, or none with drop_last.
    const Case cases[] = {
        {top, top, 0, 1, false, top, 1},
        {top, top, 0, 1, true, top, 1},
        {top, 1, 0, 1, false, top, top},
        {top, top - 1, 0, 1, false, top, 2},
        {top, top - 1, 0, 1, true, top, 1},
        {top, 2, 0, 1, false, top, top / 2 + 1},
        {top, 2, 0, 1, true, top, top / 2},
        {top, top, 0, 2, false, top / 2 + 1, 1},
        {top, top, 1, 2, false, top / 2 + 1, 1},
        {top, 1, 0, top, false, 1, 1},
        {top, top, top - 1, top, false, 1, 1},
        {top - 1, top, top - 1, top, false, 1, 1},
        {top, 1, 0, top - 1, false, 2, 2},
        {top, 1, 1, top - 1, false, 2, 2},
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
        const auto label = ::testing::Message()
                           << "n=" << c.n << " batch_size=" << c.batch_size << " shard=" << c.rank
                           << "/" << c.world_size << " drop_last=" << c.drop_last;
        EXPECT_EQ(counts.shard_size, c.shard_size) << label;
        EXPECT_EQ(counts.batch_count, c.batch_count) << label;
        // Only small epochs are drawn out batch by batch.
        if (c.n > 100000) {
            continue;
        }
        // Small enough to draw: the plan agrees and its batches cover the shard once.
        const auto batches = all_batches(c.n, options);
        EXPECT_EQ(BatchPlan(c.n, options).shard_size(), c.shard_size) << label;
        ASSERT_EQ(static_cast<std::int64_t>(batches.size()), c.batch_count) << label;
        std::vector<std::int64_t> windows;
        for (const auto& batch : batches) {
            // No plan hands out an empty batch.
            EXPECT_FALSE(batch.empty()) << label;
            windows.insert(windows.end(), batch.begin(), batch.end());
        }
        if (!c.drop_last) {
            // Without drop_last, the batches cover exactly the shard's padded size.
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
        std::int64_t worker = 0;
        std::int64_t workers = 1;
        std::int64_t start = 0;
        const char* message = "";
    };
    // The cases hold c_str() pointers into these strings, so the strings must outlive cases.
    const char* const shard = "shard must be (rank, world_size) with 0 <= rank < world_size, got ";
    const std::string shard_2_2 = std::string(shard) + "(2, 2)";
    const std::string shard_m1_2 = std::string(shard) + "(-1, 2)";
    const std::string shard_0_0 = std::string(shard) + "(0, 0)";
    const Case cases[] = {
        {0, 0, 1, 0, 1, 0, "batch_size must be at least 1, got 0"},
        {4, 2, 2, 0, 1, 0, shard_2_2.c_str()},
        {4, -1, 2, 0, 1, 0, shard_m1_2.c_str()},
        {4, 0, 0, 0, 1, 0, shard_0_0.c_str()},
        {4, 0, 1, 3, 3, 0, "worker must be (id, n_workers) with 0 <= id < n_workers, got (3, 3)"},
        {4, 0, 1, 0, 0, 0, "worker must be (id, n_workers) with 0 <= id < n_workers, got (0, 0)"},
        {4, 0, 1, 0, 1, -1, "the start position must be at least 0, got -1"},
        {4, 1, 2, 1, 2, 10, ""},
    };
    for (const Case& c : cases) {
        BatchOptions options;
        options.batch_size = c.batch_size;
        options.rank = c.rank;
        options.world_size = c.world_size;
        options.worker = c.worker;
        options.workers = c.workers;
        options.start = c.start;
        // Validate checks the options alone; BatchPlan::make over 10 windows must then refuse with
        // the same message, or succeed.
        const vantrel::Status valid = options.Validate();
        EXPECT_EQ(valid.message, c.message);
        EXPECT_EQ(valid.code, *c.message == '\0' ? vantrel::ErrorCode::Ok
                                                 : vantrel::ErrorCode::InvalidArgument);
        const auto plan = BatchPlan::make(10, options);
        EXPECT_EQ(plan.ok(), *c.message == '\0');
        if (*c.message != '\0') {
            EXPECT_EQ(plan.status.message, c.message);
        }
    }
    // A start past the epoch's end is refused by the plan, which knows the epoch's size.
    BatchOptions past;
    past.start = 11;
    const auto plan = BatchPlan::make(10, past);
    EXPECT_FALSE(plan.ok());
    EXPECT_EQ(plan.status.message, "the start position 11 is past the epoch's 10 windows");
    // A start equal to the epoch's size is allowed and leaves nothing to hand out.
    past.start = 10;
    EXPECT_TRUE(BatchPlan::make(10, past).ok());
}

TEST(BatchStreams, HandOutThePlannedBatchesInOrderAndStopWhenDropped) {
    auto wd = std::make_shared<const WindowDataset>(small_dataset());
    // One preparing thread, and one with helpers that copy parts of each batch.
    for (const unsigned threads : {1u, 3u}) {
        for (const std::int64_t batch_size : {1, 2}) {
            BatchOptions options;
            options.batch_size = batch_size;
            options.seed = 9;
            // The plan the stream must follow, built from the same options.
            const auto planned = all_batches(wd->size(), options);
            BatchStream stream(wd, options, threads);
            ASSERT_EQ(stream.batch_count(), static_cast<std::int64_t>(planned.size()));
            for (const auto& want : planned) {
                WindowBatch batch;
                ASSERT_EQ(next_of(stream, batch, std::chrono::seconds(10)),
                          BatchStream::Next::Ready);
                EXPECT_EQ(batch.index, want) << threads;
                // With one rank, nothing is padded.
                EXPECT_EQ(batch.padded, std::vector<std::uint8_t>(want.size(), 0));
                std::vector<float> x(want.size() * 6);
                std::vector<float> y(want.size() * 2);
                ASSERT_TRUE(wd->gather(want.data(), want.size(), x.data(), y.data()).ok());
                EXPECT_EQ(std::vector<float>(batch.x.begin(), batch.x.end()), x);
                EXPECT_EQ(std::vector<float>(batch.y.begin(), batch.y.end()), y);
            }
            WindowBatch none_left;
            EXPECT_EQ(next_of(stream, none_left, std::chrono::seconds(10)),
                      BatchStream::Next::Done);

            // A stream dropped with batches still to come stops its threads.
            for (int k = 0; k < 50; ++k) {
                BatchStream dropped(wd, options, threads);
                if (k % 2 == 0) {
                    WindowBatch first;
                    // Half the streams hand out one batch before they are destroyed and half none;
                    // the test only finishes if each destructor returns.
                    next_of(dropped, first, std::chrono::seconds(10));
                }
            }
        }
    }
}

TEST(BatchStreams, ALastBatchTooSmallToSplitIsCopiedWhole) {
    // Batches of 256 windows of 64 rows x 5 features are split between the helpers; the last
    // batch of 50 windows is smaller than one part and must still be copied.
    WindowShape shape{64, 5, 2, 1};
    std::vector<TickerRows> tickers{ticker_rows(0, 2000, 5)};
    WindowIndex index;
    // 7 full batches of 256, then 50 windows: 1842 windows, each starting a row later, the last
    // ending well inside the 2000 rows.
    for (std::int64_t w = 0; w < 256 * 7 + 50; ++w) {
        index.ticker.push_back(0);
        index.start_row.push_back(w);
        index.target_start.push_back(w + 64);
    }
    auto wd = std::make_shared<const WindowDataset>(shape, std::move(tickers), std::move(index));
    for (const unsigned threads : {1u, 2u, 4u}) {
        BatchOptions options;
        options.batch_size = 256;
        options.seed = 3;
        BatchStream stream(wd, options, threads);
        std::int64_t windows = 0;
        WindowBatch batch;
        while (next_of(stream, batch, std::chrono::seconds(30)) == BatchStream::Next::Ready) {
            const std::size_t n = batch.index.size();
            std::vector<float> x(n * 64 * 5);
            std::vector<float> y(n * 2);
            ASSERT_TRUE(wd->gather(batch.index.data(), n, x.data(), y.data()).ok());
            EXPECT_EQ(std::vector<float>(batch.x.begin(), batch.x.end()), x) << threads;
            EXPECT_EQ(std::vector<float>(batch.y.begin(), batch.y.end()), y) << threads;
            windows += static_cast<std::int64_t>(n);
        }
        // Every window must arrive once over the batches, the short last one included.
        EXPECT_EQ(windows, wd->size()) << threads;
    }
}

TEST(WindowGather, MissingOutputBuffersAreRefusedNotWrittenThrough) {
    const WindowDataset wd = small_dataset();
    const std::int64_t idx = 0;
    std::vector<float> x(6);
    // With the dataset holding targets, a null X or a null Y is refused.
    EXPECT_FALSE(wd.gather(&idx, 1, x.data(), nullptr).ok());
    EXPECT_FALSE(wd.gather(&idx, 1, nullptr, x.data()).ok());
}

// A row store of 70,000 rows of two columns (two blocks of checksums) whose last block changed
// after the build, its size and modification time kept: the open reads no block, and every
// thread that reads a changed row fails with the file named while the first block still reads.
TEST(StoredRowChecks, EveryGatheringThreadRefusesAChangedBlockAndOnlyThat) {
    namespace fs = std::filesystem;
    vantrel_test::TempDir dir;
    const fs::path in = dir / "in";
    fs::create_directories(in);
    std::string text = "Date,open,close\n";
    constexpr int rows = 70000;
    for (int r = 0; r < rows; ++r) {
        text += std::to_string(1700000000 + 60 * r) + "," + std::to_string(r) + "," +
                std::to_string(r * 0.5) + "\n";
    }
    vantrel_test::write_file(in / "aaa.csv", text);
    // seq_length 16 over 70,000 rows; the build writes AAA_rows.npy, the row store altered below.
    vantrel::Result<vantrel::DatasetConfig> config = vantrel::create_config(
        in, dir / "out", {"open", "close"}, 16, 2, std::string("close"), vantrel::TimeMode::UTC_NS,
        false, vantrel::ScalerKind::Standard, vantrel::TargetAlignment::AfterWindow, std::nullopt,
        std::nullopt, std::nullopt, true);
    ASSERT_TRUE(config.is_ok()) << config.status.message;
    ASSERT_TRUE(vantrel::build_dataset(*config.value, 1, false).is_ok());
    const fs::path store = dir / "out" / "AAA_rows.npy";
    const auto written = fs::last_write_time(store);
    {
        // Opened for reading and writing without truncation, so only the byte four from the end
        // changes. The block closes the file before its write time is put back.
        std::fstream file(store, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(-4, std::ios::end);
        file.put('\x7f');
    }
    fs::last_write_time(store, written);

    vantrel::Result<WindowDataset> opened =
        vantrel::open_dataset(dir / "out" / "manifest.json", 1.0, 2, 1u, std::nullopt,
                              vantrel::RunControl{}, vantrel::WindowOrder::Time);
    ASSERT_TRUE(opened.is_ok()) << opened.status.message;
    const auto wd = std::make_shared<const WindowDataset>(std::move(*opened.value));
    const std::size_t n = static_cast<std::size_t>(wd->size());
    const std::size_t window_floats = wd->window_floats();
    std::vector<std::int64_t> early(100);
    std::iota(early.begin(), early.end(), 0);
    std::vector<std::int64_t> all(n);
    // Every window, last first, so the full gather must reach the changed end of the store.
    std::iota(all.rbegin(), all.rend(), 0);

    std::vector<vantrel::Status> early_outcomes(4);
    std::vector<vantrel::Status> all_outcomes(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::vector<float> x(early.size() * window_floats);
            std::vector<float> y(early.size() * 2);
            early_outcomes[t] = wd->gather(early.data(), early.size(), x.data(), y.data());
            std::vector<float> all_x(n * window_floats);
            std::vector<float> all_y(n * 2);
            // One thread splits its gather over helpers of its own.
            all_outcomes[t] = wd->gather(all.data(), n, all_x.data(), all_y.data(), t == 0 ? 4 : 1);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // rfind(named, 0) == 0 tests that a message starts with this text.
    const std::string named = "Row store file " + store.native() + " for ticker AAA changed";
    for (std::size_t t = 0; t < 4; ++t) {
        EXPECT_TRUE(early_outcomes[t].ok()) << early_outcomes[t].message;
        EXPECT_EQ(all_outcomes[t].code, vantrel::ErrorCode::InconsistentDataset);
        EXPECT_EQ(all_outcomes[t].message.rfind(named, 0), 0u) << all_outcomes[t].message;
    }

    // A batch stream hands the failure, with its kind, to its reader, after the batches before
    // it.
    BatchOptions options;
    options.batch_size = 4096;
    // Large batches over 3 threads: batches come out Ready until one reaches the changed block,
    // then next() returns the error instead of Done.
    BatchStream stream(wd, options, 3);
    WindowBatch batch;
    vantrel::Result<BatchStream::Next> got = stream.next(batch, std::chrono::seconds(30));
    while (got.ok() && *got.value == BatchStream::Next::Ready) {
        got = stream.next(batch, std::chrono::seconds(30));
    }
    ASSERT_FALSE(got.ok()) << "every batch was handed out";
    EXPECT_EQ(got.status.code, vantrel::ErrorCode::InconsistentDataset);
    EXPECT_EQ(got.status.message.rfind(named, 0), 0u) << got.status.message;
}

// One ticker of n + 5 rows and n windows, window a starting at row a with its targets 3 rows on.
WindowDataset row_walk_dataset(std::int64_t n) {
    WindowShape shape{3, 2, 2, 1};
    std::vector<TickerRows> tickers{ticker_rows(0, n + 5, 2)};
    WindowIndex index;
    // Window a covers rows a to a + 2 with target rows a + 3 and a + 4, so the last window, n - 1,
    // ends at row n + 3 of n + 5.
    for (std::int64_t a = 0; a < n; ++a) {
        index.ticker.push_back(0);
        index.start_row.push_back(a);
        index.target_start.push_back(a + 3);
    }
    return WindowDataset(shape, std::move(tickers), std::move(index));
}

// Every batch `batches` hands out from here on, as its window positions; each batch's X is
// checked against the windows it names.
std::vector<std::vector<std::int64_t>> drain(vantrel::BatchIterator& batches,
                                             const WindowDataset& wd) {
    std::vector<std::vector<std::int64_t>> out;
    WindowBatch batch;
    // Each batch's X must equal the formula for the windows it names.
    while (next_of(batches, batch, std::chrono::seconds(60)) == BatchStream::Next::Ready) {
        std::vector<float> x;
        std::vector<float> y;
        for (const std::int64_t a : batch.index) {
            expected_window(wd, a, x, y);
        }
        EXPECT_EQ(batch.x, (vantrel::TensorData(x.begin(), x.end())));
        out.push_back(batch.index);
    }
    return out;
}

TEST(BatchIterators, AResumedStateGivesExactlyTheRestOfTheEpoch) {
    constexpr std::int64_t n = 53;
    auto wd = std::make_shared<const WindowDataset>(row_walk_dataset(n));
    using Shard = std::pair<std::int64_t, std::int64_t>;
    // Batch sizes from 1 up to one above n, shards of one, three and four ranks, a seed of 2^63,
    // both permutations, with and without drop_last.
    for (const std::int64_t batch_size : {1, 4, 9, 60}) {
        for (const Shard& shard : {Shard{0, 1}, Shard{1, 3}, Shard{3, 4}}) {
            for (const std::uint64_t seed : {7ULL, 1ULL << 63}) {
                for (const auto permutation :
                     {vantrel::Permutation::Keyed, vantrel::Permutation::FisherYates}) {
                    for (const bool drop_last : {false, true}) {
                        vantrel::BatchRequest request;
                        request.batch_size = batch_size;
                        request.seed = seed;
                        request.shard = shard;
                        request.permutation = permutation;
                        request.drop_last = drop_last;
                        const std::string label =
                            "batch " + std::to_string(batch_size) + " shard " +
                            std::to_string(shard.first) + "/" + std::to_string(shard.second) +
                            " seed " + std::to_string(seed) + (drop_last ? " drop_last" : "");
                        auto whole = vantrel::BatchIterator::open(wd, request);
                        ASSERT_TRUE(whole.ok()) << whole.status.message;
                        const auto all = drain(*whole.value, *wd);
                        // Drained whole, the iterator must hand out exactly the batch count it
                        // reports.
                        ASSERT_EQ(static_cast<std::int64_t>(all.size()), whole.value->batch_count())
                            << label;
                        const auto count = static_cast<std::int64_t>(all.size());
                        // Stops before any batch, halfway, and after the last, so a resume yields
                        // everything, the rest, or nothing.
                        for (const std::int64_t stop : {std::int64_t{0}, count / 2, count}) {
                            auto first = vantrel::BatchIterator::open(wd, request);
                            ASSERT_TRUE(first.ok()) << first.status.message;
                            WindowBatch batch;
                            for (std::int64_t k = 0; k < stop; ++k) {
                                ASSERT_EQ(next_of(*first.value, batch, std::chrono::seconds(60)),
                                          BatchStream::Next::Ready);
                            }
                            // Saved as text, as a checkpoint holds it, and read back.
                            auto state = first.value->state();
                            ASSERT_TRUE(state.ok()) << state.status.message;
                            // The state goes through JSON text and back before it is used.
                            const std::string text =
                                vantrel::batch_state_to_json(*state.value).dump();
                            auto saved =
                                vantrel::batch_state_from_json(nlohmann::ordered_json::parse(text));
                            ASSERT_TRUE(saved.ok()) << saved.status.message;
                            // The resumed request gives only batch size, drop_last and shard;
                            // seed, permutation and position come from the saved state.
                            vantrel::BatchRequest again;
                            again.batch_size = batch_size;
                            again.drop_last = drop_last;
                            again.shard = shard;
                            again.state = *saved.value;
                            auto rest = vantrel::BatchIterator::open(wd, again);
                            ASSERT_TRUE(rest.ok()) << rest.status.message << " " << label;
                            const std::vector<std::vector<std::int64_t>> expected(
                                all.begin() + stop, all.end());
                            EXPECT_EQ(drain(*rest.value, *wd), expected)
                                << label << " stopped after " << stop;
                        }
                    }
                }
            }
        }
    }
}

TEST(BatchIterators, AStateSavedByEveryRankResumesOnOneProcessWithTheRestOfTheGlobalOrder) {
    constexpr std::int64_t n = 41;
    auto wd = std::make_shared<const WindowDataset>(row_walk_dataset(n));
    for (const std::int64_t world : {2, 3}) {
        vantrel::BatchRequest request;
        request.batch_size = 4;
        request.seed = 99;
        // The whole epoch's order on one process.
        auto one = vantrel::BatchIterator::open(wd, request);
        ASSERT_TRUE(one.ok());
        std::vector<std::int64_t> order;
        for (const auto& batch : drain(*one.value, *wd)) {
            order.insert(order.end(), batch.begin(), batch.end());
        }
        // Rank 0 of `world` takes two batches and saves; one process goes on from there.
        request.shard = {0, world};
        auto rank = vantrel::BatchIterator::open(wd, request);
        ASSERT_TRUE(rank.ok());
        WindowBatch batch;
        for (int k = 0; k < 2; ++k) {
            ASSERT_EQ(next_of(*rank.value, batch, std::chrono::seconds(60)),
                      BatchStream::Next::Ready);
        }
        auto state = rank.value->state();
        ASSERT_TRUE(state.ok());
        // Position counts windows of the global order: 2 batches × 4 windows × world ranks, so 24
        // for 3 ranks.
        EXPECT_EQ(state.value->position, 2 * 4 * world);
        vantrel::BatchRequest again;
        again.batch_size = 4;
        // Resumed as a single rank, the rest of the global order must follow from that position.
        again.shard = std::pair<std::int64_t, std::int64_t>{0, 1};
        again.state = *state.value;
        auto rest = vantrel::BatchIterator::open(wd, again);
        ASSERT_TRUE(rest.ok()) << rest.status.message;
        std::vector<std::int64_t> tail;
        for (const auto& b : drain(*rest.value, *wd)) {
            tail.insert(tail.end(), b.begin(), b.end());
        }
        EXPECT_EQ(tail, std::vector<std::int64_t>(order.begin() + 2 * 4 * world, order.end()));
    }
}

TEST(BatchIterators, BadRequestsAndStatesAreRefusedWithTheirReason) {
    auto wd = std::make_shared<const WindowDataset>(row_walk_dataset(20));
    vantrel::BatchRequest good;
    good.batch_size = 3;
    good.seed = 5;
    auto first = vantrel::BatchIterator::open(wd, good);
    ASSERT_TRUE(first.ok());
    // State of an iterator that has handed out nothing, in JSON form.
    const nlohmann::ordered_json saved = vantrel::batch_state_to_json(*first.value->state().value);
    const std::string wrong_type = "cannot continue from this state: a field has the wrong type "
                                   "(pass what BatchIterator.state_dict() returned)";
    struct Case {
        const char* label;
        // Whether the request resumes the (changed) saved state.
        bool resumes;
        // A plain function pointer; the case lambdas capture nothing, so they convert to it.
        void (*change)(vantrel::BatchRequest&, nlohmann::ordered_json&);
        std::string message;
    };
    // Cases change either the request alone or the saved JSON, which is then resumed. JSON that
    // fails to read must fail with the listed message; JSON that reads must still be refused by
    // open.
    const Case cases[] = {
        {"negative epoch", false, [](auto& r, auto&) { r.epoch = -1; },
         "epoch must be at least 0, got -1"},
        {"batch size", false, [](auto& r, auto&) { r.batch_size = 0; },
         "batch_size must be at least 1, got 0"},
        {"shard without seed", false,
         [](auto& r, auto&) {
             r.seed.reset();
             r.shard = std::pair<std::int64_t, std::int64_t>{0, 2};
         },
         "shard needs a seed when shuffling: every rank must draw the same order"},
        {"missing field", true, [](auto&, auto& s) { s.erase("position"); },
         "cannot continue from this state: it has no 'position' (pass what "
         "BatchIterator.state_dict() returned)"},
        {"text for a number", true, [](auto&, auto& s) { s["n_windows"] = "20"; }, wrong_type},
        {"negative seed", true, [](auto&, auto& s) { s["seed"] = -1; }, wrong_type},
        {"load not an object", true, [](auto&, auto& s) { s["load"] = 3; }, wrong_type},
        {"load without its seed", true, [](auto&, auto& s) { s["load"].erase("seed"); },
         wrong_type},
        {"time range of one bound", true,
         [](auto&, auto& s) { s["load"]["time_range"] = nlohmann::ordered_json::array({1}); },
         wrong_type},
        {"unknown permutation", true, [](auto&, auto& s) { s["permutation"] = "sorted"; },
         "cannot continue from this state: unknown permutation 'sorted'"},
        {"other batch size", true, [](auto& r, auto&) { r.batch_size = 4; }, ""},
    };
    for (const Case& c : cases) {
        vantrel::BatchRequest request = good;
        nlohmann::ordered_json state = saved;
        c.change(request, state);
        if (c.resumes) {
            auto read = vantrel::batch_state_from_json(state);
            if (!read.ok()) {
                EXPECT_EQ(read.status.code, vantrel::ErrorCode::InvalidArgument) << c.label;
                EXPECT_EQ(read.status.message, c.message) << c.label;
                continue;
            }
            request.state = *read.value;
        }
        auto opened = vantrel::BatchIterator::open(wd, request);
        // Every case is refused, including "other batch size": a state saved at batch size 3 does
        // not resume at 4.
        ASSERT_FALSE(opened.ok()) << c.label;
        EXPECT_EQ(opened.status.code, vantrel::ErrorCode::InvalidArgument) << c.label;
        if (!c.message.empty()) {
            EXPECT_EQ(opened.status.message, c.message) << c.label;
        }
    }
    // A state without its load (saved before states recorded it) is still read.
    nlohmann::ordered_json older = saved;
    older.erase("load");
    auto read = vantrel::batch_state_from_json(older);
    ASSERT_TRUE(read.ok()) << read.status.message;
    // The state reads with its load left empty.
    EXPECT_FALSE(read.value->load.has_value());
    // The text form keeps its keys in the order of the record.
    EXPECT_EQ(saved.begin().key(), "fingerprint");
    // Written back, the state gives the same JSON as before, with its keys in the same order.
    EXPECT_EQ(vantrel::batch_state_to_json(*read.value), older);
}

} // namespace
