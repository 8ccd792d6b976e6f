/*
 * Tests that a build limited to named tickers, a shard, writes its window files under
 * shard-suffixed names and writes no manifest. They also test that merging shard manifests gives
 * the same manifest, window files and ticker index as one build of every ticker. Helpers build a
 * five-ticker input tree, run builds, and reduce results to forms that compare directly: ticker
 * lists, JSON with the timestamp cleared, and maps from final .parquet names to their bytes.
 * Synthetic shards skip the file system, so combine_shard_manifests, differing_configuration and
 * restrict_to_tickers can be checked on configuration mismatches, catalog order and duplicates
 * alone. The locking tests hold the output directory's lock file to show which operations are
 * refused while another build uses it.
 */
#include "vantrel/merge.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "vantrel/driver.hpp"
#include "vantrel_internal/file_io.hpp"

namespace fs = std::filesystem;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using vantrel::BuildShard;
using vantrel::DatasetConfig;
using vantrel::ManifestContent;
using vantrel::TickerStats;
using vantrel_test::TempDir;
using vantrel_test::write_file;

namespace {

// A CSV with a Close column of `rows` daily rows.
std::string csv_text(int rows) {
    std::ostringstream out;
    out << "Date,Close\n";
    for (int i = 0; i < rows; ++i) {
        // Each row is 86400 seconds after the one before, and Close cycles through values from 1
        // to 11; for example, i = 0, 1 and 2 give 1, 8 and 4.
        out << 1700000000 + 86400 * i << ',' << (i * 7) % 11 + 1 << '\n';
    }
    return out.str();
}

// Five tickers of different lengths in `tmp`/in, built into `tmp`/out.
DatasetConfig five_tickers(const TempDir& tmp) {
    DatasetConfig config;
    config.input_dir = tmp / "in";
    config.output_dir = tmp / "out";
    config.feature_columns = {"Close"};
    config.target_column = "Close";
    config.seq_length = 3;
    config.future_horizon = 1;
    config.scaler_kind = vantrel::ScalerKind::Standard;
    fs::create_directories(config.input_dir);
    fs::create_directories(config.output_dir);
    // The row counts differ, so each ticker yields a different number of windows. The files are
    // named in lower case, while the catalog names tickers in upper case, as the not-found cases
    // below show.
    const std::map<std::string, int> rows = {
        {"aaa", 10}, {"bbb", 7}, {"ccc", 12}, {"ddd", 5}, {"eee", 9}};
    for (const auto& [name, count] : rows) {
        write_file(config.input_dir / (name + ".csv"), csv_text(count));
    }
    return config;
}

// Uses EXPECT rather than ASSERT because gtest's fatal assertions need a void function. On failure
// it returns an empty manifest, so the calling test keeps running and fails its comparisons
// instead of dereferencing a missing value.
ManifestContent build(const DatasetConfig& config, const BuildShard& shard = {}) {
    const vantrel::Result<ManifestContent> built =
        vantrel::build_dataset(config, 2, /*verbose=*/false, {}, shard);
    EXPECT_TRUE(built.is_ok()) << built.status.message;
    return built.is_ok() ? *built.value : ManifestContent{};
}

// Keeps the order of ticker_stats, so the tests can compare orderings directly.
std::vector<std::string> tickers_of(const ManifestContent& content) {
    std::vector<std::string> names;
    for (const TickerStats& stats : content.ticker_stats) {
        names.push_back(stats.ticker);
    }
    return names;
}

// The manifest document with the timestamp left out of the comparison.
std::string json_without_timestamp(ManifestContent content) {
    // The manifest is taken by value, so clearing its timestamp leaves the caller's copy intact.
    // Two builds run at different moments then compare equal on everything else.
    content.build_timestamp.clear();
    vantrel::Manifest manifest;
    manifest.content = std::move(content);
    return manifest.to_json();
}

std::map<std::string, std::string> window_files(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        // Only names ending in .parquet count. A shard file, whose name ends in .shard-<id>, is
        // left out until a merge gives it its final name.
        if (entry.path().extension() == ".parquet") {
            files[entry.path().filename().string()] = vantrel_test::read_file(entry.path());
        }
    }
    return files;
}

