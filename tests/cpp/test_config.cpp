/*
 * Tests create_config, which checks the input directory, feature list and lengths, creates the
 * output directory and returns a DatasetConfig inside a Result. The table test fixes both the
 * order of the checks and the exact message of each. It also checks that a rejected input leaves
 * the output path uncreated, unless the failure is the creation itself. Other tests cover copying
 * every argument, the record overload matching the positional one, paths kept verbatim, and
 * default values.
 */
#include "vantrel/config.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test_support.hpp"

namespace fs = std::filesystem;
using vantrel::create_config;
using vantrel::ScalerKind;
using vantrel::TimeMode;
using vantrel_test::TempDir;

namespace {

// One table row: the arguments to pass and the expected message, split into a fixed prefix and a
// suffix, since the suffix may be a temp path or an errno text known only at run time.
struct ConfigCase {
    const char* name;
    // Paths relative to the case's temp dir; "@" stands for the temp dir itself.
    std::string input;
    std::string output;
    std::vector<std::string> features;
    std::uint64_t seq_length;
    std::uint64_t future_horizon;
    std::string expected_prefix; // empty: success
    std::string expected_suffix; // appended after the prefix (a path, or an errno text)
};

// An empty string becomes an empty path, not the temp dir, which the empty-output case depends on.
fs::path resolve(const TempDir& tmp, const std::string& rel) {
    if (rel.empty()) return {};
    return rel == "@" ? tmp.path() : tmp / rel;
}

} // namespace

TEST(CreateConfig, ChecksRunInOrderWithExactMessages) {
    const std::vector<std::string> close{"close"};
    // Rows follow the check order. The first row breaks every rule and expects only the input
    // check's message, and the empty-features row shows features are checked before the zero
    // lengths.
    const std::vector<ConfigCase> cases = {
        {"missing input wins over everything", "missing", "out", {}, 0, 0,
         "Input directory does not exist: ", "missing"},
        {"input is a regular file", "file.txt", "out", close, 1, 1,
         "Input path is not a directory: ", "file.txt"},
        {"empty features before zero lengths", "in", "out", {}, 0, 0,
         "Feature columns list cannot be empty", ""},
        {"zero sequence length", "in", "out", close, 0, 0, "Sequence length must be greater than 0",
         ""},
        {"zero horizon", "in", "out", close, 1, 0, "Future horizon must be greater than 0", ""},
        {"output is a regular file", "in", "file.txt", close, 1, 1,
         "Failed to create output directory: ", std::strerror(ENOTDIR)},
        {"empty output path", "in", "", close, 1, 1, "Failed to create output directory: ",
         std::strerror(EINVAL)},
        {"symlink to a directory is accepted", "link", "out", close, 1, 1, "", ""},
        {"deep missing output is created", "in", "a/b/c/d", close, 3, 2, "", ""},
        {"existing output directory", "in", "in", close, 1, 1, "", ""},
    };
    for (const ConfigCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        // Each case gets a fresh tree with in, a regular file.txt, and link as a symlink to in, so
        // table paths can name any of them.
        fs::create_directory(tmp / "in");
        vantrel_test::write_file(tmp / "file.txt", "x");
        fs::create_directory_symlink(tmp / "in", tmp / "link");

        const fs::path input = resolve(tmp, c.input);
        const fs::path output = resolve(tmp, c.output);
        auto result = create_config(input, output, c.features, c.seq_length, c.future_horizon,
                                    std::nullopt, TimeMode::UTC_NS, false, ScalerKind::Standard);
        if (c.expected_prefix.empty()) {
            ASSERT_TRUE(result.is_ok()) << result.status.message;
            EXPECT_TRUE(result.status.message.empty());
            EXPECT_TRUE(fs::is_directory(output));
            continue;
        }
        EXPECT_FALSE(result.status.ok());
        EXPECT_FALSE(result.value.has_value());
        std::string suffix = c.expected_suffix;
        // A suffix equal to the relative input name is swapped for the resolved path; errno texts
        // are compared as given.
        if (suffix == c.input && !c.input.empty()) suffix = input.string();
        EXPECT_EQ(result.status.message, c.expected_prefix + suffix);
        // rfind at position 0 tests the prefix. Only failures raised before output creation must
        // leave the output path absent.
        if (c.expected_prefix.rfind("Failed to create", 0) != 0 && !c.output.empty()) {
            EXPECT_FALSE(fs::exists(output)) << "a rejected configuration must not touch the disk";
        }
    }
}

