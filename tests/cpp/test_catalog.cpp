/*
 * Tests Catalog discovery of ticker files in an input directory, the naming of tickers, and the
 * per-ticker statistics slots with their totals. Each discovery test builds a fresh temporary tree
 * through config_for, writes files with write_file, constructs a Catalog from the config and calls
 * discover. It then inspects work_items, ignored_files or the error text. The expectations fix
 * that work items are sorted by ticker, that a failed discover leaves no work items, and that a
 * repeated discover replaces its results. The last tests call the name helpers normalize_ticker
 * and ticker_of_input_file directly on paths, without touching the disk.
 */
#include "vantrel/catalog.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "test_support.hpp"
#include "vantrel/ticker_name.hpp"

namespace fs = std::filesystem;
using vantrel::Catalog;
using vantrel::DatasetConfig;
using vantrel::TickerStats;
using vantrel::WorkItem;
using vantrel_test::TempDir;
using vantrel_test::write_file;

namespace {

// Builds a minimal valid configuration in the temp dir: one feature column, seq_length 3 and
// horizon 1. Only the input directory is created. The output directory stays absent, and tests
// that need the input missing or replaced must change input_dir afterwards.
DatasetConfig config_for(const TempDir& tmp) {
    DatasetConfig config;
    config.input_dir = tmp / "in";
    config.output_dir = tmp / "out";
    config.feature_columns = {"close"};
    config.seq_length = 3;
    config.future_horizon = 1;
    fs::create_directories(config.input_dir);
    return config;
}

// The work items as the catalog holds them: tickers in name order, whatever the listing's.
std::vector<std::pair<std::string, fs::path>> items_of(const Catalog& catalog) {
    // Keeps only ticker and csv_path as comparable pairs, so one EXPECT_EQ can compare and print
    // the whole list; output_dir is checked separately where it matters.
    std::vector<std::pair<std::string, fs::path>> out;
    for (const WorkItem& item : catalog.work_items()) {
        out.emplace_back(item.ticker, item.csv_path);
    }
    return out;
}

} // namespace

// A file is accepted only when it ends in .csv or .csv.gz, in any letter case, and leaves a
// nonempty ticker. Everything else at the top level lands in ignored_files under its bare name,
// including a directory whose name looks like a CSV file.
TEST(CatalogDiscover, KeepsRegularCsvAndGzipFilesOfAnyCase) {
    TempDir tmp;
    const DatasetConfig config = config_for(tmp);
    const fs::path in = config.input_dir;
    write_file(in / "AAPL.csv", "Date,close\n");
    write_file(in / "msft.csv", "Date,close\n");
    // The path keeps its mixed case but the ticker becomes DATA, which places it between AAPL and
    // IBM in the expected list.
    write_file(in / "data.CSV", "Date,close\n");
    write_file(in / "Nvda.Csv.GZ", "Date,close\n"); // the reader, not the name, tells gzip
    write_file(in / "ibm.csv.gz", "Date,close\n");
    write_file(in / "notes.txt", "x");
    // A lone .gz ending, or .csv followed by another suffix, does not count as an input ending.
    write_file(in / "notes.gz", "x");
    write_file(in / "old.csv.bak", "Date,close\n");
    write_file(in / "odd.gz.csv.x", "Date,close\n");
    write_file(in / ".csv", "Date,close\n");    // an ending and no ticker
    write_file(in / ".csv.gz", "Date,close\n"); // likewise
    // A directory named like a CSV file is ignored, since only regular files become work items.
    fs::create_directory(in / "x.csv");
    write_file(in / "x.csv" / "inner.csv", "Date,close\n"); // not recursive

    Catalog catalog(config);
    std::string error;
    ASSERT_TRUE(catalog.discover(error)) << error;
    // The expected order follows tickers, not file names: data.CSV becomes DATA after AAPL, and
    // Nvda.Csv.GZ becomes NVDA, last.
    EXPECT_EQ(items_of(catalog),
              (std::vector<std::pair<std::string, fs::path>>{{"AAPL", in / "AAPL.csv"},
                                                             {"DATA", in / "data.CSV"},
                                                             {"IBM", in / "ibm.csv.gz"},
                                                             {"MSFT", in / "msft.csv"},
                                                             {"NVDA", in / "Nvda.Csv.GZ"}}));
    // Every work item targets the one configured output directory; no per-ticker subdirectory
    // appears.
    for (const WorkItem& item : catalog.work_items()) {
        EXPECT_EQ(item.output_dir, config.output_dir);
    }
    // Discovery alone creates no statistics slots; those come from prepare_stats_slots.
    EXPECT_TRUE(catalog.ticker_stats().empty());
    // Ignored entries are bare file names in byte order, so the dot-led .csv and .csv.gz come
    // first.
    EXPECT_EQ(catalog.ignored_files(), (std::vector<std::string>{".csv", ".csv.gz", "notes.gz", "notes.txt",
                                                 "odd.gz.csv.x", "old.csv.bak", "x.csv"}));

    // A second call starts afresh instead of appending duplicates.
    ASSERT_TRUE(catalog.discover(error));
    EXPECT_EQ(catalog.work_items().size(), 5u);
}