// A synthetic shard of `config`'s dataset holding `tickers`, one window and row each.
ManifestContent synthetic_shard(const std::vector<std::string>& tickers) {
    ManifestContent shard;
    shard.seq_length = 3;
    shard.future_horizon = 1;
    shard.feature_columns = {"Close"};
    shard.input_dir = "in";
    shard.output_dir = "out";
    for (const std::string& ticker : tickers) {
        TickerStats stats;
        stats.ticker = ticker;
        // Every synthetic ticker has 10 input rows and 4 windows, so the totals expected below are
        // built from these numbers. total_windows and total_input_rows are not set here; the merge
        // and restrict tests show the results derive them from ticker_stats.
        stats.input_rows = stats.processed_rows = 10;
        stats.windows_created = 4;
        shard.ticker_stats.push_back(stats);
    }
    shard.total_tickers = tickers.size();
    // Runs only after ticker_stats is complete, so the index covers every ticker.
    shard.build_ticker_index();
    return shard;
}

} // namespace

TEST(ShardBuild, BuildsOnlyTheNamedTickersInCatalogOrderWithoutAManifest) {
    TempDir tmp;
    const DatasetConfig config = five_tickers(tmp);
    const ManifestContent full = build(config);
    // The full build supplies only the catalog order and the expected stats. Its output is removed
    // so the directory then holds only what the shard writes.
    fs::remove_all(config.output_dir);

    // Index 3 is named twice and before index 1. The shard must drop the duplicate and restore
    // catalog order, giving index 1 and then index 3.
    std::vector<std::string> wanted = {tickers_of(full)[3], tickers_of(full)[1],
                                       tickers_of(full)[3]};
    CaptureStdout();
    const vantrel::Result<ManifestContent> built =
        vantrel::build_dataset(config, 2, true, {}, BuildShard{wanted, false});
    const std::string printed = GetCapturedStdout();
    ASSERT_TRUE(built.is_ok()) << built.status.message;
    ManifestContent shard = *built.value;
    // Taken before shard_id is cleared, because the shard's file names end in .shard-<id>.
    const std::string suffix = ".shard-" + shard.shard_id;
    EXPECT_TRUE(vantrel::detail::valid_shard_id(shard.shard_id)) << shard.shard_id;
    // restrict_to_tickers produces no shard id, so the id is cleared before the JSON comparison.
    shard.shard_id.clear();

    EXPECT_EQ(tickers_of(shard), (std::vector<std::string>{wanted[1], wanted[0]}));
    EXPECT_EQ(shard.total_tickers, 2u);
    EXPECT_EQ(shard.total_windows, full.ticker_stats[1].windows_created +
                                       full.ticker_stats[3].windows_created);
    // Field by field the manifest of the whole dataset cut down to the shard's tickers.
    const auto cut = vantrel::restrict_to_tickers(full, wanted);
    ASSERT_TRUE(cut.is_ok()) << cut.status.message;
    EXPECT_EQ(json_without_timestamp(shard), json_without_timestamp(*cut.value));
    EXPECT_FALSE(fs::exists(config.output_dir / "manifest.json"));
    // The shard's files wait under names of their own for the merge; none has its final name.
    EXPECT_TRUE(window_files(config.output_dir).empty());
    std::vector<std::string> written;
    for (const fs::directory_entry& entry : fs::directory_iterator(config.output_dir)) {
        // Names beginning with a dot are skipped, which leaves only the window files to compare.
        if (entry.path().filename().string()[0] != '.') {
            written.push_back(entry.path().filename().string());
        }
    }
    std::sort(written.begin(), written.end());
    std::vector<std::string> expected = {wanted[0] + "_windows.parquet" + suffix,
                                         wanted[1] + "_windows.parquet" + suffix};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(written, expected);

    // The lines of a build, for two tickers, without the manifest line.
    EXPECT_NE(printed.find("Found 2 tickers\n"), std::string::npos) << printed;
    // The finalizing step still runs and is followed directly by the summary banner, while no line
    // reports a manifest being written.
    EXPECT_NE(printed.find("\nFinalizing dataset...\n\n===="), std::string::npos) << printed;
    EXPECT_EQ(printed.find("Wrote manifest to"), std::string::npos) << printed;
    EXPECT_NE(printed.find("Tickers processed: 2\n"), std::string::npos) << printed;
}

