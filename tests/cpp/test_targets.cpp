// Several target columns and scaled targets: create_config's checks, Y of (windows, horizon,
// targets) from CSV files and from the row store, get_dataset against open_dataset, and the
// inverse of the scaling by each window's ticker.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support.hpp"
#include "vantrel/config.hpp"
#include "vantrel/dataset.hpp"
#include "vantrel/driver.hpp"
#include "vantrel/manifest.hpp"
#include "vantrel/merge.hpp"
#include "vantrel/scaling.hpp"
#include "vantrel/window_dataset.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using vantrel::DatasetConfig;
using vantrel::ManifestContent;
using vantrel::Result;
using vantrel::ScaledValues;
using vantrel::ScalerKind;
using vantrel_test::read_file;
using vantrel_test::TempDir;
using vantrel_test::write_file;

constexpr std::uint64_t seq_length = 4;
constexpr std::uint64_t horizon = 3;

// Rows of Date,open,close,volume with a different scale per ticker.
std::string csv_text(int rows, double scale) {
    // Each row is Date in whole seconds, 60 apart from 1700000000, then open rising by 0.5 per
    // row, close swinging by 3·sin(r), and volume cycling through 10·1.7^(r mod 13). All are
    // multiplied by `scale` except volume, which stays positive for a log scaler. For example, row
    // 2 at scale 7 gives open 707 and volume 28.9. %.17g prints enough digits for a double to read
    // back exactly, so column_values sees the same numbers the build read.
    std::string text = "Date,open,close,volume\n";
    for (int r = 0; r < rows; ++r) {
        char line[160];
        std::snprintf(line, sizeof line, "%d,%.17g,%.17g,%.17g\n", 1700000000 + r * 60,
                      scale * (100.0 + 0.5 * r), scale * (100.0 + std::sin(r) * 3.0),
                      std::pow(1.7, r % 13) * 10.0);
        text += line;
    }
    return text;
}

// Fixes the features (open, close), seq_length, horizon, time mode, default scaler and alignment.
// Only the target, the target list, scale_targets, the row store flag and the per-column scaler
// kinds vary between tests.
Result<DatasetConfig> config_of(const fs::path& in, const fs::path& out,
                                std::optional<std::string> target,
                                std::vector<std::string> targets, bool scale_targets,
                                bool store_rows = false,
                                std::vector<std::pair<std::string, ScalerKind>> kinds = {}) {
    return vantrel::create_config(in, out, {"open", "close"}, seq_length, horizon,
                                  std::move(target), vantrel::TimeMode::UTC_NS, false,
                                  ScalerKind::Standard, vantrel::TargetAlignment::AfterWindow,
                                  std::nullopt, std::nullopt, std::nullopt, store_rows, 1,
                                  std::nullopt, std::move(kinds), std::move(targets),
                                  scale_targets);
}

// Each case must fail with InvalidArgument and exactly its message. The last case is refused
// because volume is neither a feature nor in the target list {close}. The check after the loop
// gives volume the same kind of scaler and is accepted once volume is listed as a target.
TEST(Targets, ConfigRefusesTwoFormsRepeatsAndScalingWithoutTargets) {
    TempDir dir;
    struct Case {
        std::optional<std::string> target;
        std::vector<std::string> targets;
        bool scale;
        std::vector<std::pair<std::string, ScalerKind>> kinds;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"close", {"volume"}, false, {},
         "target_column and target_columns cannot both be given: name one target with "
         "target_column or several with target_columns"},
        {std::nullopt, {"close", "volume", "close"}, false, {},
         "target_columns names column 'close' twice"},
        {std::nullopt, {}, true, {}, "scale_targets needs a target: give target_column or "
                                     "target_columns"},
        {std::nullopt, {"close"}, false, {{"volume", ScalerKind::Robust}},
         "scaler_kind names column 'volume', which is neither a feature column nor a target "
         "column"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const Result<DatasetConfig> config =
            config_of(dir.path(), dir.path() / "out", c.target, c.targets, c.scale, false, c.kinds);
        // An ASSERT in the loop ends the whole test at the first case that builds, so later cases
        // go unchecked until it is mended.
        ASSERT_FALSE(config.is_ok());
        EXPECT_EQ(config.status.code, vantrel::ErrorCode::InvalidArgument);
        EXPECT_EQ(config.status.message, c.message);
    }
    // A target named only in target_columns may have its own scaler kind.
    EXPECT_TRUE(config_of(dir.path(), dir.path() / "out", std::nullopt, {"volume", "close"}, true,
                          false, {{"volume", ScalerKind::LogStandard}})
                    .is_ok());
}

// Two tickers with different lengths (30 and 22 rows) and different scales (1 and 7). A value
// inverted or transformed with the other ticker's scaler would then differ visibly.
class TargetBuild : public ::testing::Test {
protected:
    TempDir dir;
    fs::path in = dir.path() / "in";

