// The prediction set: each ticker's newest window at or before a time, scaled as a load scales,
// the tickers with too few rows reported, the same from the CSV files and the row store, and a
// ticker's files checked as a load checks them.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "vantrel/dataset.hpp"
#include "vantrel/driver.hpp"
#include "vantrel/prediction.hpp"

namespace {

namespace fs = std::filesystem;
using vantrel::PredictionWindows;
using vantrel::Result;
using vantrel_test::TempDir;
using vantrel_test::write_file;

constexpr std::int64_t second = 1000000000LL;
// With the future horizon of 2 that build passes to create_config, a training window needs 4 + 2 =
// 6 rows, while a prediction window needs only these 4.
constexpr std::int64_t seq_length = 4;

// The time of row r of every ticker (rows are a minute apart).
std::int64_t row_time(std::int64_t r) { return (1700000000LL + r * 60) * second; }

// Rows of Date,open,close,volume, written out of time order so that the build sorts them; row r
// (in time order) has open = seed + r / 4 and volume = 1000 r + seed.
std::string csv_text(int rows, int seed) {
    // The Date column holds whole seconds, and the tests expect the build to report them in
    // nanoseconds, as row_time gives them.
    std::string text = "Date,open,close,volume\n";
    for (int i = rows - 1; i >= 0; --i) {
        // Multiplying by 7 modulo the row count visits every row exactly once here, because 31,
        // 17, 5 and 2 share no factor with 7. With 5 rows, i = 4, 3, 2, 1, 0 gives r = 3, 1, 4, 2,
        // 0, so the file is out of order and the build must sort it.
        const int r = (i * 7) % rows;
        // The close column is the target and is not checked here. Open and volume are the two
        // features, and their raw values can be worked out from r and the seed alone.
        text += std::to_string(1700000000 + r * 60) + "," + std::to_string(seed + r * 0.25) + "," +
                std::to_string(100.0 / (r + seed)) + "," + std::to_string(1000 * r + seed) + "\n";
    }
    return text;
}

// Ticker -> (rows, seed): AAA and BBB with training windows, CCC with a prediction window but
// too few rows for a training window (seq_length + future_horizon = 6), DDD too short for both.
const std::map<std::string, std::pair<int, int>> tickers = {
    {"AAA", {31, 3}}, {"BBB", {17, 5}}, {"CCC", {5, 7}}, {"DDD", {2, 9}}};

// Each test gets a fresh temporary directory holding one CSV file per ticker in `tickers`.
class Prediction : public ::testing::Test {
public:
    TempDir dir;
    // This is initialised after `dir`, because members are constructed in declaration order.
    fs::path in = dir / "in";

    // SetUp is also called again by hand between the cases of the damage test, so that each case
    // starts from intact input files. create_directories does nothing when the directory already
    // exists.
    void SetUp() override {
        fs::create_directories(in);
        for (const auto& [name, shape] : tickers) {
            std::string file = name;
            // This lower-cases the uppercase ticker names for the file names. The tests still
            // expect the build to report the tickers as AAA, BBB and so on.
            for (char& c : file) {
                c = static_cast<char>(c - 'A' + 'a');
            }
            write_file(in / (file + ".csv"), csv_text(shape.first, shape.second));
        }
    }

