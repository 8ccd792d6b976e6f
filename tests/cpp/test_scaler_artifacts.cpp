/*
 * Tests for CsvIO's scaler artifact CSV writer and reader. write_scaler_artifacts_csv writes a
 * fixed ten-column header, then one line per ScalerArtifact with list fields joined by semicolons.
 * With append, it adds lines to an existing file without a second header. It rejects text that
 * would not read back before touching the disk, and reports failures through error and a false
 * return. read_scaler_artifacts_csv skips the first line and blank lines, stops at a line too
 * short to reach param_a, and lets the standard string-to-number conversions throw.
 */
#include "vantrel/csv_io.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.hpp"

using vantrel::CsvIO;
using vantrel::ScalerArtifact;
using vantrel_test::read_file;
using vantrel_test::TempDir;
using vantrel_test::write_file;

namespace {

// The exact header the writer emits; tests compare whole file text against it.
const std::string kHeader = "fold_index,train_start_ns,train_end_ns,ticker,feature_set_version,"
                            "schema_hash,scaler_type,feature_names,param_a,param_b\n";

// train_end_ns is negative and param_a and param_b differ in length, so sign handling and lists of
// unequal size both show in the written text.
ScalerArtifact sample(std::int32_t fold, std::string ticker = "AAPL") {
    ScalerArtifact a;
    a.fold_index = fold;
    a.train_start_ns = 1700000000000000000;
    a.train_end_ns = -5;
    a.ticker = std::move(ticker);
    a.feature_set_version = "v2";
    a.schema_hash = "9f1c";
    a.scaler_type = "standard";
    a.feature_names = {"close", "volume"};
    a.param_a = {1.5, -2};
    a.param_b = {0.25};
    return a;
}

std::vector<ScalerArtifact> read_ok(const std::filesystem::path& path) {
    std::vector<ScalerArtifact> out;
    // error starts as "untouched" so the test can see that a successful read leaves it as it was.
    std::string error = "untouched";
    EXPECT_TRUE(CsvIO::read_scaler_artifacts_csv(path, &out, error));
    EXPECT_EQ(error, "untouched");
    return out;
}

void write_ok(const std::filesystem::path& path, const std::vector<ScalerArtifact>& artifacts,
              bool append) {
    std::string error = "untouched";
    EXPECT_TRUE(CsvIO::write_scaler_artifacts_csv(path, artifacts, error, append)) << error;
    EXPECT_EQ(error, "untouched");
}

// Doubles compared bit for bit, so that -0.0 and NaN count too.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Two NaNs count as equal whatever their payload, since the text form is only "nan"; every
        // other value must match in every bit, so 0.0 and -0.0, equal under ==, differ here.
        const bool both_nan = std::isnan(a[i]) && std::isnan(b[i]);
        if (!both_nan && std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) {
            return false;
        }
    }
    return true;
}

void expect_equal(const ScalerArtifact& actual, const ScalerArtifact& expected) {
    EXPECT_EQ(actual.fold_index, expected.fold_index);
    EXPECT_EQ(actual.train_start_ns, expected.train_start_ns);
    EXPECT_EQ(actual.train_end_ns, expected.train_end_ns);
    EXPECT_EQ(actual.ticker, expected.ticker);
    EXPECT_EQ(actual.feature_set_version, expected.feature_set_version);
    EXPECT_EQ(actual.schema_hash, expected.schema_hash);
    EXPECT_EQ(actual.scaler_type, expected.scaler_type);
    EXPECT_EQ(actual.feature_names, expected.feature_names);
    EXPECT_TRUE(same_bits(actual.param_a, expected.param_a));
    EXPECT_TRUE(same_bits(actual.param_b, expected.param_b));
}

} // namespace

