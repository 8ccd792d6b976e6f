/*
 * Exercises the dataset build end to end: Driver::process_ticker on one ticker's CSV, Driver::run
 * and build_dataset on a whole input directory, the catalog's discovery, and the printed progress
 * and summary text. Each test writes CSVs into a TempDir, sets up a DatasetConfig through
 * config_for, captures stdout, and checks the exact lines printed, the per-ticker TickerStats
 * slots, the window manifest Parquet files and manifest.json. process_ticker writes into a stats
 * slot by index, so catalog.prepare_stats_slots must have created that slot first. The failure
 * cases check that a failed ticker or build prints nothing further, leaves its stats slot as it
 * was and commits no output files.
 */
#include "vantrel/driver.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "test_support.hpp"
#include "vantrel/window_manifest.hpp"

namespace fs = std::filesystem;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using vantrel::DatasetConfig;
using vantrel::Driver;
using vantrel::DriverResult;
using vantrel::ScalerKind;
using vantrel::TargetAlignment;
using vantrel::TickerStats;
using vantrel::WindowRow;
using vantrel::WorkItem;
using vantrel_test::TempDir;
using vantrel_test::write_file;

namespace {

// A CSV with columns Open, Close, Volume and `rows` daily rows; Close runs 1, 2, 3, ...
std::string csv_text(int rows) {
    // Date is in epoch seconds, one day apart from 1700000000. Open cycles through 10, 11, 12,
    // Close is i + 1 and Volume is 1000*i. With the default length 3 and horizon 2, n rows give n
    // - 3 - 2 + 1 windows, e.g. 10 rows give 6, 7 give 3 and 12 give 8.
    std::ostringstream out;
    out << "Date,Open,Close,Volume\n";
    for (int i = 0; i < rows; ++i) {
        out << 1700000000 + 86400 * i << ',' << 10 + i % 3 << ',' << i + 1 << ',' << 1000 * i
            << '\n';
    }
    return out.str();
}

// Both directories are created here, so process_ticker tests can write output without run making
// the directory; Close is the only configured feature and also the target.
DatasetConfig config_for(const TempDir& tmp, std::uint64_t seq_length = 3,
                         std::uint64_t horizon = 2) {
    DatasetConfig config;
    config.input_dir = tmp / "in";
    config.output_dir = tmp / "out";
    config.feature_columns = {"Close"};
    config.target_column = "Close";
    config.seq_length = seq_length;
    config.future_horizon = horizon;
    config.scaler_kind = ScalerKind::MinMax;
    fs::create_directories(config.input_dir);
    fs::create_directories(config.output_dir);
    return config;
}

// A failed read records a test failure through EXPECT_TRUE but still returns whatever rows were
// filled, so callers then check the size.
std::vector<WindowRow> read_windows(const fs::path& path) {
    std::vector<WindowRow> rows;
    std::string error;
    EXPECT_TRUE(vantrel::read_windows_manifest_parquet(path.string(), &rows, &error)) << error;
    return rows;
}

// The three lines process_ticker prints for one ticker; only the file name on the third line is
// quoted, not the bracketed ticker.
std::string ticker_block(const std::string& ticker, int rows, int windows) {
    return "  [" + ticker + "] Read " + std::to_string(rows) + " rows\n  [" + ticker +
           "] Created " + std::to_string(windows) + " windows\n  [" + ticker +
           "] Wrote window manifest to: \"" + ticker + "_windows.parquet\"\n";
}

// Streaming a std::filesystem::path writes it quoted, with '"' and '\' escaped, so this reproduces
// how the driver prints paths.
std::string quoted(const fs::path& path) {
    std::ostringstream out;
    out << path;
    return out.str();
}

// A rule of 60 '=' characters, with labels padded so the values line up; the text must match
// print_summary byte for byte, including the leading blank line.
std::string summary(const std::string& status, std::uint64_t tickers, std::uint64_t windows,
                    std::uint64_t rows, const fs::path& output_dir) {
    const std::string rule(60, '=');
    return "\n" + rule + "\nDataset Build Summary\n" + rule + "\nStatus:            " + status +
           "\nTickers processed: " + std::to_string(tickers) +
           "\nTotal windows:     " + std::to_string(windows) +
           "\nTotal rows:        " + std::to_string(rows) +
           "\nOutput directory:  " + quoted(output_dir) + "\n" + rule + "\n";
}

// The tickers in discovery order (by name), found the way the driver finds them.
std::vector<std::string> listing_order(const DatasetConfig& config) {
    // A fresh Catalog is used, so the order comes from discovery itself and not from a Driver
    // under test.
    vantrel::Catalog catalog(config);
    std::string error;
    EXPECT_TRUE(catalog.discover(error)) << error;
    std::vector<std::string> tickers;
    for (const WorkItem& item : catalog.work_items()) {
        tickers.push_back(item.ticker);
    }
    return tickers;
}

} // namespace