    // Each `name` is a separate output directory, so a CSV-only build and a row-store build can
    // exist side by side in one test. The features are passed as volume and then open, so column 0
    // of each window step is volume and column 1 is open.
    fs::path build(const std::string& name, bool store) const {
        const fs::path out = dir / name;
        Result<vantrel::DatasetConfig> config = vantrel::create_config(
            in, out, {"volume", "open"}, seq_length, 2, std::string("close"),
            vantrel::TimeMode::UTC_NS, false, vantrel::ScalerKind::Robust,
            vantrel::TargetAlignment::AfterWindow, std::nullopt, std::nullopt, std::nullopt,
            store);
        // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
        // returning void. A failed build still returns the manifest path, and the later calls then
        // fail too.
        EXPECT_TRUE(config.is_ok()) << config.status.message;
        const Result<vantrel::ManifestContent> built =
            vantrel::build_dataset(*config.value, 2, false);
        EXPECT_TRUE(built.is_ok()) << built.status.message;
        return out / "manifest.json";
    }
};

// On failure the test is marked failed and an empty set is returned, so callers compare against
// empty vectors instead of dereferencing a missing value.
PredictionWindows predict(const fs::path& manifest, std::optional<std::int64_t> as_of) {
    Result<PredictionWindows> got = vantrel::get_prediction_windows(manifest, as_of, 2);
    EXPECT_TRUE(got.is_ok()) << got.status.message;
    return got.is_ok() ? std::move(*got.value) : PredictionWindows{};
}

// Comparing bit patterns is stricter than float ==. It tells -0.0 from 0.0 and checks that two
// paths produced exactly the same rounding.
bool same_bits(const vantrel::TensorData& a, const vantrel::TensorData& b) {
    // memcmp must not see the null data of an empty set.
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// `names` in the order `manifest` lists its tickers.
std::vector<std::string> in_manifest_order(const fs::path& manifest,
                                           const std::set<std::string>& names) {
    std::vector<std::string> out;
    // The expected ticker order is taken from the manifest's ticker_stats, so the tests do not
    // assume any particular order of the tickers.
    const Result<vantrel::Manifest> read = vantrel::Manifest::read_from_file(manifest);
    EXPECT_TRUE(read.is_ok());
    for (const vantrel::TickerStats& stats : read.value->content.ticker_stats) {
        if (names.count(stats.ticker) != 0) {
            out.push_back(stats.ticker);
        }
    }
    return out;
}

// The window of `ticker` in `p`: its position in X.
std::size_t window_of(const PredictionWindows& p, const std::string& ticker) {
    // This is a linear search by name. For a ticker with no window it records a failure and
    // returns p.tickers.size().
    std::size_t w = 0;
    while (w < p.tickers.size() && p.tickers[w] != ticker) {
        ++w;
    }
    EXPECT_LT(w, p.tickers.size()) << ticker;
    return w;
}

// The floats of window `w` of `p`.
vantrel::TensorData window_floats(const PredictionWindows& p, std::size_t w) {
    // X is laid out window by window, then step by step, then feature by feature. Each window
    // therefore holds dim1 * dim2 = 4 * 2 = 8 floats, and window 1 spans floats 8 to 15.
    const auto floats = static_cast<std::size_t>(p.X.dim1 * p.X.dim2);
    return vantrel::TensorData(p.X.data.begin() + static_cast<std::ptrdiff_t>(w * floats),
                               p.X.data.begin() + static_cast<std::ptrdiff_t>((w + 1) * floats));
}

// The tickers without a window, by name.
std::map<std::string, std::int64_t> short_of(const PredictionWindows& p) {
    // This keys the short tickers by name, so the comparison does not depend on the order in which
    // they are reported.
    std::map<std::string, std::int64_t> out;
    for (const vantrel::ShortTicker& s : p.short_tickers) {
        out[s.ticker] = s.rows;
    }
    return out;
}

// With no as_of, each ticker's window ends on its last row. AAA, with 31 rows, gets end_row 30 and
// the window covers rows 27 to 30.
TEST_F(Prediction, DefaultEndsOnEachTickersLastRowScaledByItsScalers) {
    const fs::path manifest = build("plain", false);
    const PredictionWindows p = predict(manifest, std::nullopt);
    ASSERT_EQ(p.tickers, in_manifest_order(manifest, {"AAA", "BBB", "CCC"}));
    // DDD has only 2 rows, fewer than seq_length, so it has no window and is reported with its 2
    // rows.
    EXPECT_EQ(short_of(p), (std::map<std::string, std::int64_t>{{"DDD", 2}}));
    // CCC, with 5 rows, has a prediction window even though it is too short for a training window.
    ASSERT_EQ(p.X.dim0, 3);
    EXPECT_EQ(p.X.dim1, seq_length);
    EXPECT_EQ(p.X.dim2, 2);
    ASSERT_EQ(p.X.data.size(), 3u * seq_length * 2);
    for (std::size_t w = 0; w < p.tickers.size(); ++w) {
        const auto [rows, seed] = tickers.at(p.tickers[w]);
        EXPECT_EQ(p.end_row[w], rows - 1);
        EXPECT_EQ(p.last_time[w], row_time(rows - 1));
        const Result<vantrel::FittedScaler> volume =
            vantrel::get_feature_scaler(manifest, p.tickers[w], "volume");
        const Result<vantrel::FittedScaler> open =
            vantrel::get_feature_scaler(manifest, p.tickers[w], "open");
        ASSERT_TRUE(volume.is_ok() && open.is_ok());
        for (std::int64_t s = 0; s < seq_length; ++s) {
            // The window's step s is row rows - 4 + s in time order. For BBB (17 rows) that is
            // rows 13, 14, 15 and 16.
            const std::int64_t r = rows - seq_length + s;
            // The offset is (window * seq_length + step) * 2 features.
            const float* row = p.X.data.data() + (w * seq_length + s) * 2;
            // The scaler is applied in double and then rounded to float. Exact equality means the
            // prediction path must scale each feature the same way.
            EXPECT_EQ(row[0], static_cast<float>(volume.value->transform(1000.0 * r + seed)));
            EXPECT_EQ(row[1], static_cast<float>(open.value->transform(seed + r * 0.25)));
        }
    }
}

TEST_F(Prediction, AsOfPicksTheLastRowAtOrBeforeItAndMatchesTheLoadedWindowBitForBit) {
    const fs::path manifest = build("plain", false);
    // A full load in time order, whose windows serve as the reference for the prediction window.
    const Result<vantrel::Dataset> loaded =
        vantrel::get_dataset(manifest, 1.0, 2, 1u, std::nullopt, {}, vantrel::WindowOrder::Time);
    ASSERT_TRUE(loaded.is_ok()) << loaded.status.message;
    const vantrel::Dataset& ds = *loaded.value;
    // A window of AAA ending on row 12: as_of on that row, or between it and the next.
    std::size_t window = 0;
    // This finds the AAA training window whose last row is 12, covering rows 9 to 12.
    while (window < ds.meta.size() &&
           !(ds.meta[window].ticker == "AAA" && ds.meta[window].end_row == 12)) {
        ++window;
    }
    ASSERT_LT(window, ds.meta.size());
    const std::size_t floats = seq_length * 2;
    const vantrel::TensorData expected(ds.X.data.begin() + window * floats,
                                       ds.X.data.begin() + (window + 1) * floats);
    // Rows are 60 seconds apart. Row 12's exact time, 30 s after it and 1 ns before row 13 must
    // therefore all select row 12.
    for (const std::int64_t as_of : {row_time(12), row_time(12) + 30 * second,
                                     row_time(13) - 1}) {
        SCOPED_TRACE(as_of);
        const PredictionWindows p = predict(manifest, as_of);
        // BBB has 17 rows, of which 13 lie at or before row 12's time, and CCC 5.
        ASSERT_EQ(p.tickers, in_manifest_order(manifest, {"AAA", "BBB", "CCC"}));
        // CCC's last row (4) lies before row 12's time, so CCC ends on row 4. AAA and BBB both
        // have a row 12.
        const std::map<std::string, std::int64_t> end_rows = {{"AAA", 12}, {"BBB", 12},
                                                              {"CCC", 4}};
        for (std::size_t w = 0; w < p.tickers.size(); ++w) {
            EXPECT_EQ(p.end_row[w], end_rows.at(p.tickers[w]));
            EXPECT_EQ(p.last_time[w], row_time(end_rows.at(p.tickers[w])));
        }
        // The prediction window must hold the same scaled floats as the loaded training window
        // over the same rows.
        EXPECT_TRUE(same_bits(window_floats(p, window_of(p, "AAA")), expected));
    }
}

TEST_F(Prediction, TickersWithTooFewRowsAreReportedWithTheirRows) {
    const fs::path manifest = build("plain", false);
    struct Case {
        std::int64_t as_of;
        std::vector<std::string> ready;
        std::map<std::string, std::int64_t> short_rows;
    };
    // Before row 0 no ticker has any rows, so all four are short with 0 rows. On row 2 each has 3
    // rows, except DDD with its 2. On row 3, AAA, BBB and CCC reach 4 rows while DDD stays at 2.
    const std::vector<Case> cases = {
        // Before every row: no window at all, which is no failure.
        {row_time(0) - 1, {}, {{"AAA", 0}, {"BBB", 0}, {"CCC", 0}, {"DDD", 0}}},
        // On row 2: three rows each, one short of a window.
        {row_time(2), {}, {{"AAA", 3}, {"BBB", 3}, {"CCC", 3}, {"DDD", 2}}},
        {row_time(3), {"AAA", "BBB", "CCC"}, {{"DDD", 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.as_of);
        // predict expects success even when no ticker has a window.
        const PredictionWindows p = predict(manifest, c.as_of);
        EXPECT_EQ(p.tickers,
                  in_manifest_order(manifest, {c.ready.begin(), c.ready.end()}));
        EXPECT_EQ(short_of(p), c.short_rows);
        // Even with no windows, X keeps its step and feature extents; only dim0 and the data
        // shrink to zero.
        EXPECT_EQ(p.X.dim0, static_cast<std::int64_t>(c.ready.size()));
        EXPECT_EQ(p.X.dim1, seq_length);
        EXPECT_EQ(p.X.dim2, 2);
        EXPECT_EQ(p.X.data.size(), c.ready.size() * seq_length * 2);
        EXPECT_EQ(p.end_row.size(), c.ready.size());
        EXPECT_EQ(p.last_time.size(), c.ready.size());
    }
}

TEST_F(Prediction, RowStoreGivesTheCsvFilesWindowsWithoutTheInputDirectory) {
    const fs::path plain = build("plain", false);
    const fs::path stored = build("stored", true);
    std::vector<PredictionWindows> expected;
    // There is no as_of (the last rows), a time just after row 9 (AAA and BBB end on row 9, CCC on
    // row 4), and row 1, where every ticker has at most 2 rows and X is empty.
    const std::vector<std::optional<std::int64_t>> times = {std::nullopt, row_time(9) + 1,
                                                            row_time(1)};
    for (const auto& as_of : times) {
        // The CSV-built expectations are taken before the input directory is removed.
        expected.push_back(predict(plain, as_of));
    }
    // With the CSV files gone, the stored build can only read its rows from its row store.
    fs::remove_all(in);
    for (std::size_t i = 0; i < times.size(); ++i) {
        const PredictionWindows got = predict(stored, times[i]);
        EXPECT_EQ(got.tickers, expected[i].tickers);
        EXPECT_EQ(got.end_row, expected[i].end_row);
        EXPECT_EQ(got.last_time, expected[i].last_time);
        EXPECT_EQ(short_of(got), short_of(expected[i]));
        EXPECT_EQ(got.X.dim0, expected[i].X.dim0);
        // same_bits handles the empty X of the row_time(1) case, where memcmp must not be given
        // null data.
        EXPECT_TRUE(same_bits(got.X.data, expected[i].X.data));
    }
}

TEST_F(Prediction, TickerSubsetAndManifestObjectGiveTheSameWindows) {
    const fs::path manifest = build("plain", false);
    const PredictionWindows all = predict(manifest, std::nullopt);
    vantrel::PredictionOptions options;
    // DDD is asked for but has too few rows, so it must come back as short rather than being
    // dropped or causing a failure.
    options.tickers = std::vector<std::string>{"BBB", "DDD"};
    const Result<vantrel::Manifest> read = vantrel::Manifest::read_from_file(manifest);
    ASSERT_TRUE(read.is_ok());
    // This passes the manifest content instead of a path, with options that leave as_of unset.
    // BBB's window must equal its window in the default call.
    const Result<PredictionWindows> some =
        vantrel::get_prediction_windows(read.value->content, options);
    ASSERT_TRUE(some.is_ok()) << some.status.message;
    ASSERT_EQ(some.value->tickers, std::vector<std::string>{"BBB"});
    EXPECT_EQ(short_of(*some.value), (std::map<std::string, std::int64_t>{{"DDD", 2}}));
    EXPECT_TRUE(same_bits(some.value->X.data, window_floats(all, window_of(all, "BBB"))));
}

TEST_F(Prediction, AMissingOrChangedFileFailsAsALoadDoes) {
    struct Case {
        const char* what;
        bool store;
        std::function<void(const fs::path& out)> damage;
    };
    // Deleting and rewriting the CSV file affect only the CSV-only build. Deleting BBB_rows.npy
    // affects only the store build. The changed text differs from the original in both seed and
    // size.
    const std::vector<Case> cases = {
        {"csv removed", false, [this](const fs::path&) { fs::remove(in / "bbb.csv"); }},
        {"csv changed", false,
         [this](const fs::path&) { write_file(in / "bbb.csv", csv_text(17, 6) + "\n"); }},
        {"store removed", true, [](const fs::path& out) { fs::remove(out / "BBB_rows.npy"); }},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        // Each case gets its own output directory, so damage from one case cannot reach another.
        const fs::path manifest = build("damaged" + std::to_string(i), c.store);
        // The manifest's parent directory is the output directory, where the row store files live.
        c.damage(manifest.parent_path());
        const Result<vantrel::Dataset> load = vantrel::get_dataset(manifest, 1.0, 2, 1u);
        const Result<PredictionWindows> p = vantrel::get_prediction_windows(manifest);
        ASSERT_FALSE(load.is_ok());
        ASSERT_FALSE(p.is_ok());
        // Prediction must fail with the same code and word-for-word the same message as a load of
        // the same damaged dataset.
        EXPECT_EQ(p.status.code, load.status.code);
        EXPECT_EQ(p.status.message, load.status.message);
        // This restores the input files that the CSV cases removed or changed.
        SetUp();
    }
}

} // namespace