TEST(ShardBuild, NamesEveryTickerTheInputDirectoryLacksAndWritesNothing) {
    TempDir tmp;
    const DatasetConfig config = five_tickers(tmp);
    const struct {
        std::vector<std::string> tickers;
        std::string message;
    } cases[] = {
        {{"ZZZ", "AAA", "XYZ", "ZZZ"}, "Tickers not found in the input directory: XYZ, ZZZ"},
        // The catalog's names are upper case: a file name is not a ticker name.
        {{"aaa"}, "Tickers not found in the input directory: aaa"},
        {{}, "The list of tickers to build is empty"},
    };
    // Missing names come back sorted and listed once each. ZZZ, AAA, XYZ, ZZZ reports XYZ and ZZZ,
    // and AAA is found because aaa.csv exists.
    for (const auto& c : cases) {
        const auto built = vantrel::build_dataset(config, 1, false, {}, BuildShard{c.tickers});
        ASSERT_FALSE(built.is_ok());
        EXPECT_EQ(built.status.message, c.message);
    }
    // Every refusal must come before any window file is written. The output directory exists
    // because five_tickers created it, so it can be listed.
    EXPECT_TRUE(window_files(config.output_dir).empty());
    EXPECT_FALSE(fs::exists(config.output_dir / "manifest.json"));
}

TEST(ShardBuild, TakesTheDirectoryLockOnlyToWriteItsManifest) {
    TempDir tmp;
    const DatasetConfig config = five_tickers(tmp);
    // Holding the lock file from this process stands for another build that is using the
    // directory.
    const vantrel::detail::FileLock held(config.output_dir / vantrel::kOutputLockName);
    ASSERT_TRUE(held.held());
    const std::string busy = "Output directory is in use by another build: " +
                             config.output_dir.string();

    // Another shard holds the directory: a shard that writes no manifest runs all the same.
    const auto shard = vantrel::build_dataset(config, 1, false, {},
                                              BuildShard{std::vector<std::string>{"AAA"}, false});
    ASSERT_TRUE(shard.is_ok()) << shard.status.message;
    // The shard file still appears under its suffixed name, which shows the shard wrote its
    // windows while the lock was held.
    EXPECT_TRUE(fs::exists(config.output_dir /
                           ("AAA_windows.parquet.shard-" + shard.value->shard_id)));

    // The same kind of shard, asked this time to write its manifest, is refused with the busy
    // message and leaves no manifest behind.
    const auto with_manifest = vantrel::build_dataset(
        config, 1, false, {}, BuildShard{std::vector<std::string>{"BBB"}, true});
    ASSERT_FALSE(with_manifest.is_ok());
    EXPECT_EQ(with_manifest.status.message, busy);
    EXPECT_FALSE(fs::exists(config.output_dir / "manifest.json"));

    // A build of every ticker holds the directory from its start, and a merge to write.
    const auto full = vantrel::build_dataset(config, 1, false);
    ASSERT_FALSE(full.is_ok());
    EXPECT_EQ(full.status.message, busy);
    // The refusal comes before any window file of the full build gets its final name.
    EXPECT_FALSE(fs::exists(config.output_dir / "CCC_windows.parquet"));
    // A merge into the same directory is refused the same way, even though its shard was built
    // while the lock was held.
    const auto merged = vantrel::merge_manifests({*shard.value});
    ASSERT_FALSE(merged.is_ok());
    EXPECT_EQ(merged.status.message, busy);
}

