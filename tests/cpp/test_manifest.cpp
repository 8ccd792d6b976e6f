/*
 * Tests how a Manifest is written to and read from JSON text and files. to_json must produce one
 * fixed layout. from_json must reproduce every field, fill in defaults, and refuse bad values with
 * exact messages. The field tables in manifest_fields decide which keys are required and which are
 * always written. Also covered: ticker index lookup, filling a manifest from a DatasetConfig and
 * Catalog, and writing through a temporary file. Helpers in the anonymous namespaces build shared
 * fixtures, and several tests assume that minimal_doc and ticker_doc hold exactly the required
 * keys, which one test checks against the tables.
 */
#include "vantrel/manifest.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support.hpp"
#include "vantrel/catalog.hpp"
#include "vantrel/manifest_fields.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;
using vantrel::Catalog;
using vantrel::DatasetConfig;
using vantrel::FeatureScalerParams;
using vantrel::Manifest;
using vantrel::ManifestContent;
using vantrel::ScalerKind;
using vantrel::TickerStats;
using vantrel::TimeMode;
using vantrel_test::read_file;
using vantrel_test::TempDir;
using vantrel_test::write_file;

namespace {

// Builds one feature's scaler parameters. Only mean and std vary per call; the other statistics
// are fixed, and the clip bounds stay empty unless given, so callers can mix present and absent
// bounds.
FeatureScalerParams feature(const std::string& name, ScalerKind kind, double mean, double std_dev,
                            std::optional<double> lo = {}, std::optional<double> hi = {}) {
    FeatureScalerParams f;
    f.feature = name;
    f.params.kind = kind;
    f.params.stats.mean = mean;
    f.params.stats.std = std_dev;
    // Offsetting the median from the mean (mean 1.5 gives median 1.75) keeps the two fields
    // distinct, so a reader that swapped them would fail expect_same_content.
    f.params.stats.median = mean + 0.25;
    f.params.stats.iqr = 1.5;
    f.params.stats.min = -3.0;
    // A magnitude near the top of the double range checks that extreme values survive the text
    // round trip exactly.
    f.params.stats.max = 1e300;
    f.params.stats.n_samples = 12;
    f.params.clip_lo = lo;
    f.params.clip_hi = hi;
    return f;
}

// processed_rows starts equal to input_rows; callers that need them to differ overwrite it
// afterwards, as rich_manifest and the populate test do.
TickerStats ticker(const std::string& name, std::uint64_t rows, std::uint64_t windows,
                   ScalerKind kind, std::vector<FeatureScalerParams> scalers) {
    TickerStats t;
    t.ticker = name;
    t.input_rows = rows;
    t.processed_rows = rows;
    t.windows_created = windows;
    t.scaler_kind = kind;
    t.feature_scalers = std::move(scalers);
    return t;
}

// A manifest that sets every field away from its default.
Manifest rich_manifest() {
    Manifest m;
    ManifestContent& c = m.content;
    c.version = 7;
    // The top bit of a 64-bit unsigned value is above the largest signed 64-bit integer, so this
    // checks that counts beyond the signed range survive writing and reading.
    c.seq_length = std::uint64_t{1} << 63;
    c.future_horizon = 3;
    // The third column name holds non-ASCII UTF-8 bytes, which the writer must pass through and
    // the reader must return unchanged.
    c.feature_columns = {"open", "close", "caf\xc3\xa9"};
    c.target_column = "close";
    c.time_mode = TimeMode::ORDINAL;
    c.row_major = true;
    c.scaler_kind = ScalerKind::MinMax;
    c.total_tickers = 2;
    c.total_windows = 41;
    c.total_input_rows = 99;
    // The two tickers use different scaler kinds from each other and from the document. The second
    // name contains a double quote and a backslash that must be escaped. The clip bounds cover
    // both set, only the upper, and only the lower with a zero value, so zero is told apart from
    // absent.
    c.ticker_stats = {
        ticker("AAPL", 50, 40, ScalerKind::MinMax,
               {feature("open", ScalerKind::MinMax, 1.5, 0.1, -1.0, 1.0),
                feature("close", ScalerKind::MinMax, -2.0, 3.0, std::nullopt, 3.5)}),
        ticker("BRK\"B\\", 49, 1, ScalerKind::Robust,
               {feature("caf\xc3\xa9", ScalerKind::Robust, 0.1, 1e-13, 0.0)}),
    };
    // Only the second ticker has processed_rows below input_rows, so a reader that copied one into
    // the other would be caught.
    c.ticker_stats[1].processed_rows = 48;
    c.ticker_stats[1].was_sorted = true;
    c.input_dir = "data/in dir";
    c.output_dir = "/abs/out";
    c.build_timestamp = "2024-03-05 14:07:09 UTC";
    // expect_same_content compares ticker_index, and the reader rebuilds it from ticker_stats, so
    // the fixture must build it too or the comparison would fail.
    c.build_ticker_index();
    return m;
}

// Compares field by field, so a failure names the field. Doubles are compared exactly, so a round
// trip must return identical values, not close ones. ASSERT_EQ on the list sizes leaves the
// function before the loops could index past the shorter list.
void expect_same_content(const ManifestContent& a, const ManifestContent& b) {
    EXPECT_EQ(a.version, b.version);
    EXPECT_EQ(a.seq_length, b.seq_length);
    EXPECT_EQ(a.future_horizon, b.future_horizon);
    EXPECT_EQ(a.feature_columns, b.feature_columns);
    EXPECT_EQ(a.target_column, b.target_column);
    EXPECT_EQ(a.time_mode, b.time_mode);
    EXPECT_EQ(a.row_major, b.row_major);
    EXPECT_EQ(a.scaler_kind, b.scaler_kind);
    EXPECT_EQ(a.total_tickers, b.total_tickers);
    EXPECT_EQ(a.total_windows, b.total_windows);
    EXPECT_EQ(a.total_input_rows, b.total_input_rows);
    EXPECT_EQ(a.ticker_index, b.ticker_index);
    EXPECT_EQ(a.input_dir, b.input_dir);
    EXPECT_EQ(a.output_dir, b.output_dir);
    EXPECT_EQ(a.build_timestamp, b.build_timestamp);
    ASSERT_EQ(a.ticker_stats.size(), b.ticker_stats.size());
    for (std::size_t i = 0; i < a.ticker_stats.size(); ++i) {
        const TickerStats& x = a.ticker_stats[i];
        const TickerStats& y = b.ticker_stats[i];
        // Labels any failure below with the ticker's name, so a mismatch in the second entry can
        // be told from one in the first.
        SCOPED_TRACE(x.ticker);
        EXPECT_EQ(x.ticker, y.ticker);
        EXPECT_EQ(x.input_rows, y.input_rows);
        EXPECT_EQ(x.processed_rows, y.processed_rows);
        EXPECT_EQ(x.windows_created, y.windows_created);
        EXPECT_EQ(x.was_sorted, y.was_sorted);
        EXPECT_EQ(x.scaler_kind, y.scaler_kind);
        ASSERT_EQ(x.feature_scalers.size(), y.feature_scalers.size());
        for (std::size_t j = 0; j < x.feature_scalers.size(); ++j) {
            const vantrel::ScalerParams& p = x.feature_scalers[j].params;
            const vantrel::ScalerParams& q = y.feature_scalers[j].params;
            EXPECT_EQ(x.feature_scalers[j].feature, y.feature_scalers[j].feature);
            EXPECT_EQ(p.kind, q.kind);
            EXPECT_EQ(p.clip_lo, q.clip_lo);
            EXPECT_EQ(p.clip_hi, q.clip_hi);
            EXPECT_EQ(p.stats.mean, q.stats.mean);
            EXPECT_EQ(p.stats.std, q.stats.std);
            EXPECT_EQ(p.stats.median, q.stats.median);
            EXPECT_EQ(p.stats.iqr, q.stats.iqr);
            EXPECT_EQ(p.stats.min, q.stats.min);
            EXPECT_EQ(p.stats.max, q.stats.max);
            EXPECT_EQ(p.stats.n_samples, q.stats.n_samples);
        }
    }
}

// The smallest document that reads; tests add or remove members from it.
json minimal_doc() {
    // The ten keys here are exactly the required keys of ManifestContent, as ManifestFields
    // checks. version, scaler, target_column and build_timestamp are left out so that reading must
    // fill their defaults.
    return json{{"seq_length", 2},        {"future_horizon", 1},   {"feature_columns", {"close"}},
                {"time_mode", "UTC_NS"},  {"row_major", false},    {"total_tickers", 1},
                {"total_windows", 2},     {"total_input_rows", 4}, {"input_dir", "in"},
                {"output_dir", "out"}};
}

// Holds only the required ticker keys. processed_rows, scaler_kind and feature_scalers are absent,
// so the reader's fallbacks for them are what gets tested.
json ticker_doc() {
    return json{{"ticker", "ABC"}, {"input_rows", 4}, {"windows_created", 2},
                {"was_sorted", false}};
}

std::time_t parse_utc(const std::string& stamp) {
    std::tm tm{};
    // strptime returns the position after the last character it consumed; requiring that position
    // to be the terminating null rejects a stamp with trailing text.
    const char* end = strptime(stamp.c_str(), "%Y-%m-%d %H:%M:%S UTC", &tm);
    EXPECT_TRUE(end != nullptr && *end == '\0') << stamp;
    // timegm reads the broken-down time as UTC, whereas mktime would apply the local zone and
    // shift the result.
    return timegm(&tm);
}

void expect_fresh_timestamp(const std::string& stamp) {
    // 23 characters is the 19-character date and time plus " UTC". ASSERT ends the helper early so
    // that parsing is not tried on a wrongly sized stamp.
    ASSERT_EQ(stamp.size(), 23u) << stamp;
    EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC)")))
        << stamp;
    const std::time_t now = std::time(nullptr);
    const std::time_t stamped = parse_utc(stamp);
    // The stamp must lie in the last minute and not in the future. It has whole-second resolution,
    // which the one-minute window tolerates.
    EXPECT_LE(stamped, now);
    EXPECT_GE(stamped, now - 60);
}

} // namespace