TEST(CreateConfig, SuccessCopiesEveryArgument) {
    TempDir tmp;
    fs::create_directory(tmp / "in");
    // A repeated feature name is accepted and kept in place, in order.
    const std::vector<std::string> features{"open", "close", "open"};
    // The target is tried both absent and present, and is copied unchanged either way.
    for (const std::optional<std::string>& target :
         {std::optional<std::string>{}, std::optional<std::string>{"close"}}) {
        auto result = create_config(tmp / "in", tmp / "out/x", features, 7, 3, target,
                                    TimeMode::ORDINAL, true, ScalerKind::Robust);
        ASSERT_TRUE(result.is_ok());
        const vantrel::DatasetConfig& cfg = *result.value;
        EXPECT_EQ(cfg.input_dir, tmp / "in");
        EXPECT_EQ(cfg.output_dir, tmp / "out/x");
        EXPECT_EQ(cfg.feature_columns, features);
        EXPECT_EQ(cfg.target_column, target);
        EXPECT_EQ(cfg.seq_length, 7u);
        EXPECT_EQ(cfg.future_horizon, 3u);
        EXPECT_EQ(cfg.time_mode, TimeMode::ORDINAL);
        EXPECT_TRUE(cfg.row_major);
        EXPECT_EQ(cfg.scaler_kind, ScalerKind::Robust);
    }
}

TEST(CreateConfig, OfARecordChecksOrdersAndCreatesAsTheArgumentsDo) {
    TempDir tmp;
    fs::create_directory(tmp / "in");
    vantrel::DatasetConfig given;
    given.input_dir = tmp / "in";
    given.output_dir = tmp / "out/deep";
    given.feature_columns = {"open", "close"};
    given.seq_length = 4;
    given.future_horizon = 2;
    given.column_scaler_kinds = {{"open", ScalerKind::MinMax}, {"close", ScalerKind::Robust}};
    // The record overload sorts column_scaler_kinds by name just as the positional one does, and
    // it also creates the deep output directory.
    auto made = create_config(given);
    ASSERT_TRUE(made.is_ok()) << made.status.message;
    EXPECT_TRUE(fs::is_directory(tmp / "out/deep"));
    const std::vector<std::pair<std::string, ScalerKind>> by_name{{"close", ScalerKind::Robust},
                                                                  {"open", ScalerKind::MinMax}};
    EXPECT_EQ(made.value->column_scaler_kinds, by_name);
    auto positional =
        create_config(given.input_dir, given.output_dir, given.feature_columns, 4, 2, std::nullopt,
                      TimeMode::UTC_NS, false, ScalerKind::Standard,
                      vantrel::TargetAlignment::AfterWindow, std::nullopt, std::nullopt,
                      std::nullopt, false, 1, std::nullopt, given.column_scaler_kinds);
    ASSERT_TRUE(positional.is_ok());
    EXPECT_EQ(positional.value->column_scaler_kinds, by_name);

    // A failing record fails with the message and code of the same arguments given one by one,
    // and creates nothing.
    given.output_dir = tmp / "never";
    given.column_scaler_kinds.push_back({"close", ScalerKind::None});
    auto refused = create_config(given);
    ASSERT_FALSE(refused.is_ok());
    EXPECT_EQ(refused.status.message, "scaler_kind names column 'close' twice");
    EXPECT_EQ(refused.status.code, vantrel::ErrorCode::InvalidArgument);
    EXPECT_FALSE(fs::exists(tmp / "never"));
}

TEST(CreateConfig, PathsAreKeptExactlyAsGiven) {
    TempDir tmp;
    fs::create_directory(tmp / "in");
    // The .. and . parts and the trailing slash must survive, so the checks compare native
    // strings, which match only on exact text.
    const fs::path input = tmp / "in/../in/.";
    auto result = create_config(input, tmp / "out/", {"c"}, 1, 1, std::nullopt, TimeMode::UTC_NS,
                                false, ScalerKind::None);
    ASSERT_TRUE(result.is_ok());
    EXPECT_EQ(result.value->input_dir.native(), input.native());
    EXPECT_EQ(result.value->output_dir.native(), (tmp / "out/").native());
}

TEST(Result, DefaultsAndFactories) {
    // A default Status is OK with an empty message, the same state a successful create_config
    // reports.
    vantrel::Status status;
    EXPECT_TRUE(status.ok());
    EXPECT_TRUE(status.message.empty());
    auto ok = vantrel::Result<int>::success(4);
    EXPECT_TRUE(ok.is_ok());
    auto bad = vantrel::Result<int>::failure("nope");
    EXPECT_FALSE(bad.is_ok());
    EXPECT_EQ(bad.status.message, "nope");
    vantrel::DatasetConfig defaults;
    EXPECT_EQ(defaults.scaler_kind, ScalerKind::Standard);
    EXPECT_EQ(defaults.time_mode, TimeMode::UTC_NS);
    EXPECT_FALSE(defaults.target_column.has_value());
}