TEST(MergeManifests, ShardsMergeIntoTheManifestOfOneBuildOfEveryTicker) {
    TempDir tmp;
    const DatasetConfig config = five_tickers(tmp);
    const ManifestContent full = build(config);
    // The full build's window files, keyed by name, are the bytes the merge must reproduce.
    const std::map<std::string, std::string> full_files = window_files(config.output_dir);
    // The directory is emptied and recreated so that the merged files and manifest can come only
    // from the shards.
    fs::remove_all(config.output_dir);
    fs::create_directories(config.output_dir);

    // Three shards in an order of their own, none in catalog order.
    const std::vector<std::string> order = tickers_of(full);
    const std::vector<std::vector<std::string>> plan = {
        {order[4], order[0]}, {order[2]}, {order[3], order[1]}};
    std::vector<ManifestContent> shards;
    for (const auto& tickers : plan) {
        shards.push_back(build(config, BuildShard{tickers, false}));
    }
    EXPECT_FALSE(fs::exists(config.output_dir / "manifest.json"));

    const vantrel::Result<ManifestContent> merged = vantrel::merge_manifests(shards);
    ASSERT_TRUE(merged.is_ok()) << merged.status.message;
    // Only merge_manifests stamps a time; combine_shard_manifests leaves it empty, as a later test
    // shows.
    EXPECT_EQ(merged.value->build_timestamp.size(), 23u);
    EXPECT_EQ(json_without_timestamp(*merged.value), json_without_timestamp(full));
    EXPECT_EQ(merged.value->ticker_index, full.ticker_index);
    // After the merge the directory holds files under their final .parquet names, with the same
    // bytes as the full build's files.
    EXPECT_EQ(window_files(config.output_dir), full_files);

    // manifest.json is the merged manifest, timestamp included.
    const auto back = vantrel::Manifest::read_from_file(config.output_dir / "manifest.json");
    ASSERT_TRUE(back.is_ok()) << back.status.message;
    vantrel::Manifest written;
    written.content = *merged.value;
    // Compared as JSON, so the timestamp left out of the earlier comparison is checked here too.
    EXPECT_EQ(back.value->to_json(), written.to_json());

    // Another output directory when asked; the recorded directories stay.
    const fs::path elsewhere = tmp / "elsewhere";
    fs::create_directories(elsewhere);
    // With a second argument the manifest is written to elsewhere, while output_dir in the result
    // still names the directory recorded by the shards.
    const auto again = vantrel::merge_manifests(shards, elsewhere);
    ASSERT_TRUE(again.is_ok()) << again.status.message;
    EXPECT_TRUE(fs::exists(elsewhere / "manifest.json"));
    EXPECT_EQ(again.value->output_dir, config.output_dir);
}

namespace {

// One change to each configuration field of a manifest, with the field's name as a merge names
// it, in the order in which the shard comparison checks them.
std::vector<std::pair<std::string, std::function<void(ManifestContent&)>>>
configuration_changes() {
    // Each change moves one field away from what synthetic_shard leaves in it. The
    // first-differing-field test depends on this list following the comparison order, so a new
    // configuration field belongs at its own place in that order.
    return {
        {"version", [](ManifestContent& c) { c.version = 2; }},
        {"seq_length", [](ManifestContent& c) { c.seq_length = 4; }},
        {"future_horizon", [](ManifestContent& c) { c.future_horizon = 2; }},
        {"feature_columns", [](ManifestContent& c) { c.feature_columns.push_back("Open"); }},
        {"target_column", [](ManifestContent& c) { c.target_column = "Close"; }},
        {"time_mode", [](ManifestContent& c) { c.time_mode = vantrel::TimeMode::ORDINAL; }},
        {"row_major", [](ManifestContent& c) { c.row_major = true; }},
        {"scaler_kind", [](ManifestContent& c) { c.scaler_kind = vantrel::ScalerKind::Robust; }},
        {"target_alignment",
         [](ManifestContent& c) { c.target_alignment = vantrel::TargetAlignment::AfterWindow; }},
        {"fit_end", [](ManifestContent& c) { c.fit_end = 5; }},
        {"date_format", [](ManifestContent& c) { c.date_format = "%d.%m.%Y"; }},
        {"date_column", [](ManifestContent& c) { c.date_column = "When"; }},
        {"input_dir", [](ManifestContent& c) { c.input_dir = "other"; }},
        {"input_dir_absolute", [](ManifestContent& c) { c.input_dir_absolute = "/in"; }},
        {"output_dir", [](ManifestContent& c) { c.output_dir = "other"; }},
    };
}

} // namespace