TEST(CatalogDiscover, TakesTickersInNameOrderWhateverTheListing) {
    // File names whose byte order is not their tickers' ("AB.csv" < "aa.csv"), created in an
    // order that is neither.
    TempDir tmp;
    const DatasetConfig config = config_for(tmp);
    const fs::path in = config.input_dir;
    for (const char* name : {"zz.csv", "ab.csv.gz", "M.csv", "AC.CSV", "aa.csv", "b.csv",
                             "Q1.csv", "c.csv", "AB0.csv", "k.csv.gz"}) {
        write_file(in / name, "Date,close\n");
    }
    Catalog catalog(config);
    std::string error;
    ASSERT_TRUE(catalog.discover(error)) << error;
    std::vector<std::string> tickers;
    for (const WorkItem& item : catalog.work_items()) {
        tickers.push_back(item.ticker);
    }
    // aa.csv gives AA and ab.csv.gz gives AB, so AA precedes AB even though AC.CSV sorts before
    // aa.csv as a raw name. AB0 follows its prefix AB, and Q1 keeps its digit.
    EXPECT_EQ(tickers, (std::vector<std::string>{"AA", "AB", "AB0", "AC", "B", "C", "K", "M",
                                                 "Q1", "ZZ"}));
}

// Discovery judges a symbolic link by its target. A link to a regular file is kept under the
// link's own name and path, while a dangling link and a link to a directory give no work item.
TEST(CatalogDiscover, FollowsSymlinksToRegularFilesOnly) {
    TempDir tmp;
    const DatasetConfig config = config_for(tmp);
    write_file(tmp / "target.txt", "Date,close\n");
    fs::create_symlink(tmp / "target.txt", config.input_dir / "link.csv");
    fs::create_symlink(tmp / "missing.txt", config.input_dir / "dead.csv");
    fs::create_directory(tmp / "dir");
    fs::create_directory_symlink(tmp / "dir", config.input_dir / "dirlink.csv");

    Catalog catalog(config);
    std::string error;
    ASSERT_TRUE(catalog.discover(error)) << error;
    ASSERT_EQ(catalog.work_items().size(), 1u);
    // The ticker comes from the link's name, not from its target target.txt.
    EXPECT_EQ(catalog.work_items()[0].ticker, "LINK");
    EXPECT_EQ(catalog.work_items()[0].csv_path, config.input_dir / "link.csv");
}

// A ticker file whose status the system refuses (a loop of symbolic links) fails discovery as
// an IO failure naming it, instead of an exception; a loop under another name is only ignored.
TEST(CatalogDiscover, SymlinkLoopNamedAsATickerFailsNamingIt) {
    TempDir tmp;
    const DatasetConfig config = config_for(tmp);
    write_file(config.input_dir / "A.csv", "Date,close\n");
    fs::create_symlink(config.input_dir / "loop.txt", config.input_dir / "loop.txt");
    {
        Catalog catalog(config);
        // This overload returns a Status instead of filling an error string; the file uses both
        // forms.
        const vantrel::Status found = catalog.discover();
        ASSERT_TRUE(found.ok()) << found.message;
        EXPECT_EQ(catalog.ignored_files(), std::vector<std::string>{"loop.txt"});
    }
    // Now a self-referencing link with a CSV ending sits beside the readable A.csv.
    fs::create_symlink(config.input_dir / "x.csv", config.input_dir / "x.csv");
    Catalog catalog(config);
    const vantrel::Status found = catalog.discover();
    EXPECT_EQ(found.code, vantrel::ErrorCode::IO);
    // The message is "Cannot read", the path and the system error text. A.csv is not kept either,
    // since a failed discovery leaves no items at all.
    EXPECT_EQ(found.message, "Cannot read " + (config.input_dir / "x.csv").string() +
                                 ": Too many levels of symbolic links");
    EXPECT_TRUE(catalog.work_items().empty());
}

// Spaces are removed, not kept. Dots inside the stem stay in the ticker, and a stem of only
// whitespace leaves an empty ticker, so that file yields no work item.
TEST(CatalogDiscover, NormalisesNamesAndSkipsBlankStems) {
    TempDir tmp;
    const DatasetConfig config = config_for(tmp);
    write_file(config.input_dir / "brk b.csv", "Date,close\n");
    write_file(config.input_dir / "Spy.2024.csv", "Date,close\n");
    // The stem here is three spaces, which normalise to nothing.
    write_file(config.input_dir / "   .csv", "Date,close\n");

    Catalog catalog(config);
    std::string error;
    ASSERT_TRUE(catalog.discover(error)) << error;
    EXPECT_EQ(items_of(catalog), (std::vector<std::pair<std::string, fs::path>>{
                                         {"BRKB", config.input_dir / "brk b.csv"},
                                         {"SPY.2024", config.input_dir / "Spy.2024.csv"}}));
}