TEST(ProcessTicker, ReadsFitsEveryColumnWindowsAndPrints) {
    TempDir tmp;
    const DatasetConfig config = config_for(tmp);
    write_file(config.input_dir / "aapl.csv", csv_text(10));
    // The second argument is the worker count; one worker keeps the output in a single order.
    Driver driver(config, 1);
    // Two slots, with the ticker written into index 1, so the test can also check that slot 0
    // stays empty.
    driver.catalog.prepare_stats_slots(2);

    std::string error;
    CaptureStdout();
    const bool ok = driver.process_ticker(
        WorkItem{"AAPL", config.input_dir / "aapl.csv", config.output_dir}, 1, error);
    const std::string printed = GetCapturedStdout();
    ASSERT_TRUE(ok) << error;
    // 10 rows with length 3 and horizon 2 give 6 windows.
    EXPECT_EQ(printed, ticker_block("AAPL", 10, 6));

    const TickerStats& stats = driver.catalog.ticker_stats()[1];
    EXPECT_EQ(stats.ticker, "AAPL");
    EXPECT_EQ(stats.input_rows, 10u);
    EXPECT_EQ(stats.processed_rows, 10u);
    EXPECT_EQ(stats.windows_created, 6u);
    EXPECT_FALSE(stats.was_sorted);
    EXPECT_EQ(stats.scaler_kind, ScalerKind::MinMax);
    // Every value column is fitted, in file order, whatever feature_columns says.
    ASSERT_EQ(stats.feature_scalers.size(), 3u);
    const char* names[] = {"Open", "Close", "Volume"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(stats.feature_scalers[i].feature, names[i]);
        EXPECT_EQ(stats.feature_scalers[i].params.kind, ScalerKind::MinMax);
        EXPECT_EQ(stats.feature_scalers[i].params.stats.n_samples, 10u) << "all rows fitted";
        EXPECT_FALSE(stats.feature_scalers[i].params.clip_lo.has_value());
    }
    // Close is i + 1 over rows 0..9, so the fitted MinMax range is 1 to 10.
    EXPECT_EQ(stats.feature_scalers[1].params.stats.min, 1.0);
    EXPECT_EQ(stats.feature_scalers[1].params.stats.max, 10.0);
    EXPECT_TRUE(driver.catalog.ticker_stats()[0].ticker.empty()) << "other slots untouched";

    const std::vector<WindowRow> windows = read_windows(config.output_dir / "AAPL_windows.parquet");
    ASSERT_EQ(windows.size(), 6u);
    // end_row is inclusive, so rows 0..2 form a length-3 window. target_end minus target_start is
    // the horizon 2, and for the last window target_end is 10, equal to the row count, so
    // target_end is one past the last target row.
    EXPECT_EQ(windows.front().start_row, 0);
    EXPECT_EQ(windows.front().end_row, 2);
    // The default alignment puts the targets in the rows after the window.
    EXPECT_EQ(windows.front().target_start, 3);
    EXPECT_EQ(windows.front().target_end, 5);
    EXPECT_EQ(windows.back().start_row, 5);
    EXPECT_EQ(windows.back().end_row, 7);
}