TEST(MergeManifests, RefusesShardsOfDifferentConfigurationsNamingTheField) {
    const auto changes = configuration_changes();
    const std::vector<std::string> order = {"A", "B", "C"};
    for (const auto& [field, change] : changes) {
        std::vector<ManifestContent> shards = {synthetic_shard({"A"}), synthetic_shard({"B"}),
                                               synthetic_shard({"C"})};
        // Only the last shard differs, and the message names shard 0 and shard 2. This shows each
        // shard is compared with shard 0, not with its neighbour.
        change(shards[2]);
        // Takes the catalog order directly and checks names against it, so synthetic shards with
        // relative directories are enough.
        const auto merged = vantrel::combine_shard_manifests(shards, order);
        ASSERT_FALSE(merged.is_ok()) << field;
        EXPECT_EQ(merged.status.message,
                  "Shard manifests differ in " + field + ": shard 0 and shard 2");
    }

    // Counts, statistics and timestamps are each shard's own.
    std::vector<ManifestContent> shards = {synthetic_shard({"A", "B"}), synthetic_shard({"C"})};
    shards[1].build_timestamp = "2020-01-01 00:00:00 UTC";
    shards[1].ticker_stats[0].windows_created = 9;
    shards[1].total_windows = 123;
    // Skipped tickers are concatenated in shard order.
    shards[0].skipped_tickers = {{"X", "one reason"}};
    shards[1].skipped_tickers = {{"Y", "another"}};
    const auto merged = vantrel::combine_shard_manifests(shards, order);
    ASSERT_TRUE(merged.is_ok()) << merged.status.message;
    EXPECT_EQ(merged.value->skipped_tickers,
              (std::vector<std::pair<std::string, std::string>>{{"X", "one reason"},
                                                                {"Y", "another"}}));
    EXPECT_EQ(merged.value->total_tickers, 3u);
    // C's stat was raised to 9, and the stored total_windows of 123 is ignored: 4 + 4 + 9 = 17.
    EXPECT_EQ(merged.value->total_windows, 4u + 4u + 9u);
    // Three tickers of 10 input rows each.
    EXPECT_EQ(merged.value->total_input_rows, 30u);
    // The combined manifest gets no timestamp; neither shard's timestamp carries over.
    EXPECT_TRUE(merged.value->build_timestamp.empty());
}

TEST(MergeManifests, NamesTheFirstDifferingFieldInComparisonOrderWhenSeveralDiffer) {
    const auto changes = configuration_changes();
    const std::vector<std::string> order = {"A", "B"};
    // Each field together with every field the comparison checks after it, applied last first.
    for (std::size_t first = 0; first < changes.size(); ++first) {
        std::vector<ManifestContent> shards = {synthetic_shard({"A"}), synthetic_shard({"B"})};
        // Counts i down from the last index to first inclusive. With first = 12, input_dir,
        // input_dir_absolute and output_dir all differ, and input_dir must be the field named.
        for (std::size_t i = changes.size(); i-- > first;) {
            changes[i].second(shards[1]);
        }
        // differing_configuration names the first differing field, and combine_shard_manifests
        // reports that same name.
        EXPECT_EQ(vantrel::differing_configuration(shards[0], shards[1]), changes[first].first);
        const auto merged = vantrel::combine_shard_manifests(shards, order);
        ASSERT_FALSE(merged.is_ok()) << changes[first].first;
        EXPECT_EQ(merged.status.message,
                  "Shard manifests differ in " + changes[first].first + ": shard 0 and shard 1");
    }
    // Shards with different tickers but one configuration give a null result, because tickers are
    // not part of the configuration.
    EXPECT_EQ(vantrel::differing_configuration(synthetic_shard({"A"}), synthetic_shard({"B"})),
              nullptr);
}

TEST(MergeManifests, OrdersByTheCatalogAndRefusesTickersItCannotPlace) {
    // Not alphabetical, so ordering by name instead of by catalog would put A before C and fail
    // the first case.
    const std::vector<std::string> order = {"C", "A", "D", "B"};
    const struct {
        const char* name;
        std::vector<std::vector<std::string>> shards;
        std::optional<std::vector<std::string>> merged;
        std::string message;
    } cases[] = {
        {"catalog order", {{"B", "A"}, {"C"}}, {{"C", "A", "B"}}, ""},
        {"a shard of none", {{}, {"D"}}, {{"D"}}, ""},
        {"twice", {{"A"}, {"C"}, {"B", "A"}}, std::nullopt,
         "Ticker A is in more than one shard: shard 0 and shard 2"},
        {"unknown", {{"A", "Y"}, {"X"}}, std::nullopt,
         "Tickers not found in the input directory: X, Y"},
        {"nothing", {}, std::nullopt, "No shard manifests to merge"},
    };
    // The cases check that shards merge into catalog order C, A, B and that an empty shard adds
    // nothing. A ticker in two shards names both shards, unknown names are listed sorted, and an
    // empty shard list is refused.
    for (const auto& c : cases) {
        std::vector<ManifestContent> shards;
        for (const auto& tickers : c.shards) {
            shards.push_back(synthetic_shard(tickers));
        }
        const auto merged = vantrel::combine_shard_manifests(shards, order);
        if (c.merged) {
            ASSERT_TRUE(merged.is_ok()) << c.name << ": " << merged.status.message;
            EXPECT_EQ(tickers_of(*merged.value), *c.merged) << c.name;
            // The index must follow the merged order: the last ticker maps to size − 1, for
            // example B to 2 in the first case.
            EXPECT_EQ(merged.value->ticker_index.at(c.merged->back()), c.merged->size() - 1);
        } else {
            ASSERT_FALSE(merged.is_ok()) << c.name;
            EXPECT_EQ(merged.status.message, c.message) << c.name;
        }
    }
}