    void SetUp() override {
        fs::create_directories(in);
        write_file(in / "AAA.csv", csv_text(30, 1.0));
        write_file(in / "BBB.csv", csv_text(22, 7.0));
    }

    // Builds into out_<name> and returns the path of its manifest.json.
    fs::path build(const std::string& name, std::optional<std::string> target,
                   std::vector<std::string> targets, bool scale, bool store_rows,
                   std::vector<std::pair<std::string, ScalerKind>> kinds = {}) {
        // Each build gets its own out_<name> directory, so names must differ within a test or a
        // later build lands in an earlier one's output.
        const fs::path out = dir.path() / ("out_" + name);
        Result<DatasetConfig> config = config_of(in, out, std::move(target), std::move(targets),
                                                 scale, store_rows, std::move(kinds));
        EXPECT_TRUE(config.is_ok()) << config.status.message;
        const Result<ManifestContent> built = vantrel::build_dataset(*config.value, 2, false);
        EXPECT_TRUE(built.is_ok()) << built.status.message;
        return out / "manifest.json";
    }

    // The raw values of `column` of `ticker`, in row order.
    std::vector<double> column_values(const std::string& ticker, int column) const {
        std::vector<double> values;
        const std::string text = read_file(in / (ticker + ".csv"));
        std::size_t at = text.find('\n') + 1;
        while (at < text.size()) {
            const std::size_t end = text.find('\n', at);
            std::size_t field = at;
            for (int c = 0; c < column; ++c) {
                field = text.find(',', field) + 1;
            }
            values.push_back(std::stod(text.substr(field, text.find_first_of(",\n", field) - field)));
            at = end + 1;
        }
        return values;
    }
};

// Unwraps a manifest read into its content and passes a read failure on as a failure of the
// content result.
Result<ManifestContent> read_manifest(const fs::path& path) {
    Result<vantrel::Manifest> read = vantrel::Manifest::read_from_file(path);
    if (!read.is_ok()) {
        return Result<ManifestContent>::failure(read.status);
    }
    return Result<ManifestContent>::success(std::move(read.value->content));
}

// Compares shapes, then raw bytes with memcmp. Equal here means bit-identical floats, which is
// stricter than == (it tells -0 from +0).
void expect_same_bits(const vantrel::Tensor3& a, const vantrel::Tensor3& b) {
    ASSERT_EQ(a.dim0, b.dim0);
    ASSERT_EQ(a.dim1, b.dim1);
    ASSERT_EQ(a.dim2, b.dim2);
    EXPECT_EQ(std::memcmp(a.data.data(), b.data.data(), a.data.size() * sizeof(float)), 0);
}

// Covers all four combinations of raw or scaled targets, built from CSV or from the row store.
// Targets are volume (LogStandard) and close (Standard). Every Y entry must equal the raw CSV
// value at target_start + k, or that value passed through the window's own ticker scaler.
TEST_F(TargetBuild, EachTargetIsItsColumnRawOrScaledInEveryLoad) {
    const std::vector<std::string> targets = {"volume", "close"};
    // Column of each target in the CSV (Date is column 0).
    const int csv_column[] = {3, 2};
    for (const bool scale : {false, true}) {
        for (const bool store_rows : {false, true}) {
            SCOPED_TRACE(std::string(scale ? "scaled" : "raw") + (store_rows ? ", store" : ""));
            const fs::path manifest_path =
                build(std::to_string(scale) + std::to_string(store_rows), std::nullopt, targets,
                      scale, store_rows, {{"volume", ScalerKind::LogStandard}});
            const json doc = json::parse(read_file(manifest_path));
            EXPECT_EQ(doc.at("target_columns"), json(targets));
            // The manifest carries scale_targets only when scaling is on, and keeps target_column
            // null when targets come in list form.
            EXPECT_EQ(doc.contains("scale_targets"), scale);
            EXPECT_TRUE(doc.at("target_column").is_null());

            const Result<vantrel::Dataset> loaded =
                vantrel::get_dataset(manifest_path, 1.0, 2, std::uint64_t{3});
            ASSERT_TRUE(loaded.is_ok()) << loaded.status.message;
            const vantrel::Dataset& ds = *loaded.value;
            ASSERT_EQ(ds.Y.dim1, static_cast<std::int64_t>(horizon));
            ASSERT_EQ(ds.Y.dim2, 2);
            const Result<ManifestContent> manifest = read_manifest(manifest_path);
            ASSERT_TRUE(manifest.is_ok());
            for (std::size_t a = 0; a < ds.meta.size(); ++a) {
                const vantrel::WindowMeta& w = ds.meta[a];
                for (std::size_t t = 0; t < targets.size(); ++t) {
                    const std::vector<double> raw = column_values(w.ticker, csv_column[t]);
                    const Result<vantrel::FittedScaler> scaler =
                        vantrel::get_feature_scaler(*manifest.value, w.ticker, targets[t]);
                    ASSERT_TRUE(scaler.is_ok());
                    for (std::size_t k = 0; k < horizon; ++k) {
                        // The target rows of a window begin at its target_start, and step k reads
                        // raw row target_start + k.
                        const double value = raw[static_cast<std::size_t>(*w.target_start) + k];
                        // The expected value is transformed in double and cast to float once.
                        // ASSERT_EQ then demands exact equality with what the library stored.
                        const float want = static_cast<float>(
                            scale ? scaler.value->transform(value) : value);
                        // Y is laid out window-major, then step, then target: (a * horizon + k) *
                        // 2 + t. For example, window 1, step 2, target 0 is (3 + 2) * 2 = 10.
                        ASSERT_EQ(ds.Y.data[(a * horizon + k) * 2 + t], want)
                            << w.ticker << " window " << a << " target " << targets[t];
                    }
                }
            }
            // Opened with the same arguments as get_dataset, so materialising it must reproduce X
            // and Y bit for bit.
            const Result<vantrel::WindowDataset> opened =
                vantrel::open_dataset(manifest_path, 1.0, 2, std::uint64_t{3});
            ASSERT_TRUE(opened.is_ok()) << opened.status.message;
            EXPECT_EQ(opened.value->n_target_features(), 2);
            const Result<vantrel::Dataset> materialised = opened.value->to_dataset(2);
            ASSERT_TRUE(materialised.is_ok());
            expect_same_bits(materialised.value->X, ds.X);
            expect_same_bits(materialised.value->Y, ds.Y);
        }
    }
}