// Pins the exact written text: keys in alphabetical order, four-space indentation, and defaults
// that no field here sets (version 1, target_alignment, duplicate_timestamps 0, a null
// target_column).
TEST(ManifestJson, WritesTheDocumentLayout) {
    Manifest m;
    ManifestContent& c = m.content;
    c.seq_length = 2;
    c.future_horizon = 1;
    c.feature_columns = {"close"};
    c.scaler_kind = ScalerKind::Standard;
    c.total_tickers = 1;
    c.total_windows = 2;
    c.total_input_rows = 4;
    c.input_dir = "data/in";
    c.output_dir = "data/out";
    c.build_timestamp = "2024-03-05 14:07:09 UTC";
    FeatureScalerParams close;
    close.feature = "close";
    close.params.kind = ScalerKind::Standard;
    // The positional values follow the order mean, std, median, iqr, min, max, n_samples seen in
    // the expected text. They match the samples 1 to 4: mean 2.5, and population std sqrt(5/4) ≈
    // 1.118.
    close.params.stats = {2.5, 1.118033988749895, 2.5, 1.5, 1.0, 4.0, 4};
    c.ticker_stats = {ticker("ABC", 4, 2, ScalerKind::Standard, {close})};

    // Unset clip bounds leave params with only kind and stats, and a whole-valued double such as
    // max keeps its ".0". The ticker_index key is never written.
    const std::string expected = R"({
    "build_timestamp": "2024-03-05 14:07:09 UTC",
    "feature_columns": [
        "close"
    ],
    "future_horizon": 1,
    "input_dir": "data/in",
    "output_dir": "data/out",
    "row_major": false,
    "scaler": "standard",
    "seq_length": 2,
    "target_alignment": "window_start",
    "target_column": null,
    "ticker_stats": [
        {
            "duplicate_timestamps": 0,
            "feature_scalers": [
                {
                    "feature": "close",
                    "params": {
                        "kind": "standard",
                        "stats": {
                            "iqr": 1.5,
                            "max": 4.0,
                            "mean": 2.5,
                            "median": 2.5,
                            "min": 1.0,
                            "n_samples": 4,
                            "std": 1.118033988749895
                        }
                    }
                }
            ],
            "input_rows": 4,
            "processed_rows": 4,
            "scaler_kind": "standard",
            "ticker": "ABC",
            "was_sorted": false,
            "windows_created": 2
        }
    ],
    "time_mode": "UTC_NS",
    "total_input_rows": 4,
    "total_tickers": 1,
    "total_windows": 2,
    "version": 1
})";
    // The output is compared as one string, so any change to key order, spacing or number
    // formatting fails this test even if the parsed values agree.
    EXPECT_EQ(m.to_json(), expected);

    // Empty lists, a present target, the other time mode; non-ASCII text stays unescaped.
    Manifest other;
    // Apart from these two fields the manifest is default-constructed, so its lists are empty and
    // its scaler is none.
    other.content.target_column = "caf\xc3\xa9";
    other.content.time_mode = TimeMode::ORDINAL;
    const json doc = json::parse(other.to_json());
    EXPECT_EQ(doc.at("feature_columns"), json::array());
    EXPECT_EQ(doc.at("ticker_stats"), json::array());
    EXPECT_EQ(doc.at("time_mode"), "ORDINAL");
    EXPECT_EQ(doc.at("scaler"), "none");
    // This searches the raw text rather than the parsed document, because parsing would hide
    // whether the bytes were written escaped or as they are.
    EXPECT_NE(other.to_json().find("\"target_column\": \"caf\xc3\xa9\""), std::string::npos);
    EXPECT_FALSE(doc.contains("ticker_index"));
}