// The window file carries the configured alignment: the targets follow each window, or start at
// its first row; the windows themselves are the same either way.
TEST(ProcessTicker, WindowFileFollowsTheConfiguredAlignment) {
    // target_offset is measured from the AfterWindow position. WindowStart uses -3, minus the
    // sequence length, so its targets begin at start_row.
    struct Case {
        const char* name;
        TargetAlignment alignment;
        std::int64_t target_offset; // from end_row + 1
    };
    const Case cases[] = {
        {"after window", TargetAlignment::AfterWindow, 0},
        {"window start", TargetAlignment::WindowStart, -3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        DatasetConfig config = config_for(tmp, 3, 2);
        config.target_alignment = c.alignment;
        write_file(config.input_dir / "aapl.csv", csv_text(10));
        Driver driver(config, 1);
        driver.catalog.prepare_stats_slots(1);
        std::string error;
        CaptureStdout();
        const bool ok = driver.process_ticker(
            WorkItem{"AAPL", config.input_dir / "aapl.csv", config.output_dir}, 0, error);
        // The captured text is discarded here, but GetCapturedStdout must still be called to end
        // the capture before the next case starts one.
        GetCapturedStdout();
        ASSERT_TRUE(ok) << error;
        const std::vector<WindowRow> windows =
            read_windows(config.output_dir / "AAPL_windows.parquet");
        ASSERT_EQ(windows.size(), 6u);
        for (std::size_t i = 0; i < windows.size(); ++i) {
            const auto start = static_cast<std::int64_t>(i);
            EXPECT_EQ(windows[i].start_row, start);
            EXPECT_EQ(windows[i].end_row, start + 2);
            EXPECT_EQ(windows[i].target_start, start + 3 + c.target_offset);
            EXPECT_EQ(windows[i].target_end, start + 5 + c.target_offset);
        }
    }
}

// 4 rows are fewer than length + horizon = 5, so no window fits. The ticker still succeeds and
// writes an empty window file, even with no target column.
TEST(ProcessTicker, TooFewRowsGiveAnEmptyWindowFile) {
    TempDir tmp;
    DatasetConfig config = config_for(tmp, 3, 2);
    config.target_column.reset();
    write_file(config.input_dir / "s.csv", csv_text(4));
    Driver driver(config, 1);
    driver.catalog.prepare_stats_slots(1);
    std::string error;
    CaptureStdout();
    const bool ok =
        driver.process_ticker(WorkItem{"S", config.input_dir / "s.csv", config.output_dir}, 0,
                              error);
    const std::string printed = GetCapturedStdout();
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(printed, ticker_block("S", 4, 0));
    EXPECT_TRUE(read_windows(config.output_dir / "S_windows.parquet").empty());
    EXPECT_EQ(driver.catalog.ticker_stats()[0].windows_created, 0u);
}

// A newest-first file is put in time order before anything is fitted or cut: it builds the
// same scalers and windows as its rows written oldest first, and says it was sorted. Rows with
// equal timestamps keep their file order, so the newest-first file lists the timestamp groups
// backwards with each group's rows in the same order as the oldest-first one.
TEST(ProcessTicker, NewestFirstFileBuildsLikeOldestFirst) {
    // Days 0, 1, 1, 2, 3, 3, 3, 4, ..., 9: three rows repeat a timestamp.
    const int days[] = {0, 1, 1, 2, 3, 3, 3, 4, 5, 6, 7, 8, 9};
    // 13 rows; days 1 and 3 repeat, so there are 9 distinct timestamps.
    constexpr int kRows = static_cast<int>(std::size(days));
    // Close is i*i%11, which is not monotone, so a fit over the wrong prefix of rows would change
    // the scalers in the fit_end case.
    const auto row_text = [&](int i) {
        return std::to_string(1700000000 + 86400 * days[i]) + ',' + std::to_string(10 + i % 4) +
               ',' + std::to_string(i * i % 11) + ',' + std::to_string(1000 * i) + '\n';
    };
    std::string oldest_first = "Date,Open,Close,Volume\n";
    for (int i = 0; i < kRows; ++i) oldest_first += row_text(i);
    std::string newest_first = "Date,Open,Close,Volume\n";
    // Walks timestamp groups from the last row back. Each pass widens [begin, end) over rows
    // sharing days[end-1] and appends them in file order. For example, at end 7 begin drops from 6
    // to 4, because days 4..6 are all 3, so rows 4, 5, 6 follow rows 12 down to 7.
    for (int end = kRows; end > 0;) {
        int begin = end - 1;
        while (begin > 0 && days[begin - 1] == days[end - 1]) --begin;
        for (int i = begin; i < end; ++i) newest_first += row_text(i);
        end = begin;
    }

    struct Case {
        const char* name;
        // A bound in nanoseconds; only rows strictly before it are fitted. The day-4 bound keeps
        // rows 0..6, whose days are 0 to 3.
        std::optional<std::int64_t> fit_end; // a bound fits a time prefix of the rows
    };
    const Case cases[] = {
        {"all rows fitted", std::nullopt},
        {"rows before day 4 fitted", std::int64_t{1700000000 + 86400 * 4} * 1000000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        DatasetConfig config = config_for(tmp, 3, 2);
        config.fit_end = c.fit_end;
        write_file(config.input_dir / "old.csv", oldest_first);
        write_file(config.input_dir / "new.csv", newest_first);
        Driver driver(config, 1);
        // OLD writes slot 0 and NEW writes slot 1, so the two results can be compared side by
        // side.
        driver.catalog.prepare_stats_slots(2);
        std::string error;
        CaptureStdout();
        const bool ok_old = driver.process_ticker(
            WorkItem{"OLD", config.input_dir / "old.csv", config.output_dir}, 0, error);
        const bool ok_new = driver.process_ticker(
            WorkItem{"NEW", config.input_dir / "new.csv", config.output_dir}, 1, error);
        GetCapturedStdout();
        ASSERT_TRUE(ok_old && ok_new) << error;

        const TickerStats& old_stats = driver.catalog.ticker_stats()[0];
        const TickerStats& new_stats = driver.catalog.ticker_stats()[1];
        EXPECT_FALSE(old_stats.was_sorted);
        EXPECT_TRUE(new_stats.was_sorted);
        // Three extra rows: one on day 1 and two more on day 3.
        EXPECT_EQ(old_stats.duplicate_timestamps, 3u);
        EXPECT_EQ(new_stats.duplicate_timestamps, 3u);
        EXPECT_EQ(new_stats.input_rows, static_cast<std::uint64_t>(kRows));
        EXPECT_EQ(new_stats.windows_created, old_stats.windows_created);
        ASSERT_EQ(new_stats.feature_scalers.size(), 3u);
        ASSERT_EQ(old_stats.feature_scalers.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(new_stats.feature_scalers[i].feature, old_stats.feature_scalers[i].feature);
            SCOPED_TRACE(new_stats.feature_scalers[i].feature);
            const vantrel::ScalerParams& got = new_stats.feature_scalers[i].params;
            const vantrel::ScalerParams& want = old_stats.feature_scalers[i].params;
            EXPECT_EQ(got.stats.n_samples, want.stats.n_samples);
            EXPECT_EQ(got.stats.mean, want.stats.mean);
            EXPECT_EQ(got.stats.std, want.stats.std);
            EXPECT_EQ(got.stats.median, want.stats.median);
            EXPECT_EQ(got.stats.iqr, want.stats.iqr);
            EXPECT_EQ(got.stats.min, want.stats.min);
            EXPECT_EQ(got.stats.max, want.stats.max);
            EXPECT_EQ(got.clip_lo, want.clip_lo);
            EXPECT_EQ(got.clip_hi, want.clip_hi);
        }
        // The window files must be byte-identical. Window rows index the sorted rows, so the sort
        // has to keep tied timestamps in file order for this to hold.
        EXPECT_EQ(vantrel_test::read_file(config.output_dir / "NEW_windows.parquet"),
                  vantrel_test::read_file(config.output_dir / "OLD_windows.parquet"));
    }
}

TEST(ProcessTicker, QuotesOnlyTheFileNameInTheThirdLine) {
    TempDir tmp;
    const DatasetConfig config = config_for(tmp);
    write_file(config.input_dir / "q.csv", csv_text(6));
    Driver driver(config, 1);
    driver.catalog.prepare_stats_slots(1);
    // A quote and a backslash: the bracketed prefix prints them raw, while the quoted file name on
    // the third line escapes them as \" and \\.
    const std::string ticker = "A\"B\\C";
    std::string error;
    CaptureStdout();
    const bool ok =
        driver.process_ticker(WorkItem{ticker, config.input_dir / "q.csv", config.output_dir}, 0,
                              error);
    const std::string printed = GetCapturedStdout();
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(printed, "  [A\"B\\C] Read 6 rows\n  [A\"B\\C] Created 2 windows\n"
                       "  [A\"B\\C] Wrote window manifest to: \"A\\\"B\\\\C_windows.parquet\"\n");
    // On disk the file name keeps the raw characters; only the printed form is escaped.
    EXPECT_TRUE(fs::exists(config.output_dir / "A\"B\\C_windows.parquet"));
}

TEST(ProcessTicker, FailuresPrintAndRecordNothing) {
    // 2^63 is one more than INT64_MAX, so it cannot become a signed row count; the last case
    // passes 2^63 - 1, which is exactly INT64_MAX.
    constexpr std::uint64_t too_long = std::uint64_t{1} << 63;
    struct Case {
        const char* name;
        // An empty content makes the case skip writing the file, which produces the missing-file
        // failure.
        std::string content; // empty: no file at all
        std::uint64_t seq_length;
        std::uint64_t horizon;
        std::string expected; // empty: any reader message
        bool succeeds = false;
    };
    const std::vector<Case> cases = {
        {"header only", "Date,Open,Close\n", 3, 2, "CSV has no data rows: {csv}"},
        {"header without Date", "Time,Close\n1700000000,1\n", 3, 2,
         "CSV must have header with first column 'Date' (found 'Time'; pass date_column='Time')"},
        {"missing file", "", 3, 2, ""},
        {"sequence length beyond the signed range", csv_text(10), too_long, too_long,
         "Sequence length exceeds supported range"},
        {"horizon beyond the signed range", csv_text(10), 3, too_long,
         "Future horizon exceeds supported range"},
        {"largest signed lengths pass the range check", csv_text(10), too_long - 1, 1, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const DatasetConfig config = config_for(tmp, c.seq_length, c.horizon);
        const fs::path csv = config.input_dir / "bad.csv";
        if (!c.content.empty()) {
            write_file(csv, c.content);
        }
        Driver driver(config, 1);
        driver.catalog.prepare_stats_slots(1);
        // Slot 0 is prefilled with "KEEP" so that any write by a failing ticker shows up; error
        // starts as "stale" so that each failure is seen to set its own message.
        TickerStats sentinel;
        sentinel.ticker = "KEEP";
        driver.catalog.record_ticker_stats_at(0, sentinel);

        std::string error = "stale";
        CaptureStdout();
        const bool ok = driver.process_ticker(WorkItem{"BAD", csv, config.output_dir}, 0, error);
        const std::string printed = GetCapturedStdout();
        if (c.succeeds) {
            // The window walk finds no room for such a window: an empty result, no failure.
            EXPECT_TRUE(ok) << error;
            EXPECT_NE(printed.find("Created 0 windows"), std::string::npos) << printed;
            continue;
        }
        EXPECT_FALSE(ok);
        if (c.expected.empty()) {
            EXPECT_FALSE(error.empty());
            EXPECT_NE(error, "stale");
        } else {
            // "{csv}" stands for the file's path.
            std::string expected = c.expected;
            if (const auto at = expected.find("{csv}"); at != std::string::npos) {
                // Five characters replaced: the length of "{csv}".
                expected.replace(at, 5, csv.string());
            }
            EXPECT_EQ(error, expected);
        }
        // A failing ticker prints none of its three lines, not even the "Read" line.
        EXPECT_EQ(printed, "");
        EXPECT_EQ(driver.catalog.ticker_stats()[0].ticker, "KEEP");
        EXPECT_FALSE(fs::exists(config.output_dir / "BAD_windows.parquet"));
    }
}

TEST(DriverRun, PrintsEveryLineOfASuccessfulBuild) {
    TempDir tmp;
    const DatasetConfig config = config_for(tmp);
    write_file(config.input_dir / "aaa.csv", csv_text(10));
    write_file(config.input_dir / "bbb.csv", csv_text(7));
    write_file(config.input_dir / "ccc.csv", csv_text(12));
    const std::map<std::string, std::pair<int, int>> sizes = {
        {"AAA", {10, 6}}, {"BBB", {7, 3}}, {"CCC", {12, 8}}};

    // One worker processes the tickers one after another in catalog order.
    Driver driver(config, 1);
    CaptureStdout();
    const DriverResult result = driver.run();
    const std::string printed = GetCapturedStdout();
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_EQ(result.message, "Dataset built successfully");
    EXPECT_EQ(result.tickers_processed, 3u);
    EXPECT_EQ(result.total_windows, 17u);
    // Totals across the three files: windows 6 + 3 + 8 = 17, rows 10 + 7 + 12 = 29.
    EXPECT_EQ(result.total_rows, 29u);

    std::string expected = "Discovering input files...\nFound 3 tickers\n";
    // The expected blocks are assembled in the catalog's work-item order, which is also the print
    // order with a single worker.
    for (const WorkItem& item : driver.catalog.work_items()) {
        const auto [rows, windows] = sizes.at(item.ticker);
        expected += ticker_block(item.ticker, rows, windows);
    }
    expected += "\nFinalizing dataset...\nWrote manifest to: " +
                quoted(config.output_dir / "manifest.json") + "\n";
    expected += summary("SUCCESS", 3, 17, 29, config.output_dir);
    EXPECT_EQ(printed, expected);

    // The manifest on disk is the driver's manifest, and the stats follow catalog order.
    const vantrel::Result<vantrel::Manifest> back =
        vantrel::Manifest::read_from_file(config.output_dir / "manifest.json");
    ASSERT_TRUE(back.is_ok()) << back.status.message;
    // The file read back must serialise to the same JSON as the manifest the driver holds in
    // memory.
    EXPECT_EQ(back.value->to_json(), driver.manifest().to_json());
    const vantrel::ManifestContent& content = driver.manifest().content;
    EXPECT_EQ(content.total_tickers, 3u);
    EXPECT_EQ(content.total_windows, 17u);
    EXPECT_EQ(content.total_input_rows, 29u);
    // Only the length of the build timestamp is checked, since its value changes with every run.
    EXPECT_EQ(content.build_timestamp.size(), 23u);
    ASSERT_EQ(content.ticker_stats.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        // Stats are stored in catalog order, whatever order the work finished in.
        EXPECT_EQ(content.ticker_stats[i].ticker, driver.catalog.work_items()[i].ticker);
    }
}

// Two workers over 12 tickers; ticker blocks may come in any order, but each block's three lines
// must stay together.
TEST(DriverRun, ParallelTickerBlocksNeverInterleave) {
    TempDir tmp;
    const DatasetConfig config = config_for(tmp, 2, 1);
    for (int i = 0; i < 12; ++i) {
        write_file(config.input_dir / ("t" + std::to_string(i) + ".csv"), csv_text(20 + i));
    }
    CaptureStdout();
    const vantrel::Result<vantrel::ManifestContent> result = vantrel::build_dataset(config, 2);
    const std::string printed = GetCapturedStdout();
    ASSERT_TRUE(result.is_ok()) << result.status.message;

    std::vector<std::string> lines;
    std::istringstream in(printed);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    // 2 discovery lines, 3 per ticker, then the blank, Finalizing and Wrote-manifest lines, and 10
    // summary lines: a blank, three rules, the title and five fields.
    ASSERT_EQ(lines.size(), 2u + 12 * 3 + 3 + 10);
    std::set<std::string> seen;
    // Each 3-line block is taken from its first line. substr(3) skips the leading "  [", so a
    // block mixing two tickers fails the comparison.
    for (std::size_t i = 2; i < 2 + 12 * 3; i += 3) {
        const std::string ticker = lines[i].substr(3, lines[i].find(']') - 3);
        // File t<i> has 20 + i rows, and with length 2 and horizon 1 that gives rows - 2 windows.
        const int rows = std::stoi(ticker.substr(1)) + 20;
        EXPECT_EQ(lines[i] + "\n" + lines[i + 1] + "\n" + lines[i + 2] + "\n",
                  ticker_block(ticker, rows, rows - 2));
        seen.insert(ticker);
    }
    EXPECT_EQ(seen.size(), 12u);
    EXPECT_EQ(result.value->ticker_stats.size(), 12u);
    // 12*20 + (0 + 1 + ... + 11) = 240 + 66 = 306 rows.
    EXPECT_EQ(result.value->total_input_rows, 12u * 20 + 66);
}

TEST(DriverRun, FailuresStopBeforeTheSummary) {
    struct Case {
        const char* name;
        std::function<void(DatasetConfig&, const TempDir&)> setup;
        std::string expected_message;
        std::string expected_output_prefix; // the whole output must start with this
        // The count of tickers processed before the failure; the false entries convert to 0.
        std::uint64_t processed;
    };
    const std::string header_only = "Discovering input files...\n";
    const std::vector<Case> cases = {
        {"no csv files",
         [](DatasetConfig& c, const TempDir&) { write_file(c.input_dir / "a.txt", "x"); },
         "Catalog discovery failed: No CSV files found in input directory: ", header_only,
         false},
        {"missing input directory",
         [](DatasetConfig& c, const TempDir& t) { c.input_dir = t / "gone"; },
         "Catalog discovery failed: Input directory does not exist or is not a directory: ",
         header_only, false},
        {"bad header",
         [](DatasetConfig& c, const TempDir&) {
             write_file(c.input_dir / "bad.csv", "Time,Close\n1700000000,1\n");
         },
         "Failed processing ticker BAD: CSV must have header with first column 'Date'",
         header_only + "Found 1 tickers\n", false},
        {"output directory blocked by a file",
         [](DatasetConfig& c, const TempDir& t) {
             write_file(c.input_dir / "ok.csv", csv_text(8));
             write_file(t / "file", "x");
             c.output_dir = t / "file" / "out";
         },
         "Failed to create output directory: ", header_only + "Found 1 tickers\n", false},
        {"manifest path taken by a directory",
         [](DatasetConfig& c, const TempDir&) {
             write_file(c.input_dir / "ok.csv", csv_text(8));
             fs::create_directories(c.output_dir / "manifest.json");
         },
         "Finalization failed: Failed to open file for writing: ",
         header_only + "Found 1 tickers\n" + ticker_block("OK", 8, 4) +
             "\nFinalizing dataset...\n",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        DatasetConfig config = config_for(tmp);
        c.setup(config, tmp);
        Driver driver(config, 2);
        CaptureStdout();
        const DriverResult result = driver.run();
        const std::string printed = GetCapturedStdout();
        EXPECT_FALSE(result.success);
        // rfind(prefix, 0) == 0 checks that the text starts with the prefix.
        EXPECT_EQ(result.message.rfind(c.expected_message, 0), 0u) << result.message;
        EXPECT_EQ(printed.rfind(c.expected_output_prefix, 0), 0u) << printed;
        EXPECT_EQ(printed.find("Summary"), std::string::npos) << printed;
        // Both totals are unsigned, so a sum of zero means a failed run reports neither windows
        // nor rows.
        EXPECT_EQ(result.total_windows + result.total_rows, 0u);
        EXPECT_EQ(result.tickers_processed, c.processed);
        // is_regular_file rather than exists, because the last case puts a directory at that path
        // on purpose.
        EXPECT_FALSE(fs::is_regular_file(config.output_dir / "manifest.json"));
        // A build that fails commits none of its files.
        EXPECT_FALSE(fs::exists(config.output_dir / "OK_windows.parquet"));

        CaptureStdout();
        // The same configuration is run through build_dataset with one worker, which must also
        // fail and return no value.
        const vantrel::Result<vantrel::ManifestContent> built = vantrel::build_dataset(config, 1);
        GetCapturedStdout();
        EXPECT_FALSE(built.value.has_value());
        // build_dataset checks the configuration first, with create_config's messages.
        const vantrel::Status checked = vantrel::check_config(config);
        // Only the first 30 characters are compared. When check_config rejects the configuration,
        // build_dataset reports that message; otherwise it reports the same failure as run.
        EXPECT_EQ(built.status.message.substr(0, 30),
                  (checked.ok() ? result.message : checked.message).substr(0, 30));
    }
}

// Five files of 9 rows each; 9 - 3 - 2 + 1 = 5 windows per ticker.
TEST(DriverRun, ReportsTheLowestFailingIndex) {
    TempDir tmp;
    const DatasetConfig config = config_for(tmp);
    for (const char* name : {"a", "b", "c", "d", "e"}) {
        write_file(config.input_dir / (std::string(name) + ".csv"), csv_text(9));
    }
    const std::vector<std::string> order = listing_order(config);
    ASSERT_EQ(order.size(), 5u);
    // Rewriting a file keeps its place in the listing.
    const auto csv_of = [&](const std::string& ticker) {
        std::string name = ticker;
        for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return config.input_dir / (name + ".csv");
    };
    // Header-only files make the tickers at indexes 1 and 4 fail with "CSV has no data rows".
    write_file(csv_of(order[1]), "Date,Close\n");
    write_file(csv_of(order[4]), "Date,Close\n");
    ASSERT_EQ(listing_order(config), order);

    // With two workers, a task that starts after the other worker's failure skips its ticker,
    // so either failing ticker may be the only one that ran; when both ran, the lower index
    // is reported.
    const std::string first_failure =
        "Failed processing ticker " + order[1] + ": CSV has no data rows: " +
        csv_of(order[1]).string();
    const std::string second_failure =
        "Failed processing ticker " + order[4] + ": CSV has no data rows: " +
        csv_of(order[4]).string();
    // Several rounds are run because which failing ticker actually runs depends on thread timing.
    for (int round = 0; round < 4; ++round) {
        CaptureStdout();
        const vantrel::Result<vantrel::ManifestContent> result = vantrel::build_dataset(config, 2);
        GetCapturedStdout();
        EXPECT_TRUE(result.status.message == first_failure ||
                    result.status.message == second_failure)
            << result.status.message;
    }

    // With one worker the tickers after the first failure are skipped.
    for (const std::string& ticker : order) {
        // Clears any window files left in place, so the checks below see only this run's output.
        fs::remove(config.output_dir / (ticker + "_windows.parquet"));
    }
    CaptureStdout();
    Driver driver(config, 1);
    const DriverResult result = driver.run();
    const std::string printed = GetCapturedStdout();
    EXPECT_FALSE(result.success);
    EXPECT_EQ(printed, "Discovering input files...\nFound 5 tickers\n" +
                           ticker_block(order[0], 9, 5));
    // The ticker that finished has no window file either: a failed build commits nothing.
    for (std::size_t i = 0; i < order.size(); ++i) {
        EXPECT_FALSE(fs::exists(config.output_dir / (order[i] + "_windows.parquet"))) << order[i];
        // Only slot 0 holds stats: order[0] finished, order[1] failed, and the tickers after it
        // were never processed.
        EXPECT_EQ(driver.catalog.ticker_stats()[i].ticker.empty(), i > 0);
    }
}

TEST(DriverRun, TaskExceptionsLeaveAfterThePoolDrained) {
    TempDir tmp;
    DatasetConfig config = config_for(tmp);
    for (int i = 0; i < 6; ++i) {
        write_file(config.input_dir / ("x" + std::to_string(i) + ".csv"), csv_text(8));
    }
    // 42 is not a ScalerKind enumerator; the exception must leave build_dataset itself, not be
    // turned into a failed Result.
    config.scaler_kind = static_cast<ScalerKind>(42); // make_scaler throws for it
    CaptureStdout();
    EXPECT_THROW(vantrel::build_dataset(config, 2), std::invalid_argument);
    const std::string printed = GetCapturedStdout();
    // No ticker block is printed, because each ticker throws before its first line.
    EXPECT_EQ(printed, "Discovering input files...\nFound 6 tickers\n");
    EXPECT_FALSE(fs::exists(config.output_dir / "manifest.json"));
}

TEST(DriverRun, RecreatesAMissingOutputDirectoryAndReturnsTheManifest) {
    TempDir tmp;
    const DatasetConfig config = config_for(tmp);
    write_file(config.input_dir / "one.csv", csv_text(10));
    fs::remove_all(config.output_dir);
    CaptureStdout();
    // A worker count of 0 still builds, and the deleted output directory is created again.
    const vantrel::Result<vantrel::ManifestContent> result = vantrel::build_dataset(config, 0);
    GetCapturedStdout();
    ASSERT_TRUE(result.is_ok()) << result.status.message;
    EXPECT_TRUE(result.status.message.empty());
    const vantrel::ManifestContent& content = *result.value;
    EXPECT_EQ(content.seq_length, 3u);
    EXPECT_EQ(content.target_column, std::optional<std::string>("Close"));
    EXPECT_EQ(content.scaler_kind, ScalerKind::MinMax);
    ASSERT_NE(content.find_stats("ONE"), nullptr);
    EXPECT_EQ(content.find_stats("ONE")->windows_created, 6u);
    EXPECT_EQ(content.output_dir, config.output_dir);
    const vantrel::Result<vantrel::Manifest> back =
        vantrel::Manifest::read_from_file(config.output_dir / "manifest.json");
    ASSERT_TRUE(back.is_ok());
    // The returned content is wrapped in a Manifest so it can be compared with the file through
    // the same JSON serialisation.
    vantrel::Manifest returned;
    returned.content = content;
    EXPECT_EQ(back.value->to_json(), returned.to_json());
}

TEST(DriverSummary, DefaultResultPrintsFailedAndZeros) {
    TempDir tmp;
    DatasetConfig config = config_for(tmp);
    // A quote and a backslash in the directory name make the summary's escaping visible.
    config.output_dir = tmp / "o\"ut\\dir";
    const Driver driver(config, 0);
    CaptureStdout();
    // A default DriverResult has success false, so it prints FAILED with all counts zero.
    driver.print_summary(DriverResult{});
    const std::string printed = GetCapturedStdout();
    EXPECT_EQ(printed, summary("FAILED", 0, 0, 0, config.output_dir));
    // Checked again literally, so the exact escapes and the "/" separator are pinned as well as
    // matching quoted().
    EXPECT_NE(printed.find("Output directory:  \"" + tmp.path().string() + "/o\\\"ut\\\\dir\"\n"),
              std::string::npos)
        << printed;

    DriverResult big;
    big.success = true;
    big.tickers_processed = 1234567;
    // The largest uint64_t must print in full, with no narrowing or sign.
    big.total_windows = std::numeric_limits<std::uint64_t>::max();
    big.total_rows = 1000000;
    CaptureStdout();
    driver.print_summary(big);
    EXPECT_EQ(GetCapturedStdout(),
              summary("SUCCESS", 1234567, std::numeric_limits<std::uint64_t>::max(), 1000000,
                      config.output_dir));
}

TEST(ProcessTicker, ConfiguredColumnsMissingFromTheFileFailTheTicker) {
    struct Case {
        const char* name;
        std::vector<std::string> features;
        std::optional<std::string> target;
        std::string message;
    };
    // Feature columns are checked before the target, so the "both" case names the feature. A name
    // that differs only in case gets a closest-match hint.
    const Case cases[] = {
        {"feature", {"Close", "Adj"}, "Close",
         "Feature column not found in CSV: Adj (columns: Date, Open, Close, Volume)"},
        {"target", {"Close"}, "Adj",
         "Target column not found in CSV: Adj (columns: Date, Open, Close, Volume)"},
        {"both: features first", {"Nope"}, "Adj",
         "Feature column not found in CSV: Nope (columns: Date, Open, Close, Volume)"},
        {"another case", {"close"}, "Close",
         "Feature column not found in CSV: close (columns: Date, Open, Close, Volume; closest: "
         "'Close')"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        DatasetConfig config = config_for(tmp);
        config.feature_columns = c.features;
        config.target_column = c.target;
        write_file(tmp / "in" / "A.csv", csv_text(10));
        Driver driver(config, 1);
        driver.catalog.prepare_stats_slots(1);
        std::string error;
        CaptureStdout();
        EXPECT_FALSE(driver.process_ticker(WorkItem{"A", tmp / "in" / "A.csv", tmp / "out"}, 0,
                                           error));
        EXPECT_EQ(GetCapturedStdout(), "");
        EXPECT_EQ(error, c.message);
        EXPECT_FALSE(fs::exists(tmp / "out" / "A_windows.parquet"));
    }
}

TEST(ProcessTicker, FitBoundFitsTheScalersOnEarlierRowsOnly) {
    TempDir tmp;
    DatasetConfig config = config_for(tmp);
    // Rows are days from 1700000000 s; the bound falls on row 4, so rows 0..3 are fitted.
    config.fit_end = (1700000000LL + 86400LL * 4) * 1000000000LL;
    write_file(tmp / "in" / "A.csv", csv_text(10));
    Driver driver(config, 1);
    driver.catalog.prepare_stats_slots(1);
    std::string error;
    CaptureStdout();
    ASSERT_TRUE(driver.process_ticker(WorkItem{"A", tmp / "in" / "A.csv", tmp / "out"}, 0, error))
        << error;
    GetCapturedStdout();
    const TickerStats& stats = driver.catalog.ticker_stats()[0];
    ASSERT_EQ(stats.feature_scalers.size(), 3u);
    const vantrel::ColumnStats& close = stats.feature_scalers[1].params.stats;
    EXPECT_EQ(close.n_samples, 4u);
    EXPECT_EQ(close.min, 1.0);
    EXPECT_EQ(close.max, 4.0);
    // Windows still cover every row.
    EXPECT_EQ(stats.windows_created, 10u - 3u - 2u + 1u);
    EXPECT_EQ(stats.first_time, 1700000000LL * 1000000000LL);
    EXPECT_EQ(stats.last_time, (1700000000LL + 86400LL * 9) * 1000000000LL);
}

TEST(ProcessTicker, FitBoundBeforeEveryRowFailsTheTicker) {
    TempDir tmp;
    DatasetConfig config = config_for(tmp);
    write_file(tmp / "in" / "A.csv", csv_text(10));
    // Both bounds leave no row strictly before them: 0 lies before every row, and the second
    // equals row 0's time.
    for (const std::int64_t bound : {std::int64_t{0}, std::int64_t{1700000000} * 1000000000}) {
        config.fit_end = bound;
        Driver driver(config, 1);
        driver.catalog.prepare_stats_slots(1);
        std::string error;
        CaptureStdout();
        EXPECT_FALSE(
            driver.process_ticker(WorkItem{"A", tmp / "in" / "A.csv", tmp / "out"}, 0, error));
        GetCapturedStdout();
        EXPECT_EQ(error, "No row before fit_end: its scalers would be fitted on nothing");
    }
}

TEST(DriverRun, SkipLeavesOutFailingTickersAndListsThem) {
    TempDir tmp;
    DatasetConfig config = config_for(tmp);
    write_file(tmp / "in" / "A.csv", csv_text(10));
    // B's only row names day 30 of February, so B fails while parsing dates; notes.txt is not a
    // CSV and is set aside by discovery.
    write_file(tmp / "in" / "B.csv", "Date,Open,Close,Volume\n2021-02-30,1,2,3\n");
    write_file(tmp / "in" / "C.csv", csv_text(12));
    write_file(tmp / "in" / "notes.txt", "not a ticker");

    // The default on_error fails the whole build on B.
    Driver failing(config, 2);
    failing.verbose = false;
    const DriverResult failed = failing.run();
    EXPECT_FALSE(failed.success);
    EXPECT_EQ(failed.message.rfind("Failed processing ticker B: Failed to parse Date cell: "
                                   "'2021-02-30' at line 2 of ",
                                   0),
              0u)
        << failed.message;

    // One worker: the tickers after the failing one must still be processed.
    Driver driver(config, 1);
    // Skip records B's failure and carries on with the rest, even with one worker processing in
    // order.
    driver.on_error = vantrel::OnError::Skip;
    CaptureStdout();
    const DriverResult result = driver.run();
    const std::string printed = GetCapturedStdout();
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_EQ(result.tickers_processed, 2u);
    EXPECT_EQ(result.tickers_skipped, 1u);
    EXPECT_NE(printed.find("Tickers processed: 2\nTickers skipped:   1\n"), std::string::npos)
        << printed;
    const vantrel::ManifestContent& content = driver.manifest().content;
    std::set<std::string> built;
    for (const TickerStats& stats : content.ticker_stats) {
        built.insert(stats.ticker);
    }
    EXPECT_EQ(built, (std::set<std::string>{"A", "C"}));
    EXPECT_EQ(content.total_tickers, 2u);
    // (10 - 4) + (12 - 4) = 14 windows from the two tickers that were built.
    EXPECT_EQ(content.total_windows, (10u - 4u) + (12u - 4u));
    ASSERT_EQ(content.skipped_tickers.size(), 1u);
    EXPECT_EQ(content.skipped_tickers[0].first, "B");
    EXPECT_EQ(content.skipped_tickers[0].second.rfind("Failed to parse Date cell", 0), 0u);
    EXPECT_FALSE(fs::exists(tmp / "out" / "B_windows.parquet"));
    EXPECT_EQ(driver.ignored_files, std::vector<std::string>{"notes.txt"});

    // Every ticker failing fails the build, skip or not.
    fs::remove(tmp / "in" / "A.csv");
    fs::remove(tmp / "in" / "C.csv");
    Driver none(config, 1);
    none.verbose = false;
    none.on_error = vantrel::OnError::Skip;
    const DriverResult nothing = none.run();
    EXPECT_FALSE(nothing.success);
    EXPECT_NE(nothing.message.find("(every ticker failed)"), std::string::npos);
}

TEST(BuildDataset, ChecksTheConfigurationItIsGivenAndCanStayQuiet) {
    TempDir tmp;
    DatasetConfig config = config_for(tmp);
    write_file(tmp / "in" / "A.csv", csv_text(10));

    // Each broken setting must be refused with exactly its message and with nothing printed,
    // because the check runs before the "Discovering" line.
    const std::pair<std::function<void(DatasetConfig&)>, std::string> broken[] = {
        {[](DatasetConfig& c) { c.input_dir /= "missing"; },
         "Input directory does not exist: " + (tmp / "in" / "missing").string()},
        {[](DatasetConfig& c) { c.feature_columns.clear(); },
         "Feature columns list cannot be empty"},
        {[](DatasetConfig& c) { c.seq_length = 0; }, "Sequence length must be greater than 0"},
        {[](DatasetConfig& c) { c.future_horizon = 0; }, "Future horizon must be greater than 0"},
    };
    for (const auto& [change, message] : broken) {
        DatasetConfig changed = config;
        change(changed);
        CaptureStdout();
        const auto result = vantrel::build_dataset(changed, 1);
        EXPECT_EQ(GetCapturedStdout(), "");
        EXPECT_FALSE(result.is_ok());
        EXPECT_EQ(result.status.message, message);
    }

    CaptureStdout();
    // verbose false silences a successful build too, while the result is still returned.
    const auto quiet = vantrel::build_dataset(config, 1, /*verbose=*/false);
    EXPECT_EQ(GetCapturedStdout(), "");
    ASSERT_TRUE(quiet.is_ok()) << quiet.status.message;
    EXPECT_EQ(quiet.value->total_windows, 6u);
}

// The duplicated times a build reports belong to the ticker that kept them, also when a ticker
// before it in catalog order was skipped.
TEST(BuildDataset, ReportsDuplicateTimesOfTheTickerThatKeptThemWhenOthersAreSkipped) {
    // With skip_first, A fails and is skipped; B's duplicate report must still name B and not
    // shift to another ticker.
    for (const bool skip_first : {false, true}) {
        SCOPED_TRACE(skip_first);
        TempDir tmp;
        DatasetConfig config = config_for(tmp);
        write_file(tmp / "in" / "A.csv",
                   skip_first ? "Date,Open,Close,Volume\n2021-02-30,1,2,3\n" : csv_text(10));
        std::string doubled = csv_text(10);
        doubled += "1700000000,1,2,3\n";
        write_file(tmp / "in" / "B.csv", doubled);
        write_file(tmp / "in" / "C.csv", csv_text(10));
        vantrel::BuildOptions options;
        options.thread_count = 1;
        options.verbose = false;
        options.on_error = vantrel::OnError::Skip;
        vantrel::BuildReport report;
        const auto built = vantrel::build_dataset(config, options, &report);
        ASSERT_TRUE(built.is_ok()) << built.status.message;
        ASSERT_EQ(report.duplicate_times.size(), 1u);
        EXPECT_EQ(report.duplicate_times[0].first, "B");
        // The report starts with the shared time in UTC ISO form, followed by the file lines that
        // carry it.
        EXPECT_EQ(report.duplicate_times[0].second.rfind("2023-11-14T22:13:20Z (lines 2, 12)", 0),
                  0u)
            << report.duplicate_times[0].second;
    }
}

// Discovery says what kind of failure it met, for the build to report it as that class.
TEST(CatalogDiscover, FailsWithTheCodeOfWhatItMet) {
    TempDir tmp;
    DatasetConfig config = config_for(tmp);
    {
        // The input directory exists but is empty, which counts as an input format failure.
        vantrel::Catalog empty(config);
        const vantrel::Status status = empty.discover();
        EXPECT_EQ(status.code, vantrel::ErrorCode::InputFormat) << status.message;
    }
    write_file(tmp / "in" / "a.csv", csv_text(3));
    // a.csv and A.csv.gz both give ticker A, so discovery refuses the pair as a duplicate.
    write_file(tmp / "in" / "A.csv.gz", csv_text(3));
    {
        vantrel::Catalog twice(config);
        const vantrel::Status status = twice.discover();
        EXPECT_EQ(status.code, vantrel::ErrorCode::InputFormat) << status.message;
        EXPECT_EQ(status.message.rfind("Duplicate ticker A from files ", 0), 0u);
    }
    // A missing directory is reported as NotFound instead of InputFormat.
    config.input_dir = tmp / "nowhere";
    vantrel::Catalog missing(config);
    const vantrel::Status status = missing.discover();
    EXPECT_EQ(status.code, vantrel::ErrorCode::NotFound);
    EXPECT_EQ(status.message,
              "Input directory does not exist or is not a directory: " + config.input_dir.string());
}

// Each step of a ticker's build fails with its own class of error, whichever step it is.
TEST(BuildDataset, EachFailingStepReportsItsOwnClass) {
    struct Case {
        const char* name;
        std::function<void(DatasetConfig&, const fs::path&)> setup;
        vantrel::ErrorCode code;
        std::string message_start;
    };
    const Case cases[] = {
        {"unreadable date",
         [](DatasetConfig&, const fs::path& in) {
             write_file(in / "A.csv", "Date,Open,Close,Volume\n2021-02-30,1,2,3\n");
         },
         vantrel::ErrorCode::InputFormat,
         "Failed processing ticker A: Failed to parse Date cell: '2021-02-30'"},
        {"missing column",
         [](DatasetConfig& config, const fs::path&) { config.feature_columns = {"Nope"}; },
         vantrel::ErrorCode::InputFormat,
         "Failed processing ticker A: Feature column not found in CSV: Nope"},
        {"fit bound before every row",
         [](DatasetConfig& config, const fs::path&) { config.fit_end = 0; },
         vantrel::ErrorCode::InvalidArgument, "Failed processing ticker A: No row before fit_end"},
        {"refused duplicate times",
         [](DatasetConfig& config, const fs::path& in) {
             // duplicates set to "fail" refuses the repeated first timestamp instead of keeping
             // it.
             config.duplicates = "fail";
             write_file(in / "A.csv", csv_text(10) + "1700000000,1,2,3\n");
         },
         vantrel::ErrorCode::InputFormat, "Failed processing ticker A: Rows with the same time: "},
        {"refused missing value",
         [](DatasetConfig& config, const fs::path& in) {
             // missing set to "fail" refuses the empty Close cell in the added row.
             config.missing = "fail";
             write_file(in / "A.csv", csv_text(10) + "1800000000,1,,3\n");
         },
         vantrel::ErrorCode::InputFormat,
         "Failed processing ticker A: Missing value in column 'Close'"},
        {"no ticker file", [](DatasetConfig&, const fs::path& in) { fs::remove(in / "A.csv"); },
         vantrel::ErrorCode::InputFormat,
         "Catalog discovery failed: No CSV files found in input directory: "},
        {"shard of a ticker the directory lacks", [](DatasetConfig&, const fs::path&) {},
         vantrel::ErrorCode::InvalidArgument, "Tickers not found in the input directory: ZZZ"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        DatasetConfig config = config_for(tmp);
        write_file(tmp / "in" / "A.csv", csv_text(10));
        c.setup(config, tmp / "in");
        vantrel::BuildOptions options;
        options.thread_count = 1;
        options.verbose = false;
        // The shard case is picked by its name prefix; it asks for ticker ZZZ, which the directory
        // does not have.
        if (std::string(c.name).rfind("shard", 0) == 0) {
            options.tickers = std::vector<std::string>{"ZZZ"};
        }
        const auto built = vantrel::build_dataset(config, options);
        ASSERT_FALSE(built.is_ok());
        EXPECT_EQ(built.status.code, c.code) << built.status.message;
        EXPECT_EQ(built.status.message.rfind(c.message_start, 0), 0u) << built.status.message;
    }
}