// Naming close through target_column or as the only entry of target_columns must yield identical
// tensors. The manifests still count as different configurations for a merge.
TEST_F(TargetBuild, OneTargetInEitherFormGivesTheSameTensors) {
    const fs::path single = build("single", std::string("close"), {}, false, false);
    const fs::path listed = build("listed", std::nullopt, {"close"}, false, false);
    const Result<vantrel::Dataset> a = vantrel::get_dataset(single, 1.0, 2, std::uint64_t{9});
    const Result<vantrel::Dataset> b = vantrel::get_dataset(listed, 1.0, 2, std::uint64_t{9});
    ASSERT_TRUE(a.is_ok() && b.is_ok());
    expect_same_bits(a.value->X, b.value->X);
    expect_same_bits(a.value->Y, b.value->Y);
    // The two forms are two configurations to a merge of shards.
    const Result<ManifestContent> ma = read_manifest(single);
    const Result<ManifestContent> mb = read_manifest(listed);
    ASSERT_TRUE(ma.is_ok() && mb.is_ok());
    EXPECT_STREQ(vantrel::differing_configuration(*ma.value, *mb.value), "target_column");
    // A copy that changes only scale_targets must be reported under that name.
    ManifestContent scaled = *mb.value;
    scaled.scale_targets = true;
    EXPECT_STREQ(vantrel::differing_configuration(*mb.value, scaled), "scale_targets");
}