TEST(ManifestJson, RoundTripKeepsEveryField) {
    const Manifest original = rich_manifest();
    // A non-empty sentinel shows whether from_json writes to the error string on success; the test
    // expects it to be left as it was.
    std::string error = "untouched";
    const std::optional<Manifest> back = Manifest::from_json(original.to_json(), error);
    ASSERT_TRUE(back.has_value()) << error;
    EXPECT_EQ(error, "untouched");
    expect_same_content(back->content, original.content);
    // Writing the read-back manifest must give the same text, not only equal fields, so nothing is
    // normalised differently on the second pass.
    EXPECT_EQ(back->to_json(), original.to_json());

    // The index is rebuilt from the list, not read: a stale index does not survive.
    Manifest stale = original;
    // to_json does not write ticker_index, so this stale entry never reaches the text. The reader
    // builds the index from the list, giving positions 0 and 1.
    stale.content.ticker_index = {{"GONE", 5}};
    const std::optional<Manifest> rebuilt = Manifest::from_json(stale.to_json(), error);
    ASSERT_TRUE(rebuilt.has_value());
    EXPECT_EQ(rebuilt->content.ticker_index,
              (std::unordered_map<std::string, std::uint64_t>{{"AAPL", 0}, {"BRK\"B\\", 1}}));
}