TEST(ScalerArtifactsWrite, WritesTheHeaderOnceAndAppendsRecords) {
    TempDir dir;
    const auto path = dir / "artifacts.csv";
    write_ok(path, {sample(0), sample(1, "MSFT")}, false);
    // Each record ends with this tail: lists joined by ';', -2 written with no decimals, no
    // trailing separator.
    const std::string rest = "v2,9f1c,standard,close;volume,1.5;-2,0.25\n";
    const std::string two = kHeader + "0,1700000000000000000,-5,AAPL," + rest +
                            "1,1700000000000000000,-5,MSFT," + rest;
    EXPECT_EQ(read_file(path), two);

    // Appending adds the record after the existing lines with no second header.
    write_ok(path, {sample(-7, "IBM")}, true);
    EXPECT_EQ(read_file(path), two + "-7,1700000000000000000,-5,IBM," + rest);

    // Without append the file is replaced.
    write_ok(path, {sample(3)}, false);
    EXPECT_EQ(read_file(path), kHeader + "3,1700000000000000000,-5,AAPL," + rest);
}

TEST(ScalerArtifactsWrite, AppendToANewFileStartsWithTheHeader) {
    TempDir dir;
    const auto path = dir / "deeper" / "still" / "artifacts.csv";
    // Appending to a missing file creates the nested folders and writes the header even for zero
    // artifacts; appending nothing again leaves the file unchanged.
    write_ok(path, {}, true);
    EXPECT_EQ(read_file(path), kHeader);
    write_ok(path, {}, true);
    EXPECT_EQ(read_file(path), kHeader);
    EXPECT_TRUE(read_ok(path).empty());
}

TEST(ScalerArtifactsWrite, ListFieldsAreJoinedBySemicolons) {
    struct Case {
        const char* name;
        std::vector<std::string> names;
        std::vector<double> a, b;
        const char* tail;
    };
    // Non-finite values are written as nan, inf and -inf, negative zero keeps its sign as -0, and
    // each finite value gets the shortest text that reads back to the same double, so 0.1 is
    // written "0.1".
    const std::vector<Case> cases = {
        {"two names, two values, empty param_b", {"a", "b"}, {0.5, 2}, {}, "a;b,0.5;2,\n"},
        {"every list empty", {}, {}, {}, ",,\n"},
        {"non-finite values", {"x"}, {NAN, INFINITY}, {-INFINITY, -0.0}, "x,nan;inf,-inf;-0\n"},
        {"shortest exact text", {"x"}, {0.1, 123456.789, 1e-300}, {3.14159265, 1234567},
         "x,0.1;123456.789;1e-300,3.14159265;1234567\n"},
    };
    TempDir dir;
    const auto path = dir / "lists.csv";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScalerArtifact artifact = sample(0);
        artifact.feature_names = c.names;
        artifact.param_a = c.a;
        artifact.param_b = c.b;
        write_ok(path, {artifact}, false);
        EXPECT_EQ(read_file(path),
                  kHeader + "0,1700000000000000000,-5,AAPL,v2,9f1c,standard," + c.tail);
        const auto back = read_ok(path);
        ASSERT_EQ(back.size(), 1u);
        expect_equal(back[0], artifact);
    }
}

TEST(ScalerArtifactsWrite, DoublesReadBackBitForBit) {
    const double specials[] = {0.1,
                               123456.789,
                               1e-300,
                               -0.0,
                               0.0,
                               std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::max(),
                               std::numeric_limits<double>::lowest(),
                               std::numeric_limits<double>::min(),
                               std::numeric_limits<double>::denorm_min(),
                               -2.5e-310,
                               9007199254740993.0,
                               1.0 / 3.0};
    ScalerArtifact artifact = sample(0);
    artifact.param_a.assign(std::begin(specials), std::end(specials));
    // Random bit patterns cover every exponent; NaNs among them read back as NaN.
    std::mt19937_64 rng(23);
    // The fixed seed gives the same 4000 patterns on every run, so a failing value can be
    // reproduced.
    artifact.param_b.resize(4000);
    for (double& value : artifact.param_b) {
        value = std::bit_cast<double>(rng());
    }
    TempDir dir;
    const auto path = dir / "doubles.csv";
    write_ok(path, {artifact}, false);
    const auto back = read_ok(path);
    ASSERT_EQ(back.size(), 1u);
    expect_equal(back[0], artifact);
}

