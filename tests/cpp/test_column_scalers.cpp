// A scaler kind per column: create_config checks the mapping, the build fits each column with its
// own kind, the manifest records the mapping, and loads refuse a scaler whose kind differs from
// the one the mapping gives its column.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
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
#include "vantrel/scaler_json.hpp"
#include "vantrel/scaling.hpp"
#include "vantrel/window_dataset.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using vantrel::DatasetConfig;
using vantrel::Manifest;
using vantrel::ManifestContent;
using vantrel::Result;
using vantrel::ScalerKind;
using vantrel::ScalerParams;
using vantrel_test::read_file;
using vantrel_test::TempDir;
using vantrel_test::write_file;
using ColumnKinds = std::vector<std::pair<std::string, ScalerKind>>;

// Rows of Date,open,close,volume: prices around 100 and a heavy-tailed volume.
std::string csv_text(int rows) {
    // Dates step by 60. open rises 0.5 per row, and close swings within 3 of 100. volume is 10
    // times 1.7 to the power r mod 13, so it repeats every 13 rows and spans from 10 to about
    // 5800. %.17g prints enough digits for each double to read back exactly.
    std::string text = "Date,open,close,volume\n";
    for (int r = 0; r < rows; ++r) {
        char line[160];
        std::snprintf(line, sizeof line, "%d,%.17g,%.17g,%.17g\n", 1700000000 + r * 60,
                      100.0 + 0.5 * r, 100.0 + std::sin(r) * 3.0, std::pow(1.7, r % 13) * 10.0);
        text += line;
    }
    return text;
}

// Every config shares open, close and volume as features, close as target, seq_length 4, horizon 1
// and Standard as the default kind. Only the per-column mapping, passed last, varies between
// callers.
Result<DatasetConfig> config_with(const fs::path& in, const fs::path& out, ColumnKinds kinds) {
    return vantrel::create_config(in, out, {"open", "close", "volume"}, 4, 1,
                                  std::string("close"), vantrel::TimeMode::UTC_NS, false,
                                  ScalerKind::Standard, vantrel::TargetAlignment::AfterWindow,
                                  std::nullopt, std::nullopt, std::nullopt, false, 1, std::nullopt,
                                  std::move(kinds));
}

// Compares the kind and every statistic with exact equality, because fitting the same values with
// the same kind is expected to give identical doubles.
void expect_same_params(const ScalerParams& got, const ScalerParams& want) {
    EXPECT_EQ(got.kind, want.kind);
    EXPECT_EQ(got.stats.mean, want.stats.mean);
    EXPECT_EQ(got.stats.std, want.stats.std);
    EXPECT_EQ(got.stats.median, want.stats.median);
    EXPECT_EQ(got.stats.iqr, want.stats.iqr);
    EXPECT_EQ(got.stats.min, want.stats.min);
    EXPECT_EQ(got.stats.max, want.stats.max);
    EXPECT_EQ(got.stats.n_samples, want.stats.n_samples);
}