TEST(ManifestJson, DateSettingsTimesUnparseableCellsAndSkippedTickersRoundTrip) {
    Manifest original = rich_manifest();
    ManifestContent& c = original.content;
    c.date_format = "%d.%m.%Y %H:%M";
    c.date_column = "When";
    c.skipped_tickers = {{"BAD", "Failed to parse Date cell: 'x' at line 2 of in/BAD.csv"},
                         {"WORSE", "Empty CSV: in/WORSE.csv"}};
    // A negative first_time and a large nanosecond last_time check that signed 64-bit times
    // round-trip at both ends.
    c.ticker_stats[0].first_time = -1000000000;
    c.ticker_stats[0].last_time = 1614816000123456789;
    c.ticker_stats[0].unparseable_cells = {{"volume", 3}, {"caf\xc3\xa9", 1}};
    c.ticker_stats[0].first_unparseable = {{"volume", "1,371"}, {"caf\xc3\xa9", "n.a."}};
    std::string error;
    const std::optional<Manifest> back = Manifest::from_json(original.to_json(), error);
    ASSERT_TRUE(back.has_value()) << error;
    EXPECT_EQ(back->content.date_format, c.date_format);
    EXPECT_EQ(back->content.date_column, c.date_column);
    EXPECT_EQ(back->content.skipped_tickers, c.skipped_tickers);
    const TickerStats& stats = back->content.ticker_stats[0];
    EXPECT_EQ(stats.first_time, c.ticker_stats[0].first_time);
    EXPECT_EQ(stats.last_time, c.ticker_stats[0].last_time);
    EXPECT_EQ(stats.unparseable_cells, c.ticker_stats[0].unparseable_cells);
    EXPECT_EQ(stats.first_unparseable, c.ticker_stats[0].first_unparseable);
    // The second ticker sets none of these fields, so their keys are absent for it, and reading
    // gives an empty optional and an empty map.
    EXPECT_FALSE(back->content.ticker_stats[1].first_time.has_value());
    EXPECT_TRUE(back->content.ticker_stats[1].unparseable_cells.empty());
    EXPECT_EQ(back->to_json(), original.to_json());

    // Without them, the document names none of them.
    const std::string plain = rich_manifest().to_json();
    // Each key is searched with its quotes, so only a written member name matches and not some
    // other text that happens to contain the word.
    for (const char* key : {"date_format", "date_column", "skipped_tickers", "first_time",
                            "unparseable_cells", "first_unparseable"}) {
        EXPECT_EQ(plain.find(std::string("\"") + key + "\""), std::string::npos) << key;
    }
}