TEST(ScalerArtifactsWrite, RefusesFieldsThatWouldNotReadBack) {
    struct Case {
        const char* member;
        void (*spoil)(ScalerArtifact&);
    };
    // Each case puts into one member a comma, line feed or carriage return, or for feature_names a
    // semicolon, all of which the reader would take as separators.
    const Case cases[] = {
        {"ticker", [](ScalerArtifact& a) { a.ticker = "A,B"; }},
        {"feature_set_version", [](ScalerArtifact& a) { a.feature_set_version = "v\n2"; }},
        {"schema_hash", [](ScalerArtifact& a) { a.schema_hash = "9f\r"; }},
        {"scaler_type", [](ScalerArtifact& a) { a.scaler_type = ",standard"; }},
        {"feature_names", [](ScalerArtifact& a) { a.feature_names = {"close", "vol;ume"}; }},
        {"feature_names", [](ScalerArtifact& a) { a.feature_names = {"cl,ose"}; }},
        {"feature_names", [](ScalerArtifact& a) { a.feature_names = {"close\n"}; }},
    };
    TempDir dir;
    const auto existing = dir / "existing.csv";
    const auto fresh = dir / "new_dir" / "fresh.csv";
    write_ok(existing, {sample(0)}, false);
    const std::string before = read_file(existing);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.member);
        ScalerArtifact bad = sample(1);
        c.spoil(bad);
        for (const bool append : {false, true}) {
            std::string error;
            // The bad record comes second, yet the call fails and the existing file stays byte for
            // byte the same with or without append, so checking ends before anything is written.
            EXPECT_FALSE(
                CsvIO::write_scaler_artifacts_csv(existing, {sample(2), bad}, error, append));
            EXPECT_EQ(error, std::string("Artifact field cannot be stored in CSV: ") + c.member);
            EXPECT_EQ(read_file(existing), before);
            EXPECT_FALSE(CsvIO::write_scaler_artifacts_csv(fresh, {bad}, error, append));
            // When a record is refused, the missing parent folder is not even created.
            EXPECT_FALSE(std::filesystem::exists(fresh.parent_path()));
        }
    }
    // A semicolon is fine in a text member: only feature_names is cut at semicolons.
    ScalerArtifact fine = sample(4);
    fine.ticker = "A;B";
    write_ok(existing, {fine}, false);
    expect_equal(read_ok(existing).at(0), fine);
}

TEST(ScalerArtifactsWrite, FailuresCarryTheirMessages) {
    TempDir dir;
    std::string error;
    EXPECT_FALSE(CsvIO::write_scaler_artifacts_csv(dir.path(), {sample(0)}, error, false));
    EXPECT_EQ(error, "Failed to open file for writing: " + dir.path().string());

    // /dev/full opens but fails every write, so this reaches the write failure message; it is
    // skipped where the device is absent.
    if (std::filesystem::exists("/dev/full")) {
        error.clear();
        EXPECT_FALSE(CsvIO::write_scaler_artifacts_csv("/dev/full", {sample(0)}, error, true));
        EXPECT_EQ(error, "Failed to write artifacts: /dev/full");
    }

    // A parent that is a regular file cannot be created: the file-system error propagates.
    write_file(dir / "plain", "x");
    EXPECT_THROW(CsvIO::write_scaler_artifacts_csv(dir / "plain" / "a.csv", {}, error, false),
                 std::filesystem::filesystem_error);
}

TEST(ScalerArtifactsWrite, BareFileNameIsWrittenInTheCurrentDirectory) {
    TempDir dir;
    const auto previous = std::filesystem::current_path();
    // A bare name has an empty parent path, and the writer must still write it in the current
    // folder.
    std::filesystem::current_path(dir.path());
    std::string error;
    const bool ok = CsvIO::write_scaler_artifacts_csv("bare.csv", {sample(5)}, error, false);
    // The folder is restored before the ASSERT, which would return early and leave later tests in
    // the wrong folder.
    std::filesystem::current_path(previous);
    ASSERT_TRUE(ok) << error;
    const auto back = read_ok(dir / "bare.csv");
    ASSERT_EQ(back.size(), 1u);
    expect_equal(back[0], sample(5));
}