// Each case expects discover to return false, overwrite the caller's error string with the prefix
// plus the input path, and leave work_items empty.
TEST(CatalogDiscover, FailureMessages) {
    struct Case {
        const char* name;
        std::vector<std::string> files; // created in the input directory
        bool input_is_file;
        bool input_missing;
        std::string expected_prefix; // followed by the input directory's text
    };
    // A directory holding only ignored files or blank stems gets the same message as an empty one.
    // A missing path and a regular file share the other message.
    const std::vector<Case> cases = {
        {"empty directory", {}, false, false, "No CSV files found in input directory: "},
        {"only other files", {"a.txt", "b.gz", "c.csv.bak", "d.tsv.gz"}, false, false,
         "No CSV files found in input directory: "},
        {"only a blank stem", {" \t.csv"}, false, false,
         "No CSV files found in input directory: "},
        {"missing directory", {}, false, true,
         "Input directory does not exist or is not a directory: "},
        {"input is a file", {}, true, false,
         "Input directory does not exist or is not a directory: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        DatasetConfig config = config_for(tmp);
        for (const std::string& file : c.files) {
            write_file(config.input_dir / file, "Date,close\n");
        }
        if (c.input_missing) {
            // Repointing input_dir after config_for leaves tmp/in in place, but the catalog looks
            // elsewhere.
            config.input_dir = tmp / "nowhere";
        }
        if (c.input_is_file) {
            config.input_dir = tmp / "file.csv";
            write_file(config.input_dir, "Date,close\n");
        }
        Catalog catalog(config);
        // Seeding the string with stale text checks that discover replaces it instead of
        // appending.
        std::string error = "stale";
        EXPECT_FALSE(catalog.discover(error));
        EXPECT_EQ(error, c.expected_prefix + config.input_dir.string());
        EXPECT_TRUE(catalog.work_items().empty());
    }
}

// Each pair collapses to ticker AAPL through letter case, the .gz ending or a removed space. The
// extra msft.csv shows that one clash rejects the whole discovery, not just the clashing files.
TEST(CatalogDiscover, RejectsTwoFilesNamingTheSameTicker) {
    // Whatever the listing order, the message names both files in name order.
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"aapl.csv", "AAPL.csv"},
        {"AAPL.csv", "AAPL.csv.gz"},
        {"aapl.CSV", "AAPL.csv"},
        {"AAPL.Csv.GZ", "a apl.csv"},
    };
    for (const auto& [one, other] : pairs) {
        SCOPED_TRACE(one + " " + other);
        TempDir tmp;
        const DatasetConfig config = config_for(tmp);
        write_file(config.input_dir / one, "Date,close\n");
        write_file(config.input_dir / other, "Date,close\n");
        write_file(config.input_dir / "msft.csv", "Date,close\n");

        Catalog catalog(config);
        std::string error;
        EXPECT_FALSE(catalog.discover(error));
        // std::min and std::max on the raw names give plain byte order. For aapl.csv and AAPL.csv
        // the uppercase one is named first, since 'A' sorts before 'a'.
        const fs::path first = config.input_dir / std::min(one, other);
        const fs::path second = config.input_dir / std::max(one, other);
        EXPECT_EQ(error, "Duplicate ticker AAPL from files " + first.string() + " and " +
                             second.string());
        EXPECT_TRUE(catalog.work_items().empty());
    }
}

// In these cases normalize_ticker uses only the file name. It drops a .csv, .csv.gz or .gz ending
// in any case, removes every whitespace character and upper-cases ASCII letters. A name with no
// ending, such as noext, is still turned into a ticker.
TEST(CatalogNormalizeTicker, StemWithoutWhitespaceUpperCased) {
    const std::vector<std::pair<fs::path, std::string>> cases = {
        {"aapl.csv", "AAPL"},
        {"brk b.csv", "BRKB"},
        {"Spy.2024.csv", "SPY.2024"},
        {"dir.x/ms ft\t\n.csv", "MSFT"},
        {" \t\v\f\r .csv", ""},
        {"caf\xc3\xa9.csv", "CAF\xc3\xa9"}, // bytes beyond ASCII pass unchanged
        {"noext", "NOEXT"},
        {"a\"b\\c.csv", "A\"B\\C"},
        {"msft.csv.gz", "MSFT"},
        {"Msft.CSV.Gz", "MSFT"},
        {"msft.gz", "MSFT"},
    };
    for (const auto& [file, ticker] : cases) {
        EXPECT_EQ(Catalog::normalize_ticker(file), ticker) << file;
    }
}

