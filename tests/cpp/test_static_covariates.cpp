// Static covariates: the static table's CSV reader, the encoding fitted on a whole table and
// recorded in a manifest, its round trip through manifest.json, and the per-window gather.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "vantrel/manifest.hpp"
#include "vantrel/static_covariates.hpp"
#include "vantrel/static_table.hpp"

namespace {

using vantrel::ErrorCode;
using vantrel::ManifestContent;
using vantrel::StaticCovariates;
using vantrel::StaticTable;
using vantrel_test::TempDir;
using vantrel_test::write_file;

// A manifest whose tickers are `names`, nothing else built.
ManifestContent manifest_of(const std::vector<std::string>& names) {
    ManifestContent manifest;
    for (const std::string& name : names) {
        vantrel::TickerStats stats;
        stats.ticker = name;
        manifest.ticker_stats.push_back(stats);
    }
    // The index is built only after every ticker has been pushed, so it covers the whole list.
    manifest.build_ticker_index();
    return manifest;
}

// Three tickers: a numeric column with one missing value and a text column with one missing.
StaticTable sample_table() {
    StaticTable table;
    table.columns = {"size", "sector"};
    table.numeric = {1, 0};
    table.tickers = {"CCC", "AAA", "BBB"};
    // Cells run row by row in column order, and an empty string is a missing value: CCC has size 3
    // and sector Tech, AAA has size 1 and no sector, BBB has no size and sector Energy.
    table.cells = {"3", "Tech", "1", "", "", "Energy"};
    return table;
}

TEST(StaticTableCsv, ReadsQuotedCellsInfersKindsAndNormalisesNumbers) {
    TempDir dir;
    // The file mixes CRLF and LF line endings, quotes a field that holds a comma, gives one ticker
    // in lower case and ends with a blank line.
    write_file(dir / "static.csv",
               "sector,ticker,size\r\n\"Tech, hardware\",aaa,1.50\r\nEnergy,BBB,2e0\n\n");
    const vantrel::Result<StaticTable> read = vantrel::read_static_csv(dir / "static.csv", "ticker");
    ASSERT_TRUE(read.is_ok()) << read.status.message;
    const StaticTable& table = *read.value;
    // The ticker column is taken out of the columns, and each remaining column gets its kind from
    // its cells: sector is text and size is numeric.
    EXPECT_EQ(table.columns, (std::vector<std::string>{"sector", "size"}));
    EXPECT_EQ(table.numeric, (std::vector<std::uint8_t>{0, 1}));
    // The lower-case aaa comes back upper-cased.
    EXPECT_EQ(table.tickers, (std::vector<std::string>{"AAA", "BBB"}));
    // Numeric cells are rewritten in a short form: 1.50 becomes 1.5 and 2e0 becomes 2, while the
    // quoted text keeps its comma.
    EXPECT_EQ(table.cells, (std::vector<std::string>{"Tech, hardware", "1.5", "Energy", "2"}));
}

TEST(StaticTableCsv, FailsForEachMalformedFile) {
    struct Case {
        const char* text;
        ErrorCode code;
        const char* words;
    };
    // Each case gives the file text, the expected error code and a fragment the message must
    // contain. The third case fails because aaa upper-cases to the AAA already seen.
    const std::vector<Case> cases = {
        {"symbol,size\nAAA,1\n", ErrorCode::InputFormat, "no ticker column 'ticker'"},
        {"ticker,size\nAAA,1,2\n", ErrorCode::InputFormat, "line 2 has 3 fields"},
        {"ticker,size\nAAA,1\naaa,2\n", ErrorCode::InputFormat, "ticker 'AAA' has two rows"},
        {"ticker,size\n,1\n", ErrorCode::InputFormat, "a row has no ticker"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        write_file(dir / "static.csv", c.text);
        const auto read = vantrel::read_static_csv(dir / "static.csv", "ticker");
        ASSERT_FALSE(read.is_ok()) << c.text;
        EXPECT_EQ(read.status.code, c.code) << c.text;
        EXPECT_NE(read.status.message.find(c.words), std::string::npos) << read.status.message;
    }
    // A file that does not exist gives NotFound, not InputFormat.
    TempDir dir;
    EXPECT_EQ(vantrel::read_static_csv(dir / "absent.csv", "ticker").status.code,
              ErrorCode::NotFound);
}

TEST(StaticCovariates, FitsOnTheWholeTableAndEncodesEachTicker) {
    // Only two of the table's three tickers are built: the scaler and the vocabulary still come
    // from all three rows.
    ManifestContent manifest = manifest_of({"AAA", "CCC"});
    // Passing nullptr means no defaults, so every built ticker must have a row in the table.
    ASSERT_TRUE(vantrel::attach_static_covariates(manifest, sample_table(), nullptr).ok());
    EXPECT_EQ(manifest.static_real_columns, (std::vector<std::string>{"size"}));
    ASSERT_EQ(manifest.static_real_mean.size(), 1U);
    // Only CCC's 3 and AAA's 1 are present, since BBB's size is missing, so the mean is 2 and both
    // deviations are 1, giving a std of 1.
    EXPECT_DOUBLE_EQ(manifest.static_real_mean[0], 2.0);
    EXPECT_DOUBLE_EQ(manifest.static_real_std[0], 1.0);
    EXPECT_EQ(manifest.static_vocabularies.at("sector"),
              (std::vector<std::string>{"Energy", "Tech"}));
    // AAA's recorded values hold only size, because its missing sector is not stored.
    EXPECT_EQ(manifest.ticker_stats[0].static_values,
              (std::map<std::string, std::string>{{"size", "1"}}));

    const auto encoded = vantrel::encode_static_covariates(manifest, {"CCC", "AAA"});
    ASSERT_TRUE(encoded.is_ok()) << encoded.status.message;
    const StaticCovariates& s = *encoded.value;
    EXPECT_EQ(s.rows, 2);
    // Rows follow the requested order: CCC gives (3−2)/1 = 1 and AAA gives (1−2)/1 = −1.
    EXPECT_EQ(s.real, (std::vector<float>{1.0F, -1.0F}));
    // CCC is Tech (code 2 of Energy, Tech); AAA's sector is missing: the unknown code.
    EXPECT_EQ(s.codes, (std::vector<std::int32_t>{2, vantrel::unknown_category}));
}

TEST(StaticCovariates, AReplacementTableChangesValuesAndMeetsUnknownCategories) {
    ManifestContent manifest = manifest_of({"AAA", "BBB"});
    ASSERT_TRUE(vantrel::attach_static_covariates(manifest, sample_table(), nullptr).ok());
    StaticTable replacement;
    replacement.columns = {"sector", "size", "extra"};
    replacement.numeric = {0, 1, 1};
    replacement.tickers = {"BBB"};
    // BBB's sector Utilities is not in the fitted vocabulary, its size is empty, and the extra
    // column was never fitted.
    replacement.cells = {"Utilities", "", "7"};
    const auto encoded = vantrel::encode_static_covariates(manifest, {"AAA", "BBB"}, &replacement);
    ASSERT_TRUE(encoded.is_ok()) << encoded.status.message;
    // AAA keeps its recorded values; BBB's new category is unknown and its missing size is the
    // mean.
    EXPECT_EQ(encoded.value->real, (std::vector<float>{-1.0F, 0.0F}));
    // Both codes are 0, the same value the previous test expects for unknown_category.
    EXPECT_EQ(encoded.value->codes, (std::vector<std::int32_t>{0, 0}));

    // Renaming size to weight leaves the replacement without the fitted real column, so the
    // encoding is refused.
    replacement.columns = {"sector", "weight", "extra"};
    const auto lacking = vantrel::encode_static_covariates(manifest, {"AAA"}, &replacement);
    ASSERT_FALSE(lacking.is_ok());
    EXPECT_EQ(lacking.status.code, ErrorCode::InvalidArgument);
    EXPECT_NE(lacking.status.message.find("'size'"), std::string::npos);
}

TEST(StaticCovariates, AMissingTickerFailsUnlessDefaultsAreGiven) {
    ManifestContent manifest = manifest_of({"AAA", "ZZZ"});
    // ZZZ has no row in the sample table.
    const vantrel::Status missing =
        vantrel::attach_static_covariates(manifest, sample_table(), nullptr);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.code, ErrorCode::InvalidArgument);
    EXPECT_NE(missing.message.find("ZZZ"), std::string::npos);

    const vantrel::StaticDefaults defaults{{"size", "4"}, {"sector", "Tech"}};
    // The defaults fill ZZZ's values, but the scaler still comes from the table rows alone.
    ASSERT_TRUE(vantrel::attach_static_covariates(manifest, sample_table(), &defaults).ok());
    const auto encoded = vantrel::encode_static_covariates(manifest, {"ZZZ"});
    ASSERT_TRUE(encoded.is_ok());
    // The default size 4 scales with the table's mean and std as (4−2)/1 = 2, and Tech is code 2.
    EXPECT_EQ(encoded.value->real, (std::vector<float>{2.0F}));
    EXPECT_EQ(encoded.value->codes, (std::vector<std::int32_t>{2}));

    // A non-numeric default for the numeric column is rejected.
    const vantrel::StaticDefaults bad{{"size", "big"}};
    EXPECT_EQ(vantrel::attach_static_covariates(manifest, sample_table(), &bad).code,
              ErrorCode::InvalidArgument);
    // A default that names a column absent from the table is rejected.
    const vantrel::StaticDefaults unknown{{"weight", "1"}};
    EXPECT_EQ(vantrel::attach_static_covariates(manifest, sample_table(), &unknown).code,
              ErrorCode::InvalidArgument);
}

TEST(StaticCovariates, SurviveManifestJsonAndLeaveAManifestWithoutThemUnchanged) {
    ManifestContent manifest = manifest_of({"AAA", "BBB"});
    vantrel::Manifest plain;
    plain.content = manifest;
    const std::string before = plain.to_json();
    // Without attached covariates the JSON contains no "static" text at all, so older manifests
    // serialise as before.
    EXPECT_EQ(before.find("static"), std::string::npos);

    ASSERT_TRUE(vantrel::attach_static_covariates(manifest, sample_table(), nullptr).ok());
    vantrel::Manifest with;
    with.content = manifest;
    std::string error;
    // The manifest is parsed back from its own JSON, with any parse error written into error.
    const auto read = vantrel::Manifest::from_json(with.to_json(), error);
    ASSERT_TRUE(read.has_value()) << error;
    EXPECT_EQ(read->content.static_vocabularies, manifest.static_vocabularies);
    EXPECT_EQ(read->content.static_real_mean, manifest.static_real_mean);
    EXPECT_EQ(read->content.ticker_stats[1].static_values, manifest.ticker_stats[1].static_values);
    // Encoding the original and the parsed manifest must give the same numbers, not just equal
    // fields.
    const auto a = vantrel::encode_static_covariates(manifest, {"AAA", "BBB"});
    const auto b = vantrel::encode_static_covariates(read->content, {"AAA", "BBB"});
    ASSERT_TRUE(a.is_ok() && b.is_ok());
    EXPECT_EQ(a.value->real, b.value->real);
    EXPECT_EQ(a.value->codes, b.value->codes);
}

TEST(StaticCovariates, GatherCutsOneRowPerWindowByTickerCode) {
    StaticCovariates table;
    table.real_columns = {"a", "b"};
    table.categorical_columns = {"c"};
    table.vocabularies = {{"x", "y"}};
    table.rows = 3;
    // Real values are stored row by row, two per row, so row i holds 10i and 10i+1.
    table.real = {0, 1, 10, 11, 20, 21};
    table.codes = {1, 2, 0};
    // The row indices need not be sorted or distinct: row 2 is taken twice.
    const std::vector<std::uint32_t> rows = {2, 0, 2, 1};
    const StaticCovariates out = vantrel::gather_static_covariates(table, rows.data(), rows.size());
    EXPECT_EQ(out.rows, 4);
    // Indices 2, 0, 2 and 1 copy the pairs (20,21), (0,1), (20,21) and (10,11).
    EXPECT_EQ(out.real, (std::vector<float>{20, 21, 0, 1, 20, 21, 10, 11}));
    // The codes follow the same indices: codes[2] is 0, codes[0] is 1, codes[2] is 0 again and
    // codes[1] is 2.
    EXPECT_EQ(out.codes, (std::vector<std::int32_t>{0, 1, 0, 2}));
    // The vocabularies pass through to the gathered table unchanged.
    EXPECT_EQ(out.vocabularies, table.vocabularies);
}

} // namespace