TEST(MergeManifests, FailsWithoutTheInputDirectoryOrAWritableOutputDirectory) {
    TempDir tmp;
    ManifestContent shard = synthetic_shard({"AAA"});
    // merge_manifests checks the recorded input directory, so a shard that points at a missing one
    // is refused.
    shard.input_dir = tmp / "missing";
    auto merged = vantrel::merge_manifests({shard});
    ASSERT_FALSE(merged.is_ok());
    EXPECT_EQ(merged.status.message, "Input directory does not exist or is not a directory: " +
                                         (tmp / "missing").string());

    fs::create_directories(tmp / "in");
    // The input directory now exists and holds aaa.csv, so the failure moves on to the output
    // directory, which does not exist.
    write_file(tmp / "in" / "aaa.csv", csv_text(5));
    shard.input_dir = tmp / "in";
    shard.output_dir = tmp / "gone";
    merged = vantrel::merge_manifests({shard});
    ASSERT_FALSE(merged.is_ok());
    // rfind at position 0 tests for a prefix. The end of the message carries the system's reason,
    // which the test leaves open.
    EXPECT_EQ(merged.status.message.rfind("Failed to lock output directory " +
                                              (tmp / "gone").string() + ": ",
                                          0),
              0u)
        << merged.status.message;
}

TEST(RestrictToTickers, KeepsTheNamedTickersInManifestOrderWithTheirTotals) {
    ManifestContent manifest = synthetic_shard({"C", "A", "D", "B"});
    // Index 2 is D; giving it 7 windows makes the totals show which tickers were kept.
    manifest.ticker_stats[2].windows_created = 7;
    manifest.build_timestamp = "2024-05-06 07:08:09 UTC";

    // D is asked for before C, and twice. The result keeps manifest order and lists each ticker
    // once.
    const auto kept = vantrel::restrict_to_tickers(manifest, {"D", "C", "D"});
    ASSERT_TRUE(kept.is_ok()) << kept.status.message;
    EXPECT_EQ(tickers_of(*kept.value), (std::vector<std::string>{"C", "D"}));
    EXPECT_EQ(kept.value->total_tickers, 2u);
    // C's 4 windows plus D's 7.
    EXPECT_EQ(kept.value->total_windows, 11u);
    // Two kept tickers of 10 input rows each.
    EXPECT_EQ(kept.value->total_input_rows, 20u);
    // The index is rebuilt for the kept list, so D moves from position 2 to position 1.
    EXPECT_EQ(kept.value->ticker_index.at("D"), 1u);
    // The timestamp and the configuration are copied unchanged.
    EXPECT_EQ(kept.value->build_timestamp, manifest.build_timestamp);
    EXPECT_EQ(kept.value->seq_length, manifest.seq_length);
    EXPECT_EQ(kept.value->output_dir, manifest.output_dir);

    const struct {
        std::vector<std::string> tickers;
        std::string message;
    } failures[] = {
        {{"Z", "A", "E"}, "Tickers not found in the manifest: E, Z"},
        {{}, "The list of tickers to load is empty"},
    };
    // Missing names are sorted and listed once, so E comes before Z. An empty request has its own
    // message, which speaks of loading rather than building.
    for (const auto& f : failures) {
        const auto failed = vantrel::restrict_to_tickers(manifest, f.tickers);
        ASSERT_FALSE(failed.is_ok());
        EXPECT_EQ(failed.status.message, f.message);
    }
}