// Scaled targets are close (Standard) and volume (LogStandard). Inversion through both
// get_dataset's Dataset and open_dataset's WindowDataset must apply the scaler of each indexed
// window's ticker.
TEST_F(TargetBuild, InverseScaleUndoesEachWindowsTickerExactly) {
    for (const bool store_rows : {false, true}) {
        SCOPED_TRACE(store_rows ? "store" : "csv");
        const fs::path manifest_path = build(store_rows ? "inv_store" : "inv", std::nullopt,
                                             {"close", "volume"}, true, store_rows,
                                             {{"volume", ScalerKind::LogStandard}});
        const Result<ManifestContent> manifest = read_manifest(manifest_path);
        const Result<vantrel::Dataset> loaded =
            vantrel::get_dataset(manifest_path, 1.0, 2, std::uint64_t{4});
        const Result<vantrel::WindowDataset> opened =
            vantrel::open_dataset(manifest_path, 1.0, 2, std::uint64_t{4});
        ASSERT_TRUE(manifest.is_ok() && loaded.is_ok() && opened.is_ok());
        const vantrel::Dataset& ds = *loaded.value;
        const std::size_t n = ds.meta.size();
        // Windows in reverse, two steps of values each, both targets.
        std::vector<std::int64_t> index(n);
        for (std::size_t k = 0; k < n; ++k) {
            index[k] = static_cast<std::int64_t>(n - 1 - k);
        }
        // n windows × 2 steps × 2 targets. The values run from -2 to 2 in steps of 0.25 and repeat
        // every 17 entries.
        std::vector<double> values(n * 2 * 2);
        for (std::size_t i = 0; i < values.size(); ++i) {
            values[i] = 0.25 * static_cast<double>(i % 17) - 2.0;
        }
        std::vector<double> from_dataset = values;
        std::vector<double> from_windows = values;
        ASSERT_TRUE(vantrel::inverse_scale(ds, ScaledValues::Targets, index.data(), n, 2,
                                           from_dataset.data())
                        .ok());
        ASSERT_TRUE(opened.value->inverse_scale(ScaledValues::Targets, index.data(), n, 2,
                                                from_windows.data())
                        .ok());
        for (std::size_t k = 0; k < n; ++k) {
            const std::string& ticker = ds.meta[static_cast<std::size_t>(index[k])].ticker;
            // open_dataset's windows come in get_dataset's order.
            ASSERT_EQ(opened.value->meta(index[k]).ticker, ticker);
            const char* names[] = {"close", "volume"};
            for (std::size_t s = 0; s < 2; ++s) {
                for (std::size_t t = 0; t < 2; ++t) {
                    // Element (k, s, t) sits at (k * 2 + s) * 2 + t; for example k = 1, s = 0, t =
                    // 1 gives 5. The expected value is that ticker's inverse_transform, compared
                    // exactly.
                    const std::size_t at = (k * 2 + s) * 2 + t;
                    const Result<vantrel::FittedScaler> scaler =
                        vantrel::get_feature_scaler(*manifest.value, ticker, names[t]);
                    ASSERT_TRUE(scaler.is_ok());
                    const double want = scaler.value->inverse_transform(values[at]);
                    ASSERT_EQ(from_dataset[at], want) << ticker << " " << names[t];
                    ASSERT_EQ(from_windows[at], want) << ticker << " " << names[t];
                }
            }
        }
        // Features: X back to raw rows (open is Standard, close Standard).
        std::vector<double> x(ds.X.data.begin(), ds.X.data.end());
        ASSERT_TRUE(
            vantrel::inverse_scale(ds, ScaledValues::Features, nullptr, n, seq_length, x.data())
                .ok());
        const std::vector<double> open = column_values(ds.meta[0].ticker, 1);
        for (std::size_t r = 0; r < seq_length; ++r) {
            EXPECT_NEAR(x[r * 2], open[static_cast<std::size_t>(ds.meta[0].start_row) + r],
                        1e-4 * std::fabs(open[0]));
        }
        // An index out of range fails before anything is written.
        std::vector<double> untouched = values;
        // Index n is one past the last window. untouched must still equal values, so index 0
        // cannot have been inverted before index n was checked.
        const std::int64_t outside[] = {0, static_cast<std::int64_t>(n)};
        const vantrel::Status refused =
            vantrel::inverse_scale(ds, ScaledValues::Targets, outside, 2, 1, untouched.data());
        EXPECT_FALSE(refused.ok());
        EXPECT_EQ(refused.message, "Window index " + std::to_string(n) + " is out of range for " +
                                       std::to_string(n) + " windows");
        EXPECT_EQ(untouched, values);
    }
}

TEST_F(TargetBuild, RawTargetsComeBackUnchangedAndNoTargetIsRefused) {
    const fs::path raw = build("raw", std::string("close"), {}, false, false);
    const Result<vantrel::Dataset> loaded = vantrel::get_dataset(raw, 1.0, 2, std::uint64_t{1});
    ASSERT_TRUE(loaded.is_ok());
    // One window's worth of values: three steps (horizon 3) of the single target close.
    std::vector<double> values = {1.5, -2.0, 3.25};
    // Without an index the values must cover every window.
    EXPECT_EQ(
        vantrel::inverse_scale(*loaded.value, ScaledValues::Targets, nullptr, 1, 3, values.data())
            .message,
        "Values for 1 windows without an index; the dataset has " +
            std::to_string(loaded.value->meta.size()) + " windows");
    // With index {0} the call succeeds, and since targets were never scaled the values come back
    // unchanged.
    std::vector<std::int64_t> index = {0};
    ASSERT_TRUE(vantrel::inverse_scale(*loaded.value, ScaledValues::Targets, index.data(), 1, 3,
                                       values.data())
                    .ok());
    EXPECT_EQ(values, (std::vector<double>{1.5, -2.0, 3.25}));

    // Built with neither target_column nor target_columns, so inverting targets has nothing to
    // undo and is refused.
    const fs::path none = build("none", std::nullopt, {}, false, false);
    const Result<vantrel::Dataset> no_target = vantrel::get_dataset(none, 1.0, 2);
    ASSERT_TRUE(no_target.is_ok());
    const vantrel::Status refused = vantrel::inverse_scale(
        *no_target.value, ScaledValues::Targets, index.data(), 1, 1, values.data());
    EXPECT_EQ(refused.message, "The dataset has no target column");
}

} // namespace
