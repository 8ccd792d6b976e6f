// What a watcher learns of a build or a load: tickers done of the total, CSV rows and bytes read.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "vantrel/dataset.hpp"
#include "vantrel/driver.hpp"
#include "vantrel/run_control.hpp"

namespace fs = std::filesystem;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using vantrel::Progress;
using vantrel_test::TempDir;
using vantrel_test::write_file;

namespace {

// Ticker i has 30 + 7 i daily rows.
vantrel::DatasetConfig config_with_tickers(const TempDir& tmp, int tickers) {
    vantrel::DatasetConfig config;
    config.input_dir = tmp / "in";
    config.output_dir = tmp / "out";
    config.feature_columns = {"Close"};
    config.target_column = "Close";
    config.seq_length = 4;
    config.future_horizon = 2;
    fs::create_directories(config.input_dir);
    for (int t = 0; t < tickers; ++t) {
        std::string text = "Date,Close\n";
        for (int r = 0; r < 30 + 7 * t; ++r) {
            text += std::to_string(1700000000 + 86400 * r) + "," + std::to_string(r) + "\n";
        }
        write_file(config.input_dir / ("T" + std::to_string(t) + ".csv"), text);
    }
    return config;
}

struct Totals {
    std::uint64_t rows = 0;
    std::uint64_t bytes = 0;
};

Totals csv_totals(const vantrel::ManifestContent& m) {
    Totals totals;
    for (const auto& stats : m.ticker_stats) {
        totals.rows += stats.input_rows;
        totals.bytes += *stats.csv_size;
    }
    return totals;
}

// Every call of the watcher, with a short interval so that there are several.
struct Recorder {
    std::vector<Progress> calls;
    vantrel::RunControl control() {
        vantrel::RunControl control;
        control.interval = std::chrono::milliseconds(1);
        control.watch = [this](const Progress& p) {
            calls.push_back(p);
            return true;
        };
        return control;
    }
};

// Each count only grows, and the last call reports every ticker with the expected rows and bytes.
void expect_progress(const std::vector<Progress>& calls, std::uint64_t total, Totals read) {
    ASSERT_FALSE(calls.empty());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].total, total);
        EXPECT_LE(calls[i].done, total);
        if (i > 0) {
            EXPECT_GE(calls[i].done, calls[i - 1].done);
            EXPECT_GE(calls[i].rows, calls[i - 1].rows);
            EXPECT_GE(calls[i].bytes, calls[i - 1].bytes);
        }
    }
    EXPECT_EQ(calls.back().done, total);
    EXPECT_EQ(calls.back().rows, read.rows);
    EXPECT_EQ(calls.back().bytes, read.bytes);
}

} // namespace

TEST(Progress, BuildAndLoadReportTheRowsAndBytesOfTheCsvFiles) {
    TempDir tmp;
    const vantrel::DatasetConfig config = config_with_tickers(tmp, 12);
    Recorder build;
    const auto built = vantrel::build_dataset(config, 2, false, build.control());
    ASSERT_TRUE(built.is_ok()) << built.status.message;
    const Totals all = csv_totals(*built.value);
    ASSERT_GT(all.bytes, all.rows);
    expect_progress(build.calls, 12, all);

    struct Case {
        const char* name;
        double percentage;
        std::optional<vantrel::TimeRange> range;
    };
    // With a time range the CSV files are read while the windows are chosen, not after.
    const std::vector<Case> cases = {
        {"everything", 1.0, std::nullopt},
        {"a few windows", 0.05, std::nullopt},
        {"a time range", 1.0, vantrel::TimeRange{std::nullopt, 1700000000LL * 1000000000 +
                                                                   86400LL * 1000000000 * 40}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder load;
        const auto loaded =
            vantrel::get_dataset(*built.value, c.percentage, 2, 3, c.range, load.control());
        ASSERT_TRUE(loaded.is_ok()) << loaded.status.message;
        expect_progress(load.calls, 12, all);
    }
}

// A ticker too short for a window has no CSV file to read in a load: it counts as done all the
// same, and its rows and bytes are not counted as read.
TEST(Progress, ALoadCountsTickersItReadsNothingFor) {
    TempDir tmp;
    const vantrel::DatasetConfig config = config_with_tickers(tmp, 3);
    write_file(config.input_dir / "SHORT.csv", "Date,Close\n1700000000,1\n1700086400,2\n");
    const auto built = vantrel::build_dataset(config, 2, false);
    ASSERT_TRUE(built.is_ok()) << built.status.message;
    const vantrel::TickerStats* short_one = built.value->find_stats("SHORT");
    ASSERT_NE(short_one, nullptr);
    ASSERT_EQ(short_one->windows_created, 0u);
    Totals read = csv_totals(*built.value);
    read.rows -= short_one->input_rows;
    read.bytes -= *short_one->csv_size;

    Recorder load;
    const auto loaded = vantrel::get_dataset(*built.value, 1.0, 2, 3, std::nullopt, load.control());
    ASSERT_TRUE(loaded.is_ok()) << loaded.status.message;
    expect_progress(load.calls, 4, read);
}

TEST(Progress, ADriverWithoutTickerLinesKeepsItsOtherLines) {
    TempDir tmp;
    const vantrel::DatasetConfig config = config_with_tickers(tmp, 3);
    const auto run = [&config](bool ticker_lines) {
        vantrel::Driver driver(config, 2);
        driver.ticker_lines = ticker_lines;
        CaptureStdout();
        const vantrel::DriverResult result = driver.run();
        std::string printed = GetCapturedStdout();
        EXPECT_TRUE(result.success) << result.message;
        return printed;
    };
    const std::string with = run(true);
    const std::string without = run(false);
    ASSERT_NE(with.find("  [T1] Read "), std::string::npos);
    // Removing the nine ticker lines from the full output gives the other one exactly.
    std::string rest;
    std::size_t start = 0;
    while (start < with.size()) {
        const std::size_t end = with.find('\n', start) + 1;
        const std::string line = with.substr(start, end - start);
        if (!line.starts_with("  [T")) {
            rest += line;
        }
        start = end;
    }
    EXPECT_EQ(without, rest);
    EXPECT_NE(without.find("Dataset Build Summary"), std::string::npos);
}