// The directory helpers need no discovery: every ticker maps to the configured output directory
// itself, and combined data goes to its combined subdirectory.
TEST(CatalogStats, SlotsTotalsAndDirectories) {
    TempDir tmp;
    const DatasetConfig config = config_for(tmp);
    Catalog catalog(config);
    EXPECT_EQ(catalog.output_dir_for_ticker("AAPL"), config.output_dir);
    EXPECT_EQ(catalog.combined_output_dir(), config.output_dir / "combined");

    // prepare_stats_slots sizes the list to exactly n default slots: empty ticker, zero counts, no
    // scaler kind and no feature scalers.
    catalog.prepare_stats_slots(3);
    ASSERT_EQ(catalog.ticker_stats().size(), 3u);
    for (const TickerStats& slot : catalog.ticker_stats()) {
        EXPECT_TRUE(slot.ticker.empty());
        EXPECT_EQ(slot.input_rows + slot.processed_rows + slot.windows_created, 0u);
        EXPECT_EQ(slot.scaler_kind, vantrel::ScalerKind::None);
        EXPECT_TRUE(slot.feature_scalers.empty());
    }
    EXPECT_EQ(catalog.total_windows_created(), 0u);
    EXPECT_EQ(catalog.total_rows_processed(), 0u);

    // The counts 2^40 and 3*2^33 exceed 32 bits, so the totals must be summed in 64 bits: 2^40+7
    // rows and 3*2^33+5 windows once both slots are filled.
    TickerStats big;
    big.ticker = "BIG";
    big.input_rows = 1;
    big.processed_rows = std::uint64_t{1} << 40;
    big.windows_created = std::uint64_t{3} << 33;
    big.feature_scalers.resize(2);
    // record_ticker_stats_at fills an existing slot by index, in any order. Untouched slot 1 stays
    // empty and adds zero to the totals.
    catalog.record_ticker_stats_at(2, big);
    TickerStats small;
    small.ticker = "SMALL";
    small.processed_rows = 7;
    small.windows_created = 5;
    catalog.record_ticker_stats_at(0, small);
    EXPECT_EQ(catalog.ticker_stats()[2].ticker, "BIG");
    EXPECT_EQ(catalog.ticker_stats()[2].feature_scalers.size(), 2u);
    EXPECT_TRUE(catalog.ticker_stats()[1].ticker.empty());
    EXPECT_EQ(catalog.total_rows_processed(), (std::uint64_t{1} << 40) + 7);
    EXPECT_EQ(catalog.total_windows_created(), (std::uint64_t{3} << 33) + 5);

    // record_ticker_stats appends after the prepared slots, so the list grows to 4 and small's 5
    // windows count twice, giving 3*2^33+10.
    catalog.record_ticker_stats(small);
    EXPECT_EQ(catalog.ticker_stats().size(), 4u);
    EXPECT_EQ(catalog.total_windows_created(), (std::uint64_t{3} << 33) + 10);

    // Shrinking to one slot keeps slot 0 and drops the rest, so the total falls back to small's 5
    // windows.
    catalog.prepare_stats_slots(1);
    ASSERT_EQ(catalog.ticker_stats().size(), 1u);
    EXPECT_EQ(catalog.ticker_stats()[0].ticker, "SMALL");
    EXPECT_EQ(catalog.total_windows_created(), 5u);
}

// ticker_of_input_file is stricter than normalize_ticker. It gives a ticker only for names ending
// in .csv or .csv.gz in any case, and only the last such ending is removed, so a.csv.csv gives
// A.CSV. A bare .gz, any other ending, no ending, or a stem left blank after removing whitespace
// give an empty string.
TEST(TickerOfInputFile, EndingsInAnyCaseOnly) {
    const std::vector<std::pair<fs::path, std::string>> cases = {
        {"aapl.csv", "AAPL"},
        {"dir/aapl.CSV", "AAPL"},
        {"aapl.Csv", "AAPL"},
        {"aapl.csv.gz", "AAPL"},
        {"aapl.CSV.GZ", "AAPL"},
        {"brk b.csv.gz", "BRKB"},
        {"Spy.2024.csv.gz", "SPY.2024"},
        {"a.gz.csv", "A.GZ"},
        {"a.csv.csv", "A.CSV"},
        {"aapl.gz", ""},
        {"aapl.csv.bak", ""},
        {"aapl.csvgz", ""},
        {"aapl.tsv", ""},
        {"aapl", ""},
        {".csv", ""},
        {" .csv.gz", ""},
    };
    for (const auto& [file, ticker] : cases) {
        EXPECT_EQ(vantrel::ticker_of_input_file(file), ticker) << file;
    }
}