TEST(ScalerArtifactsRead, LinesAreCutByTheStoppingRule) {
    struct Case {
        const char* name;
        std::string body; // everything after the header line
        std::size_t count;
    };
    // A line with all ten fields; each case puts shorter lines around it to show where reading
    // stops.
    const std::string full = "1,2,3,T,v,h,s,a;b,1;2,3\n";
    // The first line is skipped whatever it says. A line that ends with its eighth field or the
    // comma right after it, or earlier, stops the read and drops every later line. A line that
    // goes past that comma is kept, even with empty param_a and param_b, as is one lacking
    // param_b. Blank lines are skipped, a last line with no line feed is read, and fields past the
    // tenth are ignored.
    const std::vector<Case> cases = {
        {"line ends after the eighth field", full + "1,2,3,T,v,h,s,a;b\n" + full, 1},
        {"line ends with the comma after the eighth field",
         full + "1,2,3,T,v,h,s,a;b,\n" + full, 1},
        {"line ends after the third field", "1,2,3\n" + full, 0},
        {"empty param_a and param_b with two commas", "1,2,3,T,v,h,s,a,,\n" + full, 2},
        {"missing param_b", "1,2,3,T,v,h,s,a,1\n" + full, 2},
        {"empty lines are skipped", "\n\n" + full + "\n" + full, 2},
        {"last line without a line feed", full + "4,5,6,T,v,h,s,a,1,2", 2},
        {"fields after the tenth are ignored", "1,2,3,T,v,h,s,a,1,2,junk,more\n", 1},
    };
    TempDir dir;
    const auto path = dir / "read.csv";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path, "anything at all\n" + c.body);
        EXPECT_EQ(read_ok(path).size(), c.count);
    }
}

