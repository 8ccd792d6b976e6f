/*
 * Tests the dataset loaders get_dataset and open_dataset, the window_times columns and the scaler
 * lookup get_feature_scaler against data written by hand. DatasetFixture writes CSV files for two
 * tickers and window files through write_windows_manifest_parquet. It also fills a ManifestContent
 * whose row and window counts it keeps in step with those files, so a test can break one piece and
 * read the loader's answer. Expected tensors are recomputed from raw_value and apply_scaler_value
 * element by element. Helpers reduce a dataset's meta to (ticker, start row) keys to compare
 * selections and orders across seeds, thread counts and loaders.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "test_support.hpp"
#include "vantrel/dataset.hpp"
#include "vantrel/manifest.hpp"
#include "vantrel/window_dataset.hpp"
#include "vantrel/window_manifest.hpp"

namespace {

namespace fs = std::filesystem;
using vantrel::Dataset;
using vantrel::ManifestContent;
using vantrel::Result;
using vantrel::ScalerKind;
using vantrel::ScalerParams;
using vantrel::WindowRow;
using vantrel_test::TempDir;

// The loader's message, compared verbatim for each out-of-range percentage.
const char* const kPercentageMessage =
    "Percentage must be between 0.0 (exclusive) and 1.0 (inclusive)";

// Raw value of row r in column c of a ticker: distinct per ticker, row and column, with a NaN
// and an infinity to show that non-finite values pass through.
double raw_value(int ticker, std::int64_t r, std::size_t c) {
    if (ticker == 0 && r == 3 && c == 0) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    if (ticker == 1 && r == 2 && c == 1) {
        return std::numeric_limits<double>::infinity();
    }
    // Every value is a modest multiple of 0.125, so std::to_string's six decimals print it exactly
    // and the float cast loses nothing: ticker 1, row 4, column 2 gives 100 + 6 + 0.5 + 0.125 =
    // 106.625.
    return 100.0 * ticker + 1.5 * static_cast<double>(r) + 0.25 * static_cast<double>(c) + 0.125;
}

ScalerParams params_of(ScalerKind kind, double mean, double std, std::optional<double> lo = {},
                       std::optional<double> hi = {}) {
    // Each statistic is derived from mean and std with fixed offsets: min is mean - 3, max mean +
    // 7, median mean + 0.5, and iqr 1.5 x std. Scalers of any kind thus read distinct inputs, and
    // the clip bounds stay empty unless given.
    ScalerParams p;
    p.kind = kind;
    p.stats.mean = mean;
    p.stats.std = std;
    p.stats.min = mean - 3.0;
    p.stats.max = mean + 7.0;
    p.stats.median = mean + 0.5;
    p.stats.iqr = std * 1.5;
    p.clip_lo = lo;
    p.clip_hi = hi;
    return p;
}

// Windows as a build cuts them: length L, step 1, H rows kept free, target from start_row
// (the window-start layout) or, with `after_window`, from the row after end_row.
std::vector<WindowRow> build_windows(std::int64_t rows, std::int64_t length, std::int64_t horizon,
                                     bool has_target, bool after_window = false) {
    std::vector<WindowRow> out;
    // Ends run from length - 1 to rows - horizon - 1, giving rows - length - horizon + 1 windows:
    // 12 rows, length 3 and horizon 2 give ends 2 to 9, eight windows. Too few rows give none.
    for (std::int64_t end = length - 1; end <= rows - horizon - 1; ++end) {
        WindowRow w;
        w.start_row = end - length + 1;
        w.end_row = end;
        if (has_target) {
            // With after_window the last window's targets end on the last row: for 12 rows its end
            // is 9 and its targets are rows 10 and 11.
            w.target_start = after_window ? end + 1 : w.start_row;
            // target_end is exclusive, horizon rows past target_start.
            w.target_end = *w.target_start + horizon;
        }
        out.push_back(w);
    }
    return out;
}

// A built dataset on disk: CSV files with columns a, b, t (and an unused one), window files
// and a manifest, made without the build pipeline so each piece can be broken on purpose.
class DatasetFixture : public ::testing::Test {
public:
    TempDir dir;
    // dir is declared before in and out, whose initialisers read it, so this member order must
    // stay.
    fs::path in = dir / "in";
    fs::path out = dir / "out";
    ManifestContent manifest;
    std::vector<std::string> tickers{"AAA", "BBB"};
    // Row counts of AAA and BBB; with seq_length 3 and horizon 2 they give 8 and 5 windows.
    std::vector<std::int64_t> rows{12, 9};

    void SetUp() override {
        fs::create_directories(in);
        fs::create_directories(out);
        manifest.seq_length = 3;
        manifest.future_horizon = 2;
        manifest.feature_columns = {"a", "b"};
        manifest.target_column = "t";
        manifest.scaler_kind = ScalerKind::Standard;
        manifest.input_dir = in;
        manifest.output_dir = out;
        // write_csv and write_windows run before this ticker's stats are pushed, so their updates
        // to ticker_stats find nothing for it; input_rows and windows_created are set explicitly
        // below.
        for (std::size_t i = 0; i < tickers.size(); ++i) {
            write_csv(static_cast<int>(i), tickers[i], rows[i]);
            write_windows(tickers[i], build_windows(rows[i], 3, 2, true));
            vantrel::TickerStats stats;
            stats.ticker = tickers[i];
            stats.input_rows = static_cast<std::uint64_t>(rows[i]);
            // rows - 4 is the count build_windows yields for length 3 and horizon 2.
            stats.windows_created = static_cast<std::uint64_t>(rows[i] - 4);
            // Different kinds per column and ticker, so that a mix-up of scalers shows.
            const double shift = 10.0 * static_cast<double>(i);
            // The second "a" entry must never be used, and "t" carries parameters though it is no
            // feature; the ten-unit shift keeps the two tickers' parameters apart.
            stats.feature_scalers = {
                {"t", params_of(ScalerKind::Robust, 1.0, 1.0)},
                {"b", params_of(ScalerKind::MinMax, 2.0 + shift, 1.0, -0.5, 20.0)},
                {"a", params_of(ScalerKind::Standard, 5.0 + shift, 2.5)},
                {"a", params_of(ScalerKind::None, 0.0, 1.0)},
            };
            manifest.ticker_stats.push_back(stats);
            // total_windows sums the counts, 8 + 5 = 13; later rewrites of window files change
            // windows_created but not this total.
            manifest.total_windows += stats.windows_created;
        }
        manifest.total_tickers = tickers.size();
        // The index maps tickers to ticker_stats positions and must be rebuilt whenever that
        // vector is reordered or extended, as later tests do.
        manifest.build_ticker_index();
    }

    // Header Date,b,junk,a,t: the feature columns are not in manifest order on purpose.
    void write_csv(int ticker, const std::string& name, std::int64_t n) {
        std::string text = "Date,b,junk,a,t\n";
        for (std::int64_t r = 0; r < n; ++r) {
            // Times in seconds, one minute apart; row_ns below gives row r's instant in
            // nanoseconds.
            text += std::to_string(1700000000 + r * 60);
            // The CSV columns b, junk, a and t hold raw columns 1, 9, 0 and 2. Manifest feature j
            // (a, then b) is therefore raw column j, and the target t is raw column 2.
            for (const std::size_t c : {1, 9, 0, 2}) {
                const double v = raw_value(ticker, r, c);
                text += ",";
                // Non-finite values are written as the words nan and inf.
                text += std::isnan(v) ? "nan" : std::isinf(v) ? "inf" : std::to_string(v);
            }
            text += "\n";
        }
        // The file is named by the lower-case ticker; the loader finds it by a normalised name, as
        // CsvFilesAreFoundByTheirNormalisedTicker shows.
        vantrel_test::write_file(in / (lower(name) + ".csv"), text);
        // As a build does, the manifest records the rows the file has.
        for (vantrel::TickerStats& stats : manifest.ticker_stats) {
            if (stats.ticker == name) {
                stats.input_rows = static_cast<std::uint64_t>(n);
            }
        }
    }

    static std::string lower(std::string s) {
        std::transform(s.begin(), s.end(), s.begin(),
                       [](char c) { return static_cast<char>(std::tolower(c)); });
        return s;
    }

    // Writes a ticker's window file and, as a build does, records its count in the manifest.
    void write_windows(const std::string& ticker, const std::vector<WindowRow>& windows) {
        std::string error;
        // ASSERT_TRUE in a void helper returns from the helper only; the calling test goes on with
        // the failure recorded.
        ASSERT_TRUE(vantrel::write_windows_manifest_parquet(
            (out / (ticker + "_windows.parquet")).string(), windows, &error))
            << error;
        for (vantrel::TickerStats& stats : manifest.ticker_stats) {
            if (stats.ticker == ticker) {
                stats.windows_created = windows.size();
            }
        }
    }

    Dataset load(double percentage = 1.0, unsigned threads = 2,
                 std::optional<std::uint64_t> seed = std::nullopt) {
        Result<Dataset> result = vantrel::get_dataset(manifest, percentage, threads, seed);
        EXPECT_TRUE(result.is_ok()) << result.status.message;
        // On failure an empty Dataset comes back after the failure is recorded, so the test
        // continues and its size checks fail as well.
        return result.is_ok() ? std::move(*result.value) : Dataset{};
    }

    std::string load_error(double percentage = 1.0) {
        // A failed load must have a non-ok status and no value; the message is returned for exact
        // comparison.
        Result<Dataset> result = vantrel::get_dataset(manifest, percentage, 2);
        EXPECT_FALSE(result.status.ok());
        EXPECT_FALSE(result.value.has_value());
        return result.status.message;
    }

    int ticker_number(const std::string& ticker) const {
        const auto found = std::find(tickers.begin(), tickers.end(), ticker);
        // An unknown ticker yields tickers.size(), which the ASSERT_LT(t, 2) checks catch.
        return static_cast<int>(found - tickers.begin());
    }

    // The parameters the loader must use for feature j of a ticker: the first entry by name.
    ScalerParams expected_params(int ticker, std::size_t j) const {
        const std::string& name = manifest.feature_columns[j];
        const auto& stats = manifest.ticker_stats[static_cast<std::size_t>(ticker)];
        // For "a" this returns the Standard entry and never the later None one.
        for (const auto& entry : stats.feature_scalers) {
            if (entry.feature == name) {
                return entry.params;
            }
        }
        ADD_FAILURE() << "no parameters for " << name;
        return {};
    }
};

using Window = std::tuple<std::string, std::int64_t>;

std::multiset<Window> windows_of(const Dataset& ds) {
    // A multiset ignores order but counts repeats, so a window loaded twice shows as a difference.
    std::multiset<Window> out;
    for (const auto& m : ds.meta) {
        out.emplace(m.ticker, m.start_row);
    }
    return out;
}

void expect_same_bits(float expected, float actual, const std::string& where) {
    // NaN compares unequal to itself, so an expected NaN is matched with isnan rather than
    // EXPECT_EQ.
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(actual)) << where;
    } else {
        EXPECT_EQ(expected, actual) << where;
    }
}

// Every element of X is the stored scaler applied to its CSV value, every element of Y the raw
// target value, and meta names the rows; checked for several thread counts.
TEST_F(DatasetFixture, TensorsMatchScaledCsvRowsWindowByWindow) {
    // One, two and seven threads must all give the same tensors; seven is more threads than there
    // are tickers.
    for (const unsigned threads : {1u, 2u, 7u}) {
        const Dataset ds = load(1.0, threads);
        // (12 - 4) + (9 - 4) = 13 windows.
        const std::int64_t expected_windows = (12 - 4) + (9 - 4);
        ASSERT_EQ(ds.n_windows(), expected_windows);
        ASSERT_EQ(ds.seq_length(), 3);
        ASSERT_EQ(ds.n_features(), 2);
        ASSERT_EQ(ds.n_target_features(), 1);
        ASSERT_EQ(ds.Y.dim0, expected_windows);
        ASSERT_EQ(ds.Y.dim1, 2);
        // X holds 13 windows x 3 steps x 2 features = 78 floats, and Y holds 13 x 2 target steps.
        ASSERT_EQ(ds.X.data.size(), static_cast<std::size_t>(expected_windows * 3 * 2));
        ASSERT_EQ(ds.Y.data.size(), static_cast<std::size_t>(expected_windows * 2));
        ASSERT_EQ(ds.meta.size(), static_cast<std::size_t>(expected_windows));
        // Horizon 2 differs from seq_length 3, so X and Y do not line up step by step.
        EXPECT_FALSE(ds.aligned_by_window_and_time());

        // Tickers in ticker_stats order; every window of each exactly once.
        std::multiset<Window> expected;
        for (std::size_t t = 0; t < tickers.size(); ++t) {
            for (const auto& w : build_windows(rows[t], 3, 2, true)) {
                expected.emplace(tickers[t], w.start_row);
            }
        }
        EXPECT_EQ(windows_of(ds), expected);
        // Only the ticker order is fixed; windows within a ticker may come in any order.
        EXPECT_TRUE(std::is_sorted(ds.meta.begin(), ds.meta.end(),
                                   [&](const auto& x, const auto& y) {
                                       return ticker_number(x.ticker) < ticker_number(y.ticker);
                                   }));

        for (std::int64_t i = 0; i < ds.n_windows(); ++i) {
            const auto& m = ds.meta[static_cast<std::size_t>(i)];
            const int t = ticker_number(m.ticker);
            ASSERT_LT(t, 2);
            EXPECT_EQ(m.end_row, m.start_row + 2);
            ASSERT_TRUE(m.target_start.has_value());
            // Under the default alignment, targets start at the window's own first row.
            EXPECT_EQ(*m.target_start, m.start_row);
            EXPECT_EQ(m.target_end, m.start_row + 2);
            for (std::int64_t s = 0; s < 3; ++s) {
                for (std::size_t j = 0; j < 2; ++j) {
                    // Raw column j is feature j. Ticker 0, row 3, column 0 is NaN, so AAA's
                    // windows starting at rows 1 to 3 carry a NaN through the scaler.
                    const double raw = raw_value(t, m.start_row + s, j);
                    const float want = static_cast<float>(
                        vantrel::apply_scaler_value(raw, expected_params(t, j)));
                    // X is laid out by window, then step, then feature: element (i, s, j) sits at
                    // (i * 3 + s) * 2 + j.
                    expect_same_bits(want, ds.X.data[static_cast<std::size_t>((i * 3 + s) * 2) + j],
                                     "X window " + std::to_string(i));
                }
            }
            for (std::int64_t h = 0; h < 2; ++h) {
                // Y holds the unscaled target, raw column 2, at i * 2 + h.
                EXPECT_EQ(ds.Y.data[static_cast<std::size_t>(i * 2 + h)],
                          static_cast<float>(raw_value(t, m.start_row + h, 2)))
                    << "Y window " << i;
            }
        }
    }
}

// Windows whose targets follow their last row load Y from those rows; the last window of each
// ticker reads up to the last CSV row, which the loader's bounds check admits.
TEST_F(DatasetFixture, TargetsAfterTheWindowLoadTheFollowingRows) {
    // The alignment in the manifest and the window files must agree, so both are switched.
    manifest.target_alignment = vantrel::TargetAlignment::AfterWindow;
    for (std::size_t t = 0; t < tickers.size(); ++t) {
        write_windows(tickers[t], build_windows(rows[t], 3, 2, true, true));
    }
    const Dataset ds = load();
    // After-window targets keep the same counts, 8 + 5.
    ASSERT_EQ(ds.n_windows(), 13);
    std::set<std::string> reaching_last_row;
    for (std::size_t i = 0; i < ds.meta.size(); ++i) {
        const auto& m = ds.meta[i];
        const int t = ticker_number(m.ticker);
        ASSERT_TRUE(m.target_start.has_value());
        EXPECT_EQ(*m.target_start, m.end_row + 1);
        EXPECT_EQ(m.target_end, m.end_row + 3);
        // target_end is exclusive, so a window whose targets end on the last CSV row has
        // target_end equal to the row count, 12 for AAA and 9 for BBB.
        if (m.target_end == rows[static_cast<std::size_t>(t)]) {
            reaching_last_row.insert(m.ticker);
        }
        for (std::int64_t h = 0; h < 2; ++h) {
            EXPECT_EQ(ds.Y.data[i * 2 + static_cast<std::size_t>(h)],
                      static_cast<float>(raw_value(t, m.end_row + 1 + h, 2)))
                << "Y window " << i;
        }
    }
    EXPECT_EQ(reaching_last_row, (std::set<std::string>{"AAA", "BBB"}));
}

TEST_F(DatasetFixture, PercentageOutsideOpenUnitIntervalFails) {
    // Zero and negative zero fall on the excluded lower bound, NaN fails every comparison, and
    // 1.0000001 lies just above 1.
    for (const double p : {0.0, -0.5, 1.5, std::nan(""), -0.0, 1.0000001}) {
        EXPECT_EQ(load_error(p), kPercentageMessage) << p;
    }
}

// keep = min(n, ceil(n * p)) in double precision, at least one window per ticker that has any:
// 100 x 0.07 is 7.000000000000001 and keeps 8, while 10 x 0.3 rounds to exactly 3.0.
TEST_F(DatasetFixture, SubsamplingKeepsCeilingOfShareAndAtLeastOne) {
    // Without a target column, windows need no target range, so build_windows with horizon 0
    // serves.
    manifest.target_column.reset();
    // AAA is rewritten with 110 rows so that up to 100 windows of length 3 fit.
    write_csv(0, "AAA", 110);
    struct Case {
        std::int64_t windows;
        double percentage;
        std::size_t kept;
    };
    const Case cases[] = {{100, 0.07, 8}, {10, 0.3, 3}, {3, 0.5, 2},  {10, 1e-12, 1},
                          {10, 1.0, 10},  {7, 0.999, 7}, {1, 0.01, 1}, {100, 0.5, 50}};
    for (const Case& c : cases) {
        // Windows of length 3 and no target horizon fit in windows + 2 rows.
        write_windows("AAA", build_windows(c.windows + 2, 3, 0, false));
        // BBB has no windows, so every kept window comes from AAA.
        write_windows("BBB", {});
        const Dataset ds = load(c.percentage);
        EXPECT_EQ(ds.meta.size(), c.kept) << c.windows << " at " << c.percentage;
        const std::multiset<Window> drawn = windows_of(ds);
        // As many distinct keys as kept windows shows the draw has no repeats.
        const std::set<Window> distinct(drawn.begin(), drawn.end());
        EXPECT_EQ(distinct.size(), c.kept) << "a window was drawn twice";
    }
}

TEST_F(DatasetFixture, TinyPercentageKeepsOneWindowOfEveryTicker) {
    // 8 x 1e-12 and 5 x 1e-12 both round up to one window.
    const Dataset ds = load(1e-12);
    ASSERT_EQ(ds.meta.size(), 2u);
    // The kept windows follow ticker_stats order, AAA first.
    EXPECT_EQ(ds.meta[0].ticker, "AAA");
    EXPECT_EQ(ds.meta[1].ticker, "BBB");
}

TEST_F(DatasetFixture, EmptyWindowFilesContributeNothingUntilNothingIsLeft) {
    write_windows("AAA", {});
    // Only BBB's five windows remain.
    const Dataset ds = load();
    EXPECT_EQ(ds.meta.size(), 5u);
    EXPECT_TRUE(std::all_of(ds.meta.begin(), ds.meta.end(),
                            [](const auto& m) { return m.ticker == "BBB"; }));

    write_windows("BBB", {});
    // manifest.total_windows still reads 13, so the load passes its zero-windows check and fails
    // only once subsampling leaves nothing.
    EXPECT_EQ(load_error(), "No windows after subsampling");
}

// Unseeded loads draw a fresh order each time; seeded loads repeat exactly, whatever the
// number of threads.
TEST_F(DatasetFixture, SeedsReproduceSelectionAndOrder) {
    const auto starts = [](const Dataset& ds) {
        std::vector<Window> v;
        for (const auto& m : ds.meta) {
            v.emplace_back(m.ticker, m.start_row);
        }
        return v;
    };
    // At 0.6, AAA keeps ceil(8 x 0.6) = ceil(4.8) = 5 windows, and BBB keeps 3, since 5 x 0.6
    // rounds to exactly 3.0.
    const auto seeded = starts(load(0.6, 1, 42));
    EXPECT_EQ(seeded.size(), 5u + 3u);
    // Five and two threads must reproduce the single-thread draw key for key.
    EXPECT_EQ(starts(load(0.6, 5, 42)), seeded);
    EXPECT_EQ(starts(load(0.6, 2, 42)), seeded);

    // Different seeds, or none, pick other windows or orders (a clash is vanishingly rare:
    // 8 of 13 windows in 8! x 5! orders).
    std::set<std::vector<Window>> orders;
    // Three seeds and two unseeded loads at 1.0 all keep the 13 windows, so the five results
    // differ only in order and must be five distinct orders.
    for (const std::uint64_t seed : {1u, 2u, 3u}) {
        orders.insert(starts(load(1.0, 2, seed)));
    }
    orders.insert(starts(load(1.0, 2)));
    orders.insert(starts(load(1.0, 2)));
    EXPECT_EQ(orders.size(), 5u);
    // Every order holds the same multiset of windows as the first in the set.
    std::multiset<Window> first(orders.begin()->begin(), orders.begin()->end());
    for (const auto& order : orders) {
        EXPECT_EQ(std::multiset<Window>(order.begin(), order.end()), first);
    }
}

TEST_F(DatasetFixture, WithoutTargetColumnYIsEmpty) {
    // The target column is dropped, and window files without target ranges are written to match.
    manifest.target_column.reset();
    write_windows("AAA", build_windows(12, 3, 2, false));
    write_windows("BBB", build_windows(9, 3, 2, false));
    const Dataset ds = load();
    EXPECT_EQ(ds.n_windows(), 13);
    // All three dimensions of Y are zero, not only its data.
    EXPECT_EQ(std::make_tuple(ds.Y.dim0, ds.Y.dim1, ds.Y.dim2), std::make_tuple(0, 0, 0));
    EXPECT_TRUE(ds.Y.data.empty());
    EXPECT_EQ(ds.n_target_features(), 0);
    EXPECT_FALSE(ds.aligned_by_window_and_time());
}

TEST_F(DatasetFixture, AlignedWhenHorizonEqualsSequenceLength) {
    // Horizon 3 equals seq_length 3; build_windows then gives 7 and 4 windows, and Y has three
    // steps per window.
    manifest.future_horizon = 3;
    write_windows("AAA", build_windows(12, 3, 3, true));
    write_windows("BBB", build_windows(9, 3, 3, true));
    const Dataset ds = load();
    EXPECT_EQ(ds.Y.dim1, 3);
    EXPECT_TRUE(ds.aligned_by_window_and_time());
}

// A window without a target range under a manifest that names a target column would leave its
// row of Y at zero: the load refuses the file instead.
TEST_F(DatasetFixture, WindowWithoutTargetRangeUnderATargetColumnIsRefused) {
    auto windows = build_windows(12, 3, 2, true);
    // Every second window loses its range, starting with record 0, which the message names.
    for (std::size_t k = 0; k < windows.size(); k += 2) {
        windows[k].target_start.reset();
        windows[k].target_end.reset();
    }
    write_windows("AAA", windows);
    EXPECT_EQ(load_error(), "Dataset is inconsistent for ticker AAA: record 0 has no target rows, "
                            "manifest names target column t; rebuild the dataset");
}

// A window whose own span is not seq_length rows is not one the build cut: the load refuses it
// rather than fill seq_length rows from its start.
TEST_F(DatasetFixture, WindowWhoseSpanIsNotSequenceLengthIsRefused) {
    WindowRow w;
    w.start_row = 4;
    w.end_row = 4; // span of one row, seq_length 3
    w.target_start = 4;
    w.target_end = 6;
    // BBB is emptied, so the bad window is the only one in the load.
    write_windows("AAA", {w});
    write_windows("BBB", {});
    EXPECT_EQ(load_error(), "Dataset is inconsistent for ticker AAA: record 0 spans rows [4, 4], "
                            "manifest says seq_length 3; rebuild the dataset");
}

TEST_F(DatasetFixture, CsvFilesAreFoundByTheirNormalisedTicker) {
    // " bB b" normalises to BBB; the ending counts in any case, and another ending is no ticker
    // file.
    fs::rename(in / "bbb.csv", in / " bB b.txt");
    EXPECT_EQ(load_error(), "Cannot find input CSV for ticker: BBB");
    fs::rename(in / " bB b.txt", in / " bB b.CSV");
    // With the upper-case ending .CSV the file is found again and all 13 windows load.
    EXPECT_EQ(load().n_windows(), 13);
    // A second file of the ticker: the load reads neither, and names both.
    fs::copy_file(in / " bB b.CSV", in / "BBB.csv.gz");
    EXPECT_EQ(load_error(), "Duplicate ticker BBB from files " + (in / " bB b.CSV").string() +
                                " and " + (in / "BBB.csv.gz").string());
}

TEST_F(DatasetFixture, PathOverloadReadsManifestFile) {
    vantrel::Manifest file;
    file.content = manifest;
    std::string error;
    ASSERT_TRUE(file.write_to_file(out / "manifest.json", error)) << error;
    // The file holds the same manifest, so the load with seed 9 yields the same 13 windows.
    const Result<Dataset> result = vantrel::get_dataset(out / "manifest.json", 1.0, 2, 9);
    ASSERT_TRUE(result.is_ok()) << result.status.message;
    EXPECT_EQ(result.value->n_windows(), 13);

    // A missing manifest fails when opened, and the message names the path.
    const Result<Dataset> missing = vantrel::get_dataset(out / "nope.json", 1.0, 2);
    EXPECT_FALSE(missing.status.ok());
    EXPECT_EQ(missing.status.message,
              "Failed to open file for reading: " + (out / "nope.json").string());
}

// Each failure of the load in the order the checks run, caused one at a time.
TEST_F(DatasetFixture, FailuresReportTheirMessages) {
    // Each case holds a name, a change to the fixture's dataset and the expected message, which
    // may depend on the fixture's paths.
    struct Case {
        const char* name;
        std::function<void(DatasetFixture&)> breakit;
        std::function<std::string(DatasetFixture&)> message;
    };
    const auto fixed = [](std::string text) { return [text](DatasetFixture&) { return text; }; };
    // Replaces BBB's windows with one record whose target start and end both equal `target`, or
    // are both empty when it is nullopt.
    const auto window = [](std::int64_t start, std::int64_t end,
                           std::optional<std::int64_t> target) {
        return [=](DatasetFixture& f) {
            WindowRow w;
            w.start_row = start;
            w.end_row = end;
            w.target_start = target;
            w.target_end = target;
            f.write_windows("BBB", {w});
        };
    };
    // A message ending in a path below the fixture's directory.
    const auto at = [](std::string text, std::string relative) {
        return [text, relative](DatasetFixture& f) { return text + (f.dir / relative).string(); };
    };
    // Cases follow the loader's check order: manifest totals and directories, ticker names, window
    // files, CSV files, scaler parameters, columns, then row bounds. The NUL message's length, 33
    // characters of text plus 4 of ticker, keeps the embedded NUL. BBB has 9 rows, so window [7,
    // 7] with seq_length 3 needs rows 7 to 9 and fails.
    const std::vector<Case> cases = {
        {"zero windows", [](DatasetFixture& f) { f.manifest.total_windows = 0; },
         fixed("Manifest reports zero windows")},
        {"missing output dir", [](DatasetFixture& f) { f.manifest.output_dir = f.dir / "gone"; },
         at("Output directory does not exist: ", "gone")},
        {"empty input dir", [](DatasetFixture& f) { f.manifest.input_dir.clear(); },
         fixed("Input directory does not exist: ")},
        {"missing input dir", [](DatasetFixture& f) { f.manifest.input_dir = f.dir / "gone"; },
         at("Input directory does not exist: ", "gone")},
        {"input is a file", [](DatasetFixture& f) { f.manifest.input_dir = f.in / "aaa.csv"; },
         at("Input directory does not exist: ", "in/aaa.csv")},
        {"separator in ticker",
         [](DatasetFixture& f) { f.manifest.ticker_stats[1].ticker = "../in/BBB"; },
         fixed("Invalid ticker name in manifest: ../in/BBB")},
        {"NUL in ticker",
         [](DatasetFixture& f) { f.manifest.ticker_stats[1].ticker = std::string("BB\0B", 4); },
         fixed(std::string("Invalid ticker name in manifest: BB\0B", 37))},
        {"window file missing",
         [](DatasetFixture& f) { fs::remove(f.out / "AAA_windows.parquet"); },
         at("Window manifest not found for ticker: AAA at ", "out/AAA_windows.parquet")},
        {"window file unreadable",
         [](DatasetFixture& f) {
             vantrel_test::write_file(f.out / "AAA_windows.parquet", "not a window file at all");
         },
         [](DatasetFixture& f) {
             const std::string p = (f.out / "AAA_windows.parquet").string();
             return "Failed to read window manifest: " + p +
                    ": Invalid manifest header while reading: " + p;
         }},
        {"csv missing", [](DatasetFixture& f) { fs::remove(f.in / "bbb.csv"); },
         fixed("Cannot find input CSV for ticker: BBB")},
        {"csv unreadable",
         [](DatasetFixture& f) { vantrel_test::write_file(f.in / "bbb.csv", "When,a\n1,2\n"); },
         fixed("Failed to read CSV for ticker BBB: CSV must have header with first column 'Date' "
               "(found 'When')")},
        {"ticker not indexed", [](DatasetFixture& f) { f.manifest.ticker_index.erase("BBB"); },
         fixed("Scaler parameters missing for ticker: BBB")},
        {"stale index position", [](DatasetFixture& f) { f.manifest.ticker_index["BBB"] = 7; },
         fixed("Scaler parameters missing for ticker: BBB")},
        {"feature without parameters",
         [](DatasetFixture& f) {
             auto& scalers = f.manifest.ticker_stats[1].feature_scalers;
             // Erases BBB's entry for "b", at index 1 after "t", leaving "t" and both "a" entries.
             scalers.erase(scalers.begin() + 1);
         },
         fixed("Scaler parameters missing for feature 'b' in ticker BBB")},
        {"feature not in csv",
         [](DatasetFixture& f) {
             // The column gets parameters for every ticker, so the load gets as far as the CSV
             // column check, whose message offers the closest existing column.
             f.manifest.feature_columns.push_back("junk2");
             for (auto& s : f.manifest.ticker_stats) {
                 s.feature_scalers.push_back({"junk2", params_of(ScalerKind::None, 0, 1)});
             }
         },
         fixed("Feature column not found in CSV: junk2 (columns: Date, b, junk, a, t; closest: "
               "'junk')")},
        {"target not in csv", [](DatasetFixture& f) { f.manifest.target_column = "volume"; },
         fixed("Target column not found in CSV: volume (columns: Date, b, junk, a, t)")},
        {"negative end", window(-3, -1, 0), fixed("Window end index is negative")},
        {"end beyond rows", window(7, 9, 7), fixed("Not enough rows in CSV for window [7, 9]")},
        {"negative start", window(-1, 1, 0), fixed("Not enough rows in CSV for window [-1, 1]")},
        {"sequence beyond rows", window(7, 7, 7),
         fixed("Not enough rows in CSV for window [7, 7]")},
        {"start at int64 max", window(std::numeric_limits<std::int64_t>::max(), 2, 0),
         fixed("Not enough rows in CSV for window [9223372036854775807, 2]")},
        {"target beyond rows", window(6, 8, 8), fixed("Target rows out of bounds for ticker BBB")},
        {"negative target", window(0, 2, -1), fixed("Target rows out of bounds for ticker BBB")},
        {"huge target", window(0, 2, std::numeric_limits<std::int64_t>::max()),
         fixed("Target rows out of bounds for ticker BBB")},
        {"sequence longer than the csv",
         [window](DatasetFixture& f) {
             window(0, 2, 0)(f);
             // AAA is emptied so the failure comes from BBB, whose 9 rows cannot hold a 10-row
             // sequence.
             f.write_windows("AAA", {});
             f.manifest.seq_length = 10;
         },
         fixed("Not enough rows in CSV for window [0, 2]")},
    };
    for (const Case& c : cases) {
        DatasetFixture& f = *this;
        // Each case starts from a fresh dataset.
        fs::remove_all(in);
        fs::remove_all(out);
        // The manifest is reset before SetUp because SetUp appends to ticker_stats and adds to
        // total_windows instead of replacing them.
        manifest = ManifestContent{};
        SetUp();
        c.breakit(f);
        const Result<Dataset> result = vantrel::get_dataset(manifest, 1.0, 2);
        EXPECT_FALSE(result.status.ok()) << c.name;
        EXPECT_FALSE(result.value.has_value()) << c.name;
        // The expected message is built after the change, so it sees the fixture's current paths.
        EXPECT_EQ(result.status.message, c.message(f)) << c.name;
    }
}

// With two tickers failing in phase 1, the first in ticker_stats order is reported.
TEST_F(DatasetFixture, FirstFailingTickerInManifestOrderIsReported) {
    // Both window files are gone, so both tickers fail.
    fs::remove(out / "AAA_windows.parquet");
    fs::remove(out / "BBB_windows.parquet");
    // Repeated because the load runs on two threads: whichever ticker fails first in time, AAA
    // must be the one reported.
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(load_error(), "Window manifest not found for ticker: AAA at " +
                                    (out / "AAA_windows.parquet").string());
    }
}

// A ticker listed twice in ticker_stats would contribute its windows twice: no build writes
// such a manifest, so the load refuses it.
TEST_F(DatasetFixture, DuplicateTickerEntriesAreRefused) {
    manifest.ticker_stats.push_back(manifest.ticker_stats[0]);
    // The rebuilt index is consistent, so the refusal comes from the repeated entry itself.
    manifest.build_ticker_index();
    EXPECT_EQ(load_error(), "Dataset is inconsistent for ticker AAA: listed more than once in "
                            "the manifest; rebuild the dataset");
}

class FeatureScalerLookup : public ::testing::Test {
protected:
    ManifestContent manifest;
    void SetUp() override {
        vantrel::TickerStats stats;
        stats.ticker = "AAPL";
        // "close" appears twice with different kinds; the lookup must return the first, Standard
        // with mean 10 and std 2.
        stats.feature_scalers = {{"close", params_of(ScalerKind::Standard, 10.0, 2.0)},
                                 {"open", params_of(ScalerKind::MinMax, 1.0, 1.0)},
                                 {"close", params_of(ScalerKind::Robust, 99.0, 9.0)}};
        manifest.ticker_stats.push_back(stats);
        manifest.build_ticker_index();
    }
};

TEST_F(FeatureScalerLookup, FindsFirstEntryAndRoundTrips) {
    const Result<vantrel::FittedScaler> found =
        vantrel::get_feature_scaler(manifest, "AAPL", "close");
    ASSERT_TRUE(found.is_ok()) << found.status.message;
    EXPECT_EQ(found.value->params().kind, ScalerKind::Standard);
    EXPECT_EQ(found.value->params().stats.mean, 10.0);
    // The standard scaler's inverse gives 1.5 x 2 + 10 = 13, and transform maps 13 back to (13 -
    // 10) / 2 = 1.5.
    EXPECT_EQ(vantrel::inverse_transform_value(*found.value, 1.5), 13.0);
    EXPECT_EQ(found.value->transform(13.0), 1.5);

    // An independent copy: later changes to the manifest do not reach it.
    manifest.ticker_stats[0].feature_scalers[0].params.stats.mean = -1.0;
    EXPECT_EQ(found.value->params().stats.mean, 10.0);
}

TEST_F(FeatureScalerLookup, ExactNamesOnly) {
    struct Case {
        std::string ticker, feature, message;
    };
    // Names must match exactly: a different case or trailing blank finds nothing, and an empty
    // feature name is reported like any other.
    const Case cases[] = {
        {"aapl", "close", "Ticker not found in manifest: aapl"},
        {"AAPL ", "close", "Ticker not found in manifest: AAPL "},
        {"AAPL", "Close", "Scaler parameters not found for feature 'Close' in ticker AAPL"},
        {"AAPL", "", "Scaler parameters not found for feature '' in ticker AAPL"},
    };
    for (const Case& c : cases) {
        const auto result = vantrel::get_feature_scaler(manifest, c.ticker, c.feature);
        EXPECT_FALSE(result.status.ok());
        EXPECT_FALSE(result.value.has_value());
        EXPECT_EQ(result.status.message, c.message);
    }
}

TEST_F(FeatureScalerLookup, UnbuiltOrStaleIndexMeansAbsentTicker) {
    // With the index cleared the ticker is absent although ticker_stats still holds it, so lookups
    // go through the index alone.
    manifest.ticker_index.clear();
    EXPECT_EQ(vantrel::get_feature_scaler(manifest, "AAPL", "close").status.message,
              "Ticker not found in manifest: AAPL");
    manifest.ticker_index["AAPL"] = 1; // beyond the one entry
    EXPECT_EQ(vantrel::get_feature_scaler(manifest, "AAPL", "close").status.message,
              "Ticker not found in manifest: AAPL");
}

TEST_F(FeatureScalerLookup, PathOverloadReadsTheFileAnew) {
    TempDir dir;
    // Before the file is written, the path overload fails when opening it.
    const Result<vantrel::FittedScaler> missing =
        vantrel::get_feature_scaler(dir / "manifest.json", "AAPL", "close");
    EXPECT_EQ(missing.status.message,
              "Failed to open file for reading: " + (dir / "manifest.json").string());

    vantrel::Manifest file;
    file.content = manifest;
    std::string error;
    ASSERT_TRUE(file.write_to_file(dir / "manifest.json", error)) << error;
    // Each call reads the file written above; MSFT, absent from it, gets the same message as with
    // an in-memory manifest.
    const auto found = vantrel::get_feature_scaler(dir / "manifest.json", "AAPL", "open");
    ASSERT_TRUE(found.is_ok()) << found.status.message;
    EXPECT_EQ(found.value->params().kind, ScalerKind::MinMax);
    EXPECT_EQ(vantrel::get_feature_scaler(dir / "manifest.json", "MSFT", "open").status.message,
              "Ticker not found in manifest: MSFT");
}

} // namespace

TEST_F(DatasetFixture, TimeRangeKeepsWindowsWhoseEveryRowLiesInside) {
    // Rows are minutes from 1700000000 s; the range covers rows 2 to 7.
    const auto row_ns = [](std::int64_t r) { return (1700000000LL + r * 60) * 1000000000LL; };
    const vantrel::TimeRange range{row_ns(2), row_ns(8)};
    struct Case {
        const char* name;
        bool after_window;
        std::int64_t windows;
    };
    // With window-start targets, AAA starts 2 to 5 and BBB starts 2 to 4 keep every row within 2
    // to 7, giving 4 + 3. After-window targets reach end_row + 2, so only starts 2 and 3 fit,
    // giving 2 + 2.
    for (const Case& c : {Case{"targets inside the window", false, 4 + 3},
                          Case{"targets after the window", true, 2 + 2}}) {
        SCOPED_TRACE(c.name);
        manifest.target_alignment = c.after_window ? vantrel::TargetAlignment::AfterWindow
                                                   : vantrel::TargetAlignment::WindowStart;
        for (std::size_t t = 0; t < tickers.size(); ++t) {
            write_windows(tickers[t], build_windows(rows[t], 3, 2, true, c.after_window));
        }
        Result<Dataset> result = vantrel::get_dataset(manifest, 1.0, 2, 1, range);
        ASSERT_TRUE(result.is_ok()) << result.status.message;
        EXPECT_EQ(result.value->n_windows(), c.windows);
        for (const auto& m : result.value->meta) {
            EXPECT_GE(std::min(m.start_row, *m.target_start), 2);
            // target_end is exclusive, so the last target row is target_end - 1.
            EXPECT_LT(std::max(m.end_row, *m.target_end - 1), 8);
        }
        // Open sides, and a range no window fits.
        EXPECT_EQ(vantrel::get_dataset(manifest, 1.0, 2, 1, vantrel::TimeRange{})
                      .value->n_windows(),
                  13);
        // A range beginning at row 100, past every row, admits no window, and the load fails.
        const auto none = vantrel::get_dataset(manifest, 1.0, 2, 1,
                                               vantrel::TimeRange{row_ns(100), std::nullopt});
        EXPECT_EQ(none.status.message, "No windows inside the time range");
    }
}

TEST_F(DatasetFixture, RelativeInputDirectoryFallsBackToTheRecordedAbsolutePath) {
    // Seed 5 fixes the draw, so the later load can be compared with this one byte for byte.
    const Dataset reference = load(1.0, 2, 5);
    // A relative input directory is looked for beside the dataset, never in the working
    // directory; the message names where it was looked for.
    manifest.input_dir = "no/such/relative/dir";
    EXPECT_EQ(load_error(), "Input directory does not exist: " +
                                (manifest.output_dir / "no/such/relative/dir").native());
    // Given the recorded absolute path, the load finds the files again.
    manifest.input_dir_absolute = in;
    const Dataset moved = load(1.0, 2, 5);
    ASSERT_EQ(moved.X.data.size(), reference.X.data.size());
    // Bit for bit: some inputs are NaN.
    EXPECT_EQ(std::memcmp(moved.X.data.data(), reference.X.data.data(),
                          moved.X.data.size() * sizeof(float)),
              0);
}

namespace {

using Key = std::tuple<std::string, std::int64_t>;

// Keeps meta order, unlike windows_of.
std::vector<Key> keys_in_order(const Dataset& ds) {
    std::vector<Key> out;
    for (const auto& m : ds.meta) {
        out.emplace_back(m.ticker, m.start_row);
    }
    return out;
}

// The time of row r of the fixture's CSV files.
std::int64_t row_ns(std::int64_t r) { return (1700000000LL + r * 60) * 1000000000LL; }

// The four time columns of `n` windows, as vectors.
struct TimeVectors {
    explicit TimeVectors(std::size_t n)
        : start(n, 1), end(n, 1), target_start(n, 1), target_end(n, 1) {}
    std::vector<std::int64_t> start, end, target_start, target_end;
    vantrel::WindowTimeColumns columns() {
        // Pointers into the vectors, valid while the vectors are not resized.
        return {start.data(), end.data(), target_start.data(), target_end.data()};
    }
    // Equality compares all four columns element by element.
    bool operator==(const TimeVectors&) const = default;
};

} // namespace

// The manifest lists BBB first: the time order follows the manifest for tickers and the start
// rows, not the drawn order, within each.
TEST_F(DatasetFixture, TimeOrderSortsEachTickersDrawnWindowsByStartRow) {
    // BBB now comes first, and the index is rebuilt to follow the swap.
    std::swap(manifest.ticker_stats[0], manifest.ticker_stats[1]);
    manifest.build_ticker_index();
    bool reordered = false;
    // Two percentages and two seeds, so at least one case shows the time order differing from the
    // drawn one.
    for (const double percentage : {1.0, 0.5}) {
        for (const std::uint64_t seed : {1u, 9u}) {
            SCOPED_TRACE(std::to_string(percentage) + " seed " + std::to_string(seed));
            const Dataset drawn = load(percentage, 2, seed);
            Result<Dataset> timed = vantrel::get_dataset(manifest, percentage, 2, seed,
                                                         std::nullopt, {},
                                                         vantrel::WindowOrder::Time);
            ASSERT_TRUE(timed.is_ok()) << timed.status.message;
            const std::vector<Key> got = keys_in_order(*timed.value);
            EXPECT_EQ(windows_of(*timed.value), windows_of(drawn));
            std::vector<Key> want = got;
            // Sorting by (is AAA, start row) puts false before true, so BBB's windows come before
            // AAA's.
            std::sort(want.begin(), want.end(), [](const Key& a, const Key& b) {
                // BBB before AAA, as the manifest lists them.
                return std::make_tuple(std::get<0>(a) == "AAA", std::get<1>(a)) <
                       std::make_tuple(std::get<0>(b) == "AAA", std::get<1>(b));
            });
            EXPECT_EQ(got, want);
            reordered = reordered || got != keys_in_order(drawn);
            // Each window keeps its values: only its place changes.
            const std::vector<Key> drawn_keys = keys_in_order(drawn);
            // Floats per window: 3 steps x 2 features = 6.
            const auto floats = static_cast<std::size_t>(drawn.X.dim1 * drawn.X.dim2);
            for (std::size_t i = 0; i < got.size(); ++i) {
                // j is the drawn position of the same window; both loads used the same seed and
                // percentage, so the key is found.
                const auto j = static_cast<std::size_t>(
                    std::find(drawn_keys.begin(), drawn_keys.end(), got[i]) - drawn_keys.begin());
                ASSERT_LT(j, drawn_keys.size());
                EXPECT_EQ(std::memcmp(timed.value->X.data.data() + i * floats,
                                      drawn.X.data.data() + j * floats, floats * sizeof(float)),
                          0);
                // Y is compared at the first target step only.
                EXPECT_EQ(timed.value->Y.data[i * 2], drawn.Y.data[j * 2]);
            }
            // open_dataset arranges its windows the same way.
            auto opened = vantrel::open_dataset(manifest, percentage, 2, seed, std::nullopt, {},
                                                vantrel::WindowOrder::Time);
            ASSERT_TRUE(opened.is_ok()) << opened.status.message;
            auto whole = opened.value->to_dataset(1);
            ASSERT_TRUE(whole.is_ok());
            // The window dataset, turned whole into a Dataset, must match get_dataset in order and
            // in bytes.
            EXPECT_EQ(keys_in_order(*whole.value), got);
            EXPECT_EQ(whole.value->X.data.size(), timed.value->X.data.size());
            EXPECT_EQ(std::memcmp(whole.value->X.data.data(), timed.value->X.data.data(),
                                  whole.value->X.data.size() * sizeof(float)),
                      0);
        }
    }
    EXPECT_TRUE(reordered) << "the drawn order was already the time order in every case";
}

// AAA's file is written newest first and the build sorted it: rows count in time order, and a
// window's times are those of its first and last input and target rows.
TEST_F(DatasetFixture, WindowTimesAreTheTimesOfTheBoundingRowsInTimeOrder) {
    const fs::path aaa = in / "aaa.csv";
    const std::string text = vantrel_test::read_file(aaa);
    // header_end is the offset just past the header's newline.
    const std::size_t header_end = text.find('\n') + 1;
    std::vector<std::string> lines;
    // Splits the rows, keeping their newlines; each row write_csv makes ends in one, so find never
    // fails inside the loop.
    for (std::size_t at = header_end; at < text.size();) {
        const std::size_t next = text.find('\n', at) + 1;
        lines.push_back(text.substr(at, next - at));
        at = next;
    }
    // The header stays first, followed by the rows newest first.
    std::string reversed = text.substr(0, header_end);
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        reversed += *line;
    }
    vantrel_test::write_file(aaa, reversed);
    // AAA is marked as sorted by the build, matching the reversed file.
    manifest.ticker_stats[0].was_sorted = true;
    manifest.target_alignment = vantrel::TargetAlignment::AfterWindow;
    write_windows("AAA", build_windows(12, 3, 2, true, true));
    write_windows("BBB", build_windows(9, 3, 2, true, true));

    const Dataset ds = load(1.0, 2, 3);
    TimeVectors times(ds.meta.size());
    vantrel::window_times(ds, times.columns());
    std::size_t without_target = 0;
    for (std::size_t i = 0; i < ds.meta.size(); ++i) {
        const auto& m = ds.meta[i];
        SCOPED_TRACE(m.ticker + " " + std::to_string(m.start_row));
        // Rows count in time order, so row r has row r's time though the file lists it at position
        // 11 - r.
        EXPECT_EQ(times.start[i], row_ns(m.start_row));
        EXPECT_EQ(times.end[i], row_ns(m.end_row));
        if (m.target_start) {
            EXPECT_EQ(times.target_start[i], row_ns(*m.target_start));
            // target_end is exclusive, so the target end time is that of row target_end - 1.
            EXPECT_EQ(times.target_end[i], row_ns(*m.target_end - 1));
            // Raw targets of the sorted rows: the file order did not leak in.
            EXPECT_EQ(ds.Y.data[i * 2], static_cast<float>(raw_value(ticker_number(m.ticker),
                                                                     *m.target_start, 2)));
        } else {
            EXPECT_EQ(times.target_start[i], vantrel::no_time);
            EXPECT_EQ(times.target_end[i], vantrel::no_time);
            ++without_target;
        }
    }
    // Every window of an after-window build has a target range, so none lacks target times.
    EXPECT_EQ(without_target, 0u);
    // Without a target column no window has target times.
    {
        // A copy leaves the fixture's manifest with its target column for the checks below.
        ManifestContent untargeted = manifest;
        untargeted.target_column.reset();
        write_windows("AAA", build_windows(12, 3, 2, false));
        write_windows("BBB", build_windows(9, 3, 2, false));
        const Result<Dataset> plain = vantrel::get_dataset(untargeted, 1.0, 2, 3);
        ASSERT_TRUE(plain.is_ok()) << plain.status.message;
        TimeVectors none(plain.value->meta.size());
        vantrel::window_times(*plain.value, none.columns());
        for (std::size_t i = 0; i < plain.value->meta.size(); ++i) {
            EXPECT_EQ(none.target_start[i], vantrel::no_time);
            EXPECT_EQ(none.target_end[i], vantrel::no_time);
        }
        // The targeted window files are restored for open_dataset below.
        write_windows("AAA", build_windows(12, 3, 2, true, true));
        write_windows("BBB", build_windows(9, 3, 2, true, true));
    }

    // The window dataset of the same load gives the same columns.
    auto opened = vantrel::open_dataset(manifest, 1.0, 2, 3);
    ASSERT_TRUE(opened.is_ok()) << opened.status.message;
    TimeVectors lazy(ds.meta.size());
    opened.value->window_times(lazy.columns());
    EXPECT_TRUE(lazy == times);

    // A dataset put together by hand: rows past the known times and unknown tickers have none.
    Dataset hand;
    // Times are known for AAA rows 0 to 2 only.
    hand.times.push_back({"AAA", {row_ns(0), row_ns(1), row_ns(2)}});
    hand.meta.resize(2);
    // AAA rows 1 to 3 with targets 2 to 3: start gets row 1's time, end row 3 has none,
    // target_start gets row 2's time, and target_end - 1 = 3 has none. ZZZ has no times at all.
    hand.meta[0] = {"AAA", 1, 3, 2, 4};
    hand.meta[1] = {"ZZZ", 0, 2, std::nullopt, std::nullopt};
    TimeVectors partial(2);
    vantrel::window_times(hand, partial.columns());
    EXPECT_EQ(partial.start, (std::vector<std::int64_t>{row_ns(1), vantrel::no_time}));
    EXPECT_EQ(partial.end, (std::vector<std::int64_t>{vantrel::no_time, vantrel::no_time}));
    EXPECT_EQ(partial.target_start, (std::vector<std::int64_t>{row_ns(2), vantrel::no_time}));
    EXPECT_EQ(partial.target_end, (std::vector<std::int64_t>{vantrel::no_time, vantrel::no_time}));
}