// The refusals are a column named twice, a kind value outside the enumeration and a column that is
// neither feature nor target. Each reports InvalidArgument with exactly the listed text.
TEST(ColumnScalerKinds, ConfigRefusesBadMappingsAndOrdersGoodOnes) {
    TempDir dir;
    fs::create_directories(dir / "in");
    struct Case {
        ColumnKinds kinds;
        const char* message;
    };
    const std::vector<Case> cases = {
        {{{"volume", ScalerKind::Robust}, {"volume", ScalerKind::Robust}},
         "scaler_kind names column 'volume' twice"},
        {{{"close", static_cast<ScalerKind>(9)}},
         "scaler_kind for column 'close' is not a known kind (9)"},
        {{{"high", ScalerKind::Robust}},
         "scaler_kind names column 'high', which is neither a feature column nor the target "
         "column"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const Result<DatasetConfig> made = config_with(dir / "in", dir / "out", c.kinds);
        ASSERT_FALSE(made.is_ok());
        EXPECT_EQ(made.status.code, vantrel::ErrorCode::InvalidArgument);
        EXPECT_EQ(made.status.message, c.message);
    }
    const Result<DatasetConfig> made =
        config_with(dir / "in", dir / "out",
                    {{"volume", ScalerKind::LogStandard}, {"close", ScalerKind::Robust}});
    ASSERT_TRUE(made.is_ok()) << made.status.message;
    // A valid mapping comes back sorted by column name, close before volume, whatever order it was
    // given in.
    EXPECT_EQ(made.value->column_scaler_kinds,
              (ColumnKinds{{"close", ScalerKind::Robust}, {"volume", ScalerKind::LogStandard}}));
    EXPECT_EQ(vantrel::scaler_kind_of(*made.value, "volume"), ScalerKind::LogStandard);
    // A column absent from the mapping falls back to the config's default kind, Standard here.
    EXPECT_EQ(vantrel::scaler_kind_of(*made.value, "open"), ScalerKind::Standard);
}

// Each column gets the parameters its kind alone fits on it, wherever the kinds interleave.
TEST(ColumnScalerKinds, FitGivesEachColumnItsKindsParameters) {
    // Five columns with interleaved kinds, one of them holding a NaN. Each joint result is
    // compared with a one-column fit, so any mixing between columns would show.
    const std::vector<std::vector<double>> columns = {
        {1.0, 2.0, 4.0, 8.0, 100.0}, {-3.0, 0.5, 7.0, 7.5, 9.0}, {0.0, 10.0, 1e3, 1e4, 2.0},
        {5.0, 5.0, 6.0, -1.0, NAN},  {2.0, 3.0, 5.0, 7.0, 11.0}};
    const std::vector<ScalerKind> kinds = {ScalerKind::LogStandard, ScalerKind::Robust,
                                           ScalerKind::LogStandard, ScalerKind::MinMax,
                                           ScalerKind::Robust};
    const std::vector<ScalerParams> fitted = vantrel::fit_scaler_params(kinds, columns);
    ASSERT_EQ(fitted.size(), columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) {
        SCOPED_TRACE(i);
        const std::vector<ScalerParams> alone = vantrel::fit_scaler_params(kinds[i], {columns[i]});
        expect_same_params(fitted[i], alone[0]);
    }
    // LogStandard's statistics describe log1p of the values.
    EXPECT_DOUBLE_EQ(fitted[0].stats.max, std::log1p(100.0));
    // Robust's median of -3, 0.5, 7, 7.5 and 9 is the middle value, 7.
    EXPECT_EQ(fitted[1].stats.median, 7.0);
    // One kind for two columns is a length mismatch, which fit_scaler_params reports by throwing
    // invalid_argument rather than through a Result.
    EXPECT_THROW(vantrel::fit_scaler_params(kinds, {columns[0]}), std::invalid_argument);
}

// Builds a two-ticker dataset before each test: aaa with 30 rows and bbb with 25. volume is mapped
// to LogStandard and close to Robust, and open is left on the default.
class MappedBuild : public ::testing::Test {
public:
    TempDir dir;
    fs::path in = dir / "in";
    fs::path out = dir / "out";

    void SetUp() override {
        fs::create_directories(in);
        write_file(in / "aaa.csv", csv_text(30));
        write_file(in / "bbb.csv", csv_text(25));
        Result<DatasetConfig> config = config_with(
            in, out, {{"volume", ScalerKind::LogStandard}, {"close", ScalerKind::Robust}});
        ASSERT_TRUE(config.is_ok()) << config.status.message;
        const Result<ManifestContent> built = vantrel::build_dataset(*config.value, 2, false);
        ASSERT_TRUE(built.is_ok()) << built.status.message;
    }

    // On a read failure it records a test failure and returns empty content, so callers never
    // dereference a missing value.
    ManifestContent manifest() const {
        Result<Manifest> read = Manifest::read_from_file(out / "manifest.json");
        EXPECT_TRUE(read.is_ok()) << read.status.message;
        return read.is_ok() ? read.value->content : ManifestContent{};
    }

    // Overwrites the manifest in place, so a test can tamper with the content a later load will
    // check.
    void write_manifest(const ManifestContent& content) const {
        Manifest m;
        m.content = content;
        std::string error;
        ASSERT_TRUE(m.write_to_file(out / "manifest.json", error)) << error;
    }
};

TEST_F(MappedBuild, ManifestRecordsTheMappingAndEachColumnsKind) {
    // The raw JSON keys kinds by column as snake_case strings, while scaler keeps the default kind
    // on its own.
    const json doc = json::parse(read_file(out / "manifest.json"));
    EXPECT_EQ(doc.at("column_scaler_kinds"),
              (json{{"close", "robust"}, {"volume", "log_standard"}}));
    EXPECT_EQ(doc.at("scaler"), "standard");
    const ManifestContent m = manifest();
    EXPECT_EQ(m.column_scaler_kinds,
              (std::map<std::string, ScalerKind>{{"close", ScalerKind::Robust},
                                                 {"volume", ScalerKind::LogStandard}}));
    // Each ticker's feature_scalers follow feature_columns order: open, close, volume. Each
    // carries the kind its column is mapped to, or the default.
    for (const vantrel::TickerStats& stats : m.ticker_stats) {
        ASSERT_EQ(stats.feature_scalers.size(), 3U) << stats.ticker;
        EXPECT_EQ(stats.feature_scalers[0].feature, "open");
        EXPECT_EQ(stats.feature_scalers[0].params.kind, ScalerKind::Standard);
        EXPECT_EQ(stats.feature_scalers[1].feature, "close");
        EXPECT_EQ(stats.feature_scalers[1].params.kind, ScalerKind::Robust);
        EXPECT_EQ(stats.feature_scalers[2].feature, "volume");
        EXPECT_EQ(stats.feature_scalers[2].params.kind, ScalerKind::LogStandard);
    }
    // The parameters are those of the column fitted alone with its kind.
    std::vector<double> volume;
    // Rebuilds aaa's 30 volume values with the same formula as csv_text.
    for (int r = 0; r < 30; ++r) {
        volume.push_back(std::pow(1.7, r % 13) * 10.0);
    }
    expect_same_params(m.find_stats("AAA")->feature_scalers[2].params,
                       vantrel::fit_scaler_params(ScalerKind::LogStandard, {volume})[0]);

    // A manifest without a mapping does not write the key.
    ManifestContent plain = m;
    plain.column_scaler_kinds.clear();
    write_manifest(plain);
    EXPECT_FALSE(json::parse(read_file(out / "manifest.json")).contains("column_scaler_kinds"));

    // Shards of another mapping are another configuration.
    EXPECT_STREQ(vantrel::differing_configuration(m, plain), "column_scaler_kinds");
    EXPECT_EQ(vantrel::differing_configuration(m, m), nullptr);
}

TEST_F(MappedBuild, LoadsAcceptMappedKindsAndRefuseAChangedOne) {
    // The untouched build loads, and the close scaler comes back with the Robust kind the mapping
    // gave it.
    const Result<vantrel::Dataset> loaded = vantrel::get_dataset(out / "manifest.json", 1.0, 2);
    ASSERT_TRUE(loaded.is_ok()) << loaded.status.message;
    const Result<vantrel::FittedScaler> close =
        vantrel::get_feature_scaler(out / "manifest.json", "AAA", "close");
    ASSERT_TRUE(close.is_ok()) << close.status.message;
    EXPECT_EQ(close.value->params().kind, ScalerKind::Robust);

    struct Case {
        const char* column;
        void (*tamper)(ManifestContent&);
        const char* message; // after "Scaler of column '<column>' in ticker <ticker>"
    };
    // One case changes the scaler, the other changes the mapping. Either way the message gives the
    // scaler's kind first and the mapping's second.
    const std::vector<Case> cases = {
        // The scaler's kind changed, or the mapping's.
        {"close",
         [](ManifestContent& m) {
             m.ticker_stats[0].feature_scalers[1].params.kind = ScalerKind::Standard;
         },
         " is standard, but the manifest gives the column robust"},
        {"volume",
         [](ManifestContent& m) { m.column_scaler_kinds["volume"] = ScalerKind::MinMax; },
         " is log_standard, but the manifest gives the column min_max"},
    };
    const ManifestContent original = manifest();
    // The first ticker in the manifest is the first one a load checks.
    const std::string ticker = original.ticker_stats[0].ticker;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Each case starts from the untouched manifest, so tampering never carries over between
        // cases.
        ManifestContent m = original;
        c.tamper(m);
        write_manifest(m);
        const Result<vantrel::Dataset> refused =
            vantrel::get_dataset(out / "manifest.json", 1.0, 2);
        ASSERT_FALSE(refused.is_ok());
        EXPECT_EQ(refused.status.code, vantrel::ErrorCode::InconsistentDataset);
        const std::string message =
            "Scaler of column '" + std::string(c.column) + "' in ticker " + ticker + c.message;
        EXPECT_EQ(refused.status.message, message);
        // open_dataset also refuses, and get_feature_scaler refuses with the same text as
        // get_dataset.
        const Result<vantrel::WindowDataset> opened =
            vantrel::open_dataset(out / "manifest.json", 1.0, 2);
        EXPECT_FALSE(opened.is_ok());
        const Result<vantrel::FittedScaler> scaler =
            vantrel::get_feature_scaler(out / "manifest.json", ticker, c.column);
        ASSERT_FALSE(scaler.is_ok());
        EXPECT_EQ(scaler.status.message, message);
    }
    // An unmapped column keeps whatever kind it was fitted with.
    ManifestContent m = original;
    // open has no entry in column_scaler_kinds, so changing its fitted kind to MinMax triggers no
    // kind check and the load succeeds.
    m.ticker_stats[0].feature_scalers[0].params.kind = ScalerKind::MinMax;
    write_manifest(m);
    EXPECT_TRUE(vantrel::get_dataset(out / "manifest.json", 1.0, 2).is_ok());
}

} // namespace