TEST(ManifestJson, ReadingAppliesDefaults) {
    std::string error;
    // On failure the lambda reports the document and the error, then returns default content so
    // the caller's later checks still run.
    const auto read = [&](const json& doc) {
        std::optional<Manifest> m = Manifest::from_json(doc.dump(), error);
        EXPECT_TRUE(m.has_value()) << doc.dump() << " -> " << error;
        return m ? m->content : ManifestContent{};
    };

    const ManifestContent minimal = read(minimal_doc());
    // A document without version reads as version 1, the same value a freshly populated manifest
    // carries.
    EXPECT_EQ(minimal.version, 1);
    EXPECT_EQ(minimal.scaler_kind, ScalerKind::None);
    EXPECT_FALSE(minimal.target_column.has_value());
    EXPECT_EQ(minimal.time_mode, TimeMode::UTC_NS);
    EXPECT_TRUE(minimal.build_timestamp.empty());
    EXPECT_TRUE(minimal.ticker_stats.empty());
    EXPECT_TRUE(minimal.ticker_index.empty());
    EXPECT_EQ(minimal.input_dir, fs::path("in"));

    // Each case's changes go through json::update, which replaces top-level members of the minimal
    // document one by one.
    struct Case {
        const char* name;
        json changes; // merged into the minimal document
        std::function<void(const ManifestContent&)> check;
    };
    // Scaler text is read without regard to case, a whole-valued float is accepted as a count, a
    // ticker_stats that is not an array reads as empty, and a written ticker_index is ignored like
    // any unknown member.
    const std::vector<Case> cases = {
        {"scaler text in any case", {{"scaler", "MinMax"}},
         [](auto& c) { EXPECT_EQ(c.scaler_kind, ScalerKind::MinMax); }},
        {"ORDINAL", {{"time_mode", "ORDINAL"}},
         [](auto& c) { EXPECT_EQ(c.time_mode, TimeMode::ORDINAL); }},
        {"null target", {{"target_column", nullptr}},
         [](auto& c) { EXPECT_FALSE(c.target_column.has_value()); }},
        {"floating counts", {{"seq_length", 12.0}},
         [](auto& c) { EXPECT_EQ(c.seq_length, 12u); }},
        {"ticker_stats not an array", {{"ticker_stats", json::object()}},
         [](auto& c) { EXPECT_TRUE(c.ticker_stats.empty()); }},
        {"unknown members ignored", {{"ticker_index", {{"X", 3}}}, {"extra", 1}},
         [](auto& c) { EXPECT_TRUE(c.ticker_index.empty()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json doc = minimal_doc();
        doc.update(c.changes);
        c.check(read(doc));
    }

    // Values no writer of a manifest writes are refused rather than read as a default.
    struct Refused {
        const char* name;
        json changes;
        const char* message;
    };
    // These are refused with the whole message. A boolean version is not read as 1, and time_mode
    // is matched case-sensitively, unlike scaler.
    const std::vector<Refused> refused = {
        {"boolean version", {{"version", true}},
         "Invalid manifest: field 'version' must be an integer in [-2147483648, 2147483647], "
         "got true"},
        {"unknown scaler text", {{"scaler", "fancy"}}, "Invalid manifest: unknown scaler 'fancy'"},
        {"lower-case utc_ns is not UTC_NS", {{"time_mode", "utc_ns"}},
         "Invalid manifest: unknown time_mode 'utc_ns'"},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.name);
        json doc = minimal_doc();
        doc.update(c.changes);
        std::string message;
        EXPECT_FALSE(Manifest::from_json(doc.dump(), message).has_value());
        EXPECT_EQ(message, c.message);
    }

    // Three ticker entries check the per-ticker fallbacks. The first has no optional keys; the
    // second gives its own processed_rows and an upper-case kind, with a feature_scalers that is
    // not a list; the third repeats the first one's name.
    json doc = minimal_doc();
    doc["scaler"] = "robust";
    json without_optional = ticker_doc();
    json unknown_kind = ticker_doc();
    unknown_kind["ticker"] = "XYZ";
    unknown_kind["processed_rows"] = 3;
    // A kind in another case reads as that kind (an unknown one is refused: test_messages).
    unknown_kind["scaler_kind"] = "ROBUST";
    unknown_kind["feature_scalers"] = "not a list";
    json duplicate = ticker_doc();
    duplicate["input_rows"] = 9;
    duplicate["scaler_kind"] = "log_standard";
    doc["ticker_stats"] = {without_optional, unknown_kind, duplicate};
    const ManifestContent c = read(doc);
    ASSERT_EQ(c.ticker_stats.size(), 3u);
    // With processed_rows absent, it falls back to input_rows, which is 4 here.
    EXPECT_EQ(c.ticker_stats[0].processed_rows, 4u);
    // With scaler_kind absent, the ticker takes the document-level scaler, which was set to
    // "robust" above.
    EXPECT_EQ(c.ticker_stats[0].scaler_kind, ScalerKind::Robust);
    EXPECT_EQ(c.ticker_stats[1].processed_rows, 3u);
    EXPECT_EQ(c.ticker_stats[1].scaler_kind, ScalerKind::Robust);
    // A feature_scalers value that is not a list reads as an empty list instead of failing the
    // document.
    EXPECT_TRUE(c.ticker_stats[1].feature_scalers.empty());
    EXPECT_EQ(c.ticker_stats[2].scaler_kind, ScalerKind::LogStandard);
    // Both ABC entries stay; the index and find_stats name the first.
    EXPECT_EQ(c.ticker_index.at("ABC"), 0u);
    ASSERT_NE(c.find_stats("ABC"), nullptr);
    EXPECT_EQ(c.find_stats("ABC")->input_rows, 4u);
}

TEST(ManifestJson, ReadingFailuresCarryTheirPrefix) {
    // Copies of the minimal document with one key replaced or removed, so each case fails for that
    // key alone.
    const auto with = [](const char* key, json value) {
        json doc = minimal_doc();
        doc[key] = std::move(value);
        return doc.dump();
    };
    const auto without = [](const char* key) {
        json doc = minimal_doc();
        doc.erase(key);
        return doc.dump();
    };
    const auto with_ticker = [&](json element) { return with("ticker_stats", {element}); };
    json no_windows = ticker_doc();
    no_windows.erase("windows_created");
    json bad_params = ticker_doc();
    // The stats are complete, so only the unknown kind inside params can fail. It is reported as
    // "Unexpected error", unlike the refusal of an unknown top-level scaler text.
    bad_params["feature_scalers"] = {
        {{"feature", "close"},
         {"params", {{"kind", "scaled"}, {"stats", json::parse(R"({"iqr": 1, "max": 1,
            "mean": 0, "median": 0, "min": 0, "n_samples": 1, "std": 1})")}}}}};
    json no_feature = ticker_doc();
    // The element has params but no feature key, so reading must fail with a missing-field error
    // even though the name is the only thing absent.
    no_feature["feature_scalers"] = {{{"params", json::object()}}};

    struct Case {
        const char* name;
        std::string text;
        std::string expected; // whole message, or a prefix when `exact` is false
        bool exact;
    };
    // The parser is strict: it refuses comments and a second top-level value. A top-level array
    // parses, then fails as a type error. A key that is present with the wrong type, such as 0 for
    // a boolean or text for a count, also gives a type error, not a missing-field one.
    const std::vector<Case> cases = {
        {"empty text", "", "JSON parse error: ", false},
        {"unfinished object", "{", "JSON parse error: ", false},
        {"comment", "// c\n" + minimal_doc().dump(), "JSON parse error: ", false},
        {"trailing value", minimal_doc().dump() + " 1", "JSON parse error: ", false},
        {"top level array", "[]", "JSON type error: ", false},
        {"missing seq_length", without("seq_length"),
         "Missing required JSON field: [json.exception.out_of_range.403] key 'seq_length' not "
         "found",
         true},
        {"missing output_dir", without("output_dir"),
         "Missing required JSON field: [json.exception.out_of_range.403] key 'output_dir' not "
         "found",
         true},
        {"numeric row_major", with("row_major", 0), "JSON type error: ", false},
        {"string count", with("total_windows", "2"), "JSON type error: ", false},
        {"feature name not a string", with("feature_columns", {"a", 1}), "JSON type error: ",
         false},
        {"numeric scaler", with("scaler", 1), "JSON type error: ", false},
        {"numeric target", with("target_column", 3), "JSON type error: ", false},
        {"numeric timestamp", with("build_timestamp", 3), "JSON type error: ", false},
        {"ticker element not an object", with("ticker_stats", {1}), "JSON type error: ", false},
        {"ticker without windows_created", with_ticker(no_windows),
         "Missing required JSON field: [json.exception.out_of_range.403] key 'windows_created' "
         "not found",
         true},
        {"feature without name", with_ticker(no_feature), "Missing required JSON field: ", false},
        {"unknown kind inside params", with_ticker(bad_params),
         "Unexpected error: Unknown scaler kind: scaled", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_FALSE(Manifest::from_json(c.text, error).has_value());
        if (c.exact) {
            EXPECT_EQ(error, c.expected);
        } else {
            // rfind with position 0 succeeds only when the message begins with the expected
            // prefix; the size check then makes sure the library's own text follows the prefix.
            EXPECT_EQ(error.rfind(c.expected, 0), 0u) << error;
            EXPECT_GT(error.size(), c.expected.size()) << "the library's text follows";
        }
    }
}

namespace {

// The keys of the fields of record T's table that manifest.json holds as `in_json` says.
template <class T>
std::set<std::string> table_keys(std::initializer_list<vantrel::InJson> in_json) {
    // for_each_record_field calls the visitor once for each field in T's table, and this keeps the
    // key of each field whose in_json is one of the listed kinds.
    std::set<std::string> keys;
    vantrel::for_each_record_field<T>([&](const auto& field) {
        for (const vantrel::InJson kind : in_json) {
            if (field.in_json == kind) {
                keys.insert(field.key());
            }
        }
    });
    return keys;
}

std::set<std::string> keys_of(const json& object) {
    std::set<std::string> keys;
    for (const auto& item : object.items()) {
        keys.insert(item.key());
    }
    return keys;
}

} // namespace

// Ties the fixtures to the tables, so adding a required field to a table makes these tests fail
// until minimal_doc or ticker_doc gains its key.
TEST(ManifestFields, TheTablesSayWhichKeysADocumentMustHaveAndWhichItWritesAlways) {
    using vantrel::InJson;
    // The smallest documents a reader accepts hold exactly the required keys.
    EXPECT_EQ(keys_of(minimal_doc()), table_keys<ManifestContent>({InJson::Required}));
    EXPECT_EQ(keys_of(ticker_doc()), table_keys<TickerStats>({InJson::Required}));

    // An empty manifest writes the keys it always writes and none written only when set.
    Manifest m;
    // One default ticker entry is added so the written ticker keys can be checked as well. Keys of
    // any kind other than the three listed must then be absent from an empty manifest.
    m.content.ticker_stats.emplace_back();
    const json written = json::parse(m.to_json());
    EXPECT_EQ(keys_of(written),
              table_keys<ManifestContent>({InJson::Required, InJson::Optional, InJson::Nullable}));
    EXPECT_EQ(keys_of(written.at("ticker_stats").at(0)),
              table_keys<TickerStats>({InJson::Required, InJson::Optional, InJson::Nullable}));
}

TEST(ManifestFields, FirstUnparseableCellsAreWrittenWithTheirCounts) {
    struct Case {
        const char* name;
        std::map<std::string, std::uint64_t> counts;
        std::map<std::string, std::string> first;
        bool counts_written;
        bool first_written;
    };
    // first_unparseable is written exactly when the counts are written. With counts but no first
    // cells its key still appears; with first cells alone, neither key appears.
    const std::vector<Case> cases = {
        {"neither", {}, {}, false, false},
        {"both", {{"v", 2}}, {{"v", "x"}}, true, true},
        {"counts only", {{"v", 2}}, {}, true, true},
        {"first cells only", {}, {{"v", "x"}}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Manifest m;
        m.content.ticker_stats.emplace_back();
        m.content.ticker_stats[0].unparseable_cells = c.counts;
        m.content.ticker_stats[0].first_unparseable = c.first;
        const json ticker = json::parse(m.to_json()).at("ticker_stats").at(0);
        EXPECT_EQ(ticker.contains("unparseable_cells"), c.counts_written);
        EXPECT_EQ(ticker.contains("first_unparseable"), c.first_written);
    }
}

TEST(ManifestFields, EachRequiredKeyIsNamedWhenMissing) {
    const auto expect_missing = [](const std::string& text, const std::string& key) {
        std::string error;
        EXPECT_FALSE(Manifest::from_json(text, error).has_value()) << key;
        EXPECT_EQ(error, "Missing required JSON field: [json.exception.out_of_range.403] key '" +
                             key + "' not found");
    };
    std::string error;
    // The unchanged minimal document must read first, so each later failure comes from the one
    // removed key and not from something else in the fixture.
    ASSERT_TRUE(Manifest::from_json(minimal_doc().dump(), error).has_value()) << error;
    for (const std::string& key : table_keys<ManifestContent>({vantrel::InJson::Required})) {
        json doc = minimal_doc();
        doc.erase(key);
        expect_missing(doc.dump(), key);
    }
    // Ticker keys are removed from a ticker element placed inside an otherwise valid document, so
    // the message names a key that is missing one level down.
    for (const std::string& key : table_keys<TickerStats>({vantrel::InJson::Required})) {
        json doc = minimal_doc();
        json ticker = ticker_doc();
        ticker.erase(key);
        doc["ticker_stats"] = {ticker};
        expect_missing(doc.dump(), key);
    }
}

TEST(ManifestFields, KeysAndNamesOfTheTables) {
    // A member's JSON key can differ from its C++ name: ManifestContent's scaler_kind is written
    // as "scaler", while TickerStats keeps "scaler_kind".
    EXPECT_STREQ(vantrel::json_key_of<&ManifestContent::scaler_kind>(), "scaler");
    EXPECT_STREQ(vantrel::json_key_of<&ManifestContent::ticker_stats>(), "ticker_stats");
    EXPECT_STREQ(vantrel::json_key_of<&TickerStats::scaler_kind>(), "scaler_kind");
    EXPECT_STREQ(vantrel::record_field_of<&ManifestContent::scaler_kind>().name, "scaler_kind");
    EXPECT_EQ(vantrel::record_field_of<&ManifestContent::ticker_index>().in_json,
              vantrel::InJson::No);
    // Each field of a record once, by name and by key.
    const auto distinct = [](auto record) {
        using T = decltype(record);
        std::set<std::string> names;
        std::set<std::string> keys;
        vantrel::for_each_record_field<T>([&](const auto& field) {
            EXPECT_TRUE(names.insert(field.name).second) << field.name;
            EXPECT_TRUE(keys.insert(field.key()).second) << field.key();
        });
        EXPECT_EQ(names.size(), vantrel::record_field_count<T>);
    };
    distinct(ManifestContent{});
    distinct(TickerStats{});
}

TEST(ManifestContentIndex, FindStatsFollowsTheIndexOnly) {
    ManifestContent c;
    c.ticker_stats = {ticker("AAA", 1, 0, ScalerKind::None, {}),
                      ticker("BBB", 2, 0, ScalerKind::None, {})};
    // find_stats looks only at the index, so until build_ticker_index runs, even a name that is in
    // the list is not found.
    EXPECT_EQ(c.find_stats("AAA"), nullptr) << "not indexed yet";
    c.build_ticker_index();
    ASSERT_NE(c.find_stats("BBB"), nullptr);
    EXPECT_EQ(c.find_stats("BBB"), &c.ticker_stats[1]);
    EXPECT_EQ(c.find_stats("bbb"), nullptr) << "exact, case-sensitive";
    // After the list shrinks, BBB's recorded position 1 is past the end, and find_stats returns
    // null instead of reading beyond the list.
    c.ticker_stats.pop_back();
    EXPECT_EQ(c.find_stats("BBB"), nullptr) << "recorded position beyond the shortened list";
    EXPECT_NE(c.find_stats("AAA"), nullptr);
}

TEST(ManifestPopulate, CopiesConfigurationAndCatalog) {
    TempDir tmp;
    DatasetConfig config;
    config.input_dir = tmp / "in";
    config.output_dir = tmp / "out";
    config.feature_columns = {"b", "a"};
    config.seq_length = 5;
    config.future_horizon = 2;
    config.time_mode = TimeMode::ORDINAL;
    config.row_major = true;
    config.scaler_kind = ScalerKind::Robust;
    // Three input files give three work items. prepare_stats_slots then makes three slots and only
    // slot 1 is filled, so two slots stay default.
    fs::create_directories(config.input_dir);
    write_file(config.input_dir / "x.csv", "Date,a\n");
    write_file(config.input_dir / "y.csv", "Date,a\n");
    write_file(config.input_dir / "z.csv", "Date,a\n");
    Catalog catalog(config);
    std::string error;
    ASSERT_TRUE(catalog.discover(error)) << error;
    catalog.prepare_stats_slots(3);
    TickerStats stats = ticker("Y", 10, 4, ScalerKind::Robust, {});
    stats.processed_rows = 8;
    catalog.record_ticker_stats_at(1, stats);

    const Manifest m(config, catalog);
    const ManifestContent& c = m.content;
    EXPECT_EQ(c.version, 1);
    EXPECT_EQ(c.seq_length, 5u);
    EXPECT_EQ(c.future_horizon, 2u);
    EXPECT_EQ(c.feature_columns, config.feature_columns);
    EXPECT_FALSE(c.target_column.has_value());
    EXPECT_EQ(c.time_mode, TimeMode::ORDINAL);
    EXPECT_TRUE(c.row_major);
    EXPECT_EQ(c.scaler_kind, ScalerKind::Robust);
    // total_tickers counts the slots (3), while total_windows sums windows_created (4 from the one
    // filled slot).
    EXPECT_EQ(c.total_tickers, 3u) << "work items, even with empty slots";
    EXPECT_EQ(c.total_windows, 4u);
    // This sums processed_rows (8), not input_rows (10), which is why the two values differ in the
    // fixture.
    EXPECT_EQ(c.total_input_rows, 8u) << "the sum of processed_rows";
    ASSERT_EQ(c.ticker_stats.size(), 3u);
    EXPECT_EQ(c.ticker_stats[1].ticker, "Y");
    EXPECT_EQ(c.input_dir, config.input_dir);
    EXPECT_EQ(c.output_dir, config.output_dir);
    // Populating leaves build_timestamp empty; only write_to_file stamps it.
    EXPECT_TRUE(c.build_timestamp.empty());
    ASSERT_NE(c.find_stats("Y"), nullptr);
    EXPECT_EQ(c.find_stats("Y")->windows_created, 4u);
    EXPECT_TRUE(json::parse(m.to_json()).at("target_column").is_null());

    config.target_column = "a";
    Manifest again;
    // populate on an existing manifest picks up the target that the config now has.
    again.populate(config, catalog);
    EXPECT_EQ(again.content.target_column, std::optional<std::string>("a"));
}

TEST(ManifestFile, WriteStampsAndReadsBackEqual) {
    TempDir tmp;
    Manifest m = rich_manifest();
    const fs::path path = tmp / "manifest.json";
    std::string error = "untouched";
    // write_to_file stamps build_timestamp before serialising, leaves the error string alone on
    // success, and leaves no ".tmp" file beside the target.
    ASSERT_TRUE(m.write_to_file(path, error));
    EXPECT_EQ(error, "untouched");
    expect_fresh_timestamp(m.content.build_timestamp);
    EXPECT_EQ(read_file(path), m.to_json()) << "the document and nothing else";
    EXPECT_FALSE(fs::exists(tmp / "manifest.json.tmp"));

    // read_from_file returns a Result whose status message is empty on success and whose value
    // holds the manifest.
    const vantrel::Result<Manifest> back = Manifest::read_from_file(path);
    ASSERT_TRUE(back.is_ok()) << back.status.message;
    EXPECT_TRUE(back.status.message.empty());
    expect_same_content(back.value->content, m.content);

    // A second write replaces the file and carries the second stamp.
    m.content.total_windows = 1234;
    // A second write over an existing file must replace it with the new count and a new stamp.
    ASSERT_TRUE(m.write_to_file(path, error));
    EXPECT_EQ(read_file(path), m.to_json());
    EXPECT_EQ(json::parse(read_file(path)).at("build_timestamp"), m.content.build_timestamp);
}

TEST(ManifestFile, ADocumentOfManyMegabytesIsWrittenAndReadInPieces) {
    // Thousands of scalers per ticker make a document several times the size of the pieces it
    // is written and parsed in; the file must still be exactly the document, and read back whole.
    TempDir tmp;
    Manifest m = rich_manifest();
    for (TickerStats& stats : m.content.ticker_stats) {
        // Two tickers with 6000 extra scalers each push the document past 3 MiB (3 << 20 bytes),
        // far larger than a single small buffer.
        for (int i = 0; i < 6000; ++i) {
            stats.feature_scalers.push_back(feature("column " + std::to_string(i),
                                                    ScalerKind::Standard, i * 0.5, 1.0 + i));
        }
    }
    const fs::path path = tmp / "manifest.json";
    std::string error;
    ASSERT_TRUE(m.write_to_file(path, error)) << error;
    const std::string text = read_file(path);
    ASSERT_GT(text.size(), std::size_t{3} << 20);
    EXPECT_EQ(text, m.to_json());

    const vantrel::Result<Manifest> back = Manifest::read_from_file(path);
    ASSERT_TRUE(back.is_ok()) << back.status.message;
    expect_same_content(back.value->content, m.content);

    // A file cut short fails with the message its text gives when parsed whole.
    const std::string cut = text.substr(0, text.size() - 1000);
    write_file(path, cut);
    std::string whole_error;
    EXPECT_FALSE(Manifest::from_json(cut, whole_error).has_value());
    const vantrel::Result<Manifest> truncated = Manifest::read_from_file(path);
    EXPECT_FALSE(truncated.status.ok());
    EXPECT_EQ(truncated.status.message, whole_error);
}

TEST(ManifestFile, WriteFailures) {
    TempDir tmp;
    Manifest m;
    std::string error;
    const fs::path missing = tmp / "no" / "such" / "manifest.json";
    // A missing parent directory is not created. The timestamp is still stamped, because stamping
    // happens before the open fails.
    EXPECT_FALSE(m.write_to_file(missing, error));
    EXPECT_EQ(error, "Failed to open file for writing: " + missing.string());
    expect_fresh_timestamp(m.content.build_timestamp);
    EXPECT_FALSE(fs::exists(tmp / "no"));

    // A directory standing where the file should go cannot be replaced.
    const fs::path taken = tmp / "taken.json";
    fs::create_directory(taken);
    EXPECT_FALSE(m.write_to_file(taken, error));
    EXPECT_EQ(error, "Failed to open file for writing: " + taken.string());
    EXPECT_TRUE(fs::is_directory(taken));
    EXPECT_FALSE(fs::exists(tmp / "taken.json.tmp"));

    // A document that cannot be serialised leaves the earlier manifest whole.
    const fs::path path = tmp / "manifest.json";
    Manifest good = rich_manifest();
    ASSERT_TRUE(good.write_to_file(path, error)) << error;
    const std::string before = read_file(path);
    Manifest bad = rich_manifest();
    // A byte that is not valid UTF-8 makes nlohmann's dump throw type_error 316. The write must
    // fail with that text while the earlier file stays byte for byte the same and no temporary
    // file is left.
    bad.content.ticker_stats[0].ticker = "BAD\xff";
    EXPECT_FALSE(bad.write_to_file(path, error));
    EXPECT_EQ(error.rfind("Exception during write: [json.exception.type_error.316]", 0), 0u)
        << error;
    EXPECT_EQ(read_file(path), before);
    EXPECT_FALSE(fs::exists(tmp / "manifest.json.tmp"));
}

TEST(ManifestFile, ReadFailures) {
    TempDir tmp;
    const fs::path empty = tmp / "empty.json";
    const fs::path blank = tmp / "blank.json";
    const fs::path object = tmp / "object.json";
    write_file(empty, "");
    write_file(blank, " \n\t");
    write_file(object, "{}");
    const fs::path missing = tmp / "missing.json";

    struct Case {
        fs::path path;
        std::string expected;
        bool exact;
    };
    // An empty file has its own message, but whitespace-only text reaches the parser and fails
    // there. "{}" parses and then fails on the first required key, seq_length.
    const std::vector<Case> cases = {
        {missing, "Failed to open file for reading: " + missing.string(), true},
        {empty, "File is empty: " + empty.string(), true},
        {blank, "JSON parse error: ", false},
        {object,
         "Missing required JSON field: [json.exception.out_of_range.403] key 'seq_length' not "
         "found",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        const vantrel::Result<Manifest> result = Manifest::read_from_file(c.path);
        // Every failure leaves the value empty as well as setting a non-ok status.
        EXPECT_FALSE(result.value.has_value());
        EXPECT_FALSE(result.status.ok());
        if (c.exact) {
            EXPECT_EQ(result.status.message, c.expected);
        } else {
            EXPECT_EQ(result.status.message.rfind(c.expected, 0), 0u) << result.status.message;
        }
    }
}