TEST(ScalerArtifactsRead, FieldsFollowTheirConversionRules) {
    TempDir dir;
    const auto path = dir / "fields.csv";
    write_file(path, "header\n"
                     " 7x,\t-12abc,+3,T k,v 1, h ,s,a;;b,1;;2.5e1;,-1;0x10\n"
                     "1,2,3,T,v,h,s,;,,\n"
                     "1,2,3,T,v,h,s,a;,;;,\n"
                     "1,2,3,T,v,h,s,,1,2,junk\n");
    const auto back = read_ok(path);
    ASSERT_EQ(back.size(), 4u);
    // Numbers follow the standard conversions: leading space and a sign are taken and text after
    // the digits is dropped, so " 7x" gives 7 and "\t-12abc" gives -12. Text fields keep their
    // spaces as written.
    EXPECT_EQ(back[0].fold_index, 7);
    EXPECT_EQ(back[0].train_start_ns, -12);
    EXPECT_EQ(back[0].train_end_ns, 3);
    EXPECT_EQ(back[0].ticker, "T k");
    EXPECT_EQ(back[0].feature_set_version, "v 1");
    EXPECT_EQ(back[0].schema_hash, " h ");
    // Empty pieces between semicolons are kept in feature_names but skipped in number lists, so
    // "1;;2.5e1;" gives 1 and 25, and "0x10" reads as 16.
    EXPECT_EQ(back[0].feature_names, (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(back[0].param_a, (std::vector<double>{1, 25}));
    EXPECT_EQ(back[0].param_b, (std::vector<double>{-1, 16}));
    // A trailing semicolon adds no empty name: ";" gives one empty name and "a;" only "a", while
    // an empty field gives no names at all.
    EXPECT_EQ(back[1].feature_names, (std::vector<std::string>{""}));
    EXPECT_TRUE(back[1].param_a.empty());
    EXPECT_EQ(back[2].feature_names, (std::vector<std::string>{"a"}));
    EXPECT_TRUE(back[2].param_a.empty());
    EXPECT_TRUE(back[3].feature_names.empty());
    EXPECT_EQ(back[3].param_b, (std::vector<double>{2}));
}

TEST(ScalerArtifactsRead, EmptyAndHeaderOnlyFilesHoldNoArtifacts) {
    TempDir dir;
    for (const char* content : {"", "header only, no line feed", "header\n", "header\n\n\n"}) {
        SCOPED_TRACE(content);
        write_file(dir / "a.csv", content);
        // out holds an artifact beforehand, so the test shows that a read clears it even when no
        // records follow.
        std::vector<ScalerArtifact> out = {sample(9)};
        std::string error = "untouched";
        EXPECT_TRUE(CsvIO::read_scaler_artifacts_csv(dir / "a.csv", &out, error));
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(error, "untouched");
    }
}

TEST(ScalerArtifactsRead, MissingFileFailsWithItsMessage) {
    TempDir dir;
    std::vector<ScalerArtifact> out = {sample(9)};
    std::string error;
    // A missing file clears out too, and the message carries the path.
    EXPECT_FALSE(CsvIO::read_scaler_artifacts_csv(dir / "missing.csv", &out, error));
    EXPECT_EQ(error, "Failed to open artifacts file: " + (dir / "missing.csv").string());
    EXPECT_TRUE(out.empty());
}

TEST(ScalerArtifactsRead, BadNumbersRaiseTheConversionErrors) {
    struct Case {
        const char* name;
        const char* line;
        bool out_of_range;
        const char* what;
    };
    // Each line makes one conversion throw: invalid_argument for text with no number, out_of_range
    // for 2147483648 past 32 bits or 1e-999 underflowing, and what() is expected to name the
    // conversion. A one-field line still has fold_index converted and throws, unlike the short
    // lines that end reading quietly, and a piece holding only a space is not skipped like an
    // empty one.
    const Case cases[] = {
        {"fold_index abc", "abc,1,2,T,v,h,s,a,1,2", false, "stoi"},
        {"fold_index beyond 32 bits", "2147483648,1,2,T,v,h,s,a,1,2", true, "stoi"},
        {"empty fold_index", ",1,2,T,v,h,s,a,1,2", false, "stoi"},
        {"fold_index alone", "abc", false, "stoi"},
        {"train_start_ns without digits", "1,-,2,T,v,h,s,a,1,2", false, "stoll"},
        {"train_end_ns beyond 64 bits", "1,2,9223372036854775808,T,v,h,s,a,1,2", true, "stoll"},
        {"param_a text", "1,2,3,T,v,h,s,a,x,2", false, "stod"},
        {"param_a blank piece", "1,2,3,T,v,h,s,a,1; ,2", false, "stod"},
        {"param_b overflow", "1,2,3,T,v,h,s,a,1,1e999", true, "stod"},
        {"param_b underflow to zero", "1,2,3,T,v,h,s,a,1,1e-999", true, "stod"},
    };
    TempDir dir;
    const auto path = dir / "bad.csv";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path, kHeader + "0,0,0,GOOD,v,h,s,a,1,2\n" + c.line +
                             "\n0,0,0,LATER,v,h,s,a,1,2\n");
        std::vector<ScalerArtifact> out;
        std::string error = "untouched";
        try {
            CsvIO::read_scaler_artifacts_csv(path, &out, error);
            ADD_FAILURE() << "no exception";
        } catch (const std::out_of_range& e) {
            EXPECT_TRUE(c.out_of_range);
            EXPECT_STREQ(e.what(), c.what);
        } catch (const std::invalid_argument& e) {
            EXPECT_FALSE(c.out_of_range);
            EXPECT_STREQ(e.what(), c.what);
        }
        // The records read before the bad line stay in out, the later line is never reached, and
        // error is left untouched.
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].ticker, "GOOD");
        EXPECT_EQ(error, "untouched");
    }
}
