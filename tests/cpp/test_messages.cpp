// What a build, a merge or a manifest read says when it refuses its input: each case names the
// file, ticker or value at fault and what is wrong with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support.hpp"
#include "vantrel/csv_io.hpp"
#include "vantrel/driver.hpp"
#include "vantrel/dataset.hpp"
#include "vantrel/listing.hpp"
#include "vantrel/manifest.hpp"
#include "vantrel/merge.hpp"
#include "vantrel/thread_pool.hpp"
#include "vantrel_internal/file_io.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using vantrel::DatasetConfig;
using vantrel::Manifest;
using vantrel::ManifestContent;
using vantrel::Result;
using vantrel_test::TempDir;
using vantrel_test::write_file;

namespace {

// Four daily rows with Close 1, 2, 3, 4.
const std::string kFourRows = "Date,Close\n1700000000,1\n1700086400,2\n1700172800,3\n1700259200,4\n";

// Only the input directory is created. The output directory is left for the build to make, and the
// non-UTF-8 case checks that it never appears.
DatasetConfig config_in(const TempDir& tmp, std::uint64_t seq_length = 2) {
    DatasetConfig config;
    config.input_dir = tmp / "in";
    config.output_dir = tmp / "out";
    config.feature_columns = {"Close"};
    config.target_column = "Close";
    config.seq_length = seq_length;
    config.future_horizon = 1;
    fs::create_directories(config.input_dir);
    return config;
}

// Captures stdout so build progress stays out of the test log, then discards it.
Result<ManifestContent> quiet_build(const DatasetConfig& config, std::uint32_t threads = 1) {
    CaptureStdout();
    Result<ManifestContent> result = vantrel::build_dataset(config, threads, false);
    GetCapturedStdout();
    return result;
}

// The message of a manifest read after `edit` changed the document of a built dataset.
std::string manifest_read_message(const TempDir& tmp, const std::function<void(json&)>& edit) {
    // Builds a one-ticker dataset from kFourRows, so the manifest has exactly one ticker_stats
    // entry for the edits to reach at index 0.
    const DatasetConfig config = config_in(tmp);
    write_file(config.input_dir / "aaa.csv", kFourRows);
    const Result<ManifestContent> built = quiet_build(config);
    if (!built.is_ok()) {
        // The prefix keeps a failed build from being mistaken for the expected read error.
        return "build failed: " + built.status.message;
    }
    json doc = json::parse(vantrel_test::read_file(config.output_dir / "manifest.json"));
    edit(doc);
    std::string error;
    // Parses the edited document with from_json, not from the file, so the edit is the only
    // difference from a valid manifest.
    const std::optional<Manifest> read = Manifest::from_json(doc.dump(4), error);
    // An empty string means the read succeeded, which matches the convention of Case::run.
    return read ? "" : error;
}

struct Case {
    const char* name;
    // Returns the message of the failure, or "" when the operation succeeded.
    std::function<std::string(const TempDir&)> run;
    // A function of the temporary directory, because many expected messages contain paths inside
    // it.
    std::function<std::string(const TempDir&)> expected;
};

// A listed message names the first 20 items in the order given and counts the rest; strings and
// string views list alike.
TEST(Listing, FirstTwentyThenACount) {
    const auto names = [](std::size_t n) {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < n; ++i) {
            out.push_back("t" + std::to_string(i));
        }
        return out;
    };
    std::string twenty = "t0";
    for (int i = 1; i < 20; ++i) {
        twenty += ", t" + std::to_string(i);
    }
    const struct {
        std::size_t count;
        std::string want;
    } cases[] = {
        {0, ""},
        {1, "t0"},
        {3, "t0, t1, t2"},
        {20, twenty},
        {21, twenty + " and 1 more"},
        {45, twenty + " and 25 more"},
    };
    // Covers the boundaries: 0 gives an empty string, 20 lists every name, 21 lists 20 and counts
    // 1 more, and 45 counts 45 − 20 = 25 more.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        const std::vector<std::string> items = names(c.count);
        EXPECT_EQ(vantrel::listed_for_message(items), c.want);
        // The same names held as string views must list identically.
        const std::vector<std::string_view> views(items.begin(), items.end());
        EXPECT_EQ(vantrel::listed_for_message(views), c.want);
    }
    // The order is kept as given, not sorted.
    EXPECT_EQ(vantrel::listed_for_message(std::vector<std::string>{"b", "a"}), "b, a");
}

} // namespace

TEST(Messages, SayWhatHappened) {
    const std::vector<Case> cases = {
        {"a CSV file name that is not UTF-8, refused before anything is written",
         [](const TempDir& tmp) -> std::string {
             const DatasetConfig config = config_in(tmp);
             write_file(config.input_dir / "aaa.csv", kFourRows);
             // Per the case name, this file name holds bytes that are not valid UTF-8.
             write_file(config.input_dir / "b\xff\x01.csv", kFourRows);
             const Result<ManifestContent> built = quiet_build(config);
             // Discovery must fail before the output directory is created.
             if (fs::exists(config.output_dir)) {
                 return "output directory created";
             }
             return built.status.message;
         },
         [](const TempDir& tmp) {
             // The bad bytes appear escaped in the message, so the message stays printable.
             return "Catalog discovery failed: Input file name is not UTF-8: " +
                    (tmp / "in").string() + "/b\\xff\\x01.csv";
         }},
        {"a CSV file of a header only",
         [](const TempDir& tmp) {
             const DatasetConfig config = config_in(tmp);
             write_file(config.input_dir / "aaa.csv", "Date,Close\n");
             return quiet_build(config).status.message;
         },
         [](const TempDir& tmp) {
             // The ticker name is the file name in upper case, and the message adds the file's
             // full path.
             return "Failed processing ticker AAA: CSV has no data rows: " +
                    (tmp / "in" / "aaa.csv").string();
         }},
        {"lines ended by carriage returns alone are read",
         [](const TempDir& tmp) -> std::string {
             const DatasetConfig config = config_in(tmp);
             std::string text = kFourRows;
             // Every newline becomes a lone carriage return, and all four rows must still be read.
             std::replace(text.begin(), text.end(), '\n', '\r');
             write_file(config.input_dir / "aaa.csv", text);
             const Result<ManifestContent> built = quiet_build(config);
             if (!built.is_ok()) {
                 return built.status.message;
             }
             return built.value->ticker_stats.at(0).input_rows == 4 ? "" : "wrong row count";
         },
         [](const TempDir&) { return std::string(); }},
        {"a CSV file that cannot be opened names the system's reason",
         [](const TempDir& tmp) {
             vantrel::CsvFrame frame;
             std::string error;
             vantrel::CsvIO::read_time_series_csv(tmp / "missing.csv", &frame, error);
             return error;
         },
         [](const TempDir& tmp) {
             // The expected reason is built from the same error category the system uses for a
             // missing file, rather than written out.
             return "Failed to open CSV: " + (tmp / "missing.csv").string() + ": " +
                    std::generic_category().message(ENOENT);
         }},
        {"a thread count far beyond the machine runs with the cap",
         [](const TempDir& tmp) {
             const DatasetConfig config = config_in(tmp);
             write_file(config.input_dir / "aaa.csv", kFourRows);
             // The largest uint32 thread count is accepted and capped rather than refused; success
             // shows as an empty message.
             return quiet_build(config, std::numeric_limits<std::uint32_t>::max()).status.message;
         },
         [](const TempDir&) { return std::string(); }},
        {"a build that makes no window",
         [](const TempDir& tmp) {
             // No file can reach this seq_length: aaa has 4 rows and bbb has 1. No ticker makes a
             // window, and the message reports the longest file, 4 rows.
             DatasetConfig config = config_in(tmp, std::numeric_limits<std::int64_t>::max());
             write_file(config.input_dir / "aaa.csv", kFourRows);
             write_file(config.input_dir / "bbb.csv", "Date,Close\n1700000000,1\n");
             return quiet_build(config).status.message;
         },
         [](const TempDir&) {
             return std::string("No windows: every ticker has fewer rows than seq_length + "
                                "future_horizon (longest: 4 rows)");
         }},
        {"a ticker listed twice in one shard",
         [](const TempDir& tmp) {
             const DatasetConfig config = config_in(tmp);
             write_file(config.input_dir / "aaa.csv", kFourRows);
             Result<ManifestContent> built = quiet_build(config);
             if (!built.is_ok()) {
                 return built.status.message;
             }
             ManifestContent shard = *built.value;
             // Appending a copy of the first stat lists AAA twice within one shard.
             shard.ticker_stats.push_back(shard.ticker_stats.front());
             // The target tmp/merged does not exist, yet the duplicate is the error reported, so
             // this check runs before the output directory is locked.
             return vantrel::merge_manifests({shard}, tmp / "merged").status.message;
         },
         [](const TempDir&) { return std::string("Ticker AAA is listed twice in shard 0"); }},
        {"an unknown time_mode in a manifest",
         [](const TempDir& tmp) {
             return manifest_read_message(tmp, [](json& doc) { doc["time_mode"] = "UTC"; });
         },
         [](const TempDir&) { return std::string("Invalid manifest: unknown time_mode 'UTC'"); }},
        {"an unknown scaler in a manifest",
         [](const TempDir& tmp) {
             return manifest_read_message(tmp, [](json& doc) { doc["scaler"] = "zscore"; });
         },
         [](const TempDir&) { return std::string("Invalid manifest: unknown scaler 'zscore'"); }},
        {"an unknown scaler_kind of a ticker",
         [](const TempDir& tmp) {
             return manifest_read_message(
                 tmp, [](json& doc) { doc["ticker_stats"][0]["scaler_kind"] = "zscore"; });
         },
         [](const TempDir&) {
             return std::string("Invalid manifest: unknown scaler_kind 'zscore'");
         }},
        {"a count written as 16.5",
         [](const TempDir& tmp) {
             // 16.5 and true are refused alike. The message quotes the allowed unsigned 64-bit
             // range and the value as written.
             return manifest_read_message(tmp, [](json& doc) { doc["seq_length"] = 16.5; });
         },
         [](const TempDir&) {
             return std::string("Invalid manifest: field 'seq_length' must be an integer in [0, "
                                "18446744073709551615], got 16.5");
         }},
        {"a count written as true",
         [](const TempDir& tmp) {
             return manifest_read_message(
                 tmp, [](json& doc) { doc["ticker_stats"][0]["input_rows"] = true; });
         },
         [](const TempDir&) {
             return std::string("Invalid manifest: field 'input_rows' must be an integer in [0, "
                                "18446744073709551615], got true");
         }},
        {"a statistic written as true",
         [](const TempDir& tmp) {
             return manifest_read_message(tmp, [](json& doc) {
                 // This type check comes from the JSON library, whose error text passes through
                 // after a JSON type error prefix.
                 doc["ticker_stats"][0]["feature_scalers"][0]["params"]["stats"]["mean"] = true;
             });
         },
         [](const TempDir&) {
             return std::string("JSON type error: [json.exception.type_error.302] type must be "
                                "number, but is boolean");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh temporary directory, so files left by one case cannot affect
        // another.
        TempDir tmp;
        EXPECT_EQ(c.run(tmp), c.expected(tmp));
    }
}

TEST(Messages, EachFailureSaysItsKind) {
    using vantrel::ErrorCode;
    struct KindCase {
        const char* what;
        std::function<vantrel::Status(const TempDir&)> fail;
        ErrorCode expected;
    };
    // Builds a valid one-ticker dataset and returns its manifest path; the cases below then damage
    // its inputs or outputs.
    const auto built = [](const TempDir& tmp) {
        const DatasetConfig config = config_in(tmp);
        write_file(config.input_dir / "aaa.csv", kFourRows);
        EXPECT_TRUE(quiet_build(config).is_ok());
        return config.output_dir / "manifest.json";
    };
    const std::vector<KindCase> cases = {
        {"a configuration out of range",
         [](const TempDir& tmp) { return quiet_build(config_in(tmp, 0)).status; },
         ErrorCode::InvalidArgument},
        {"no input directory",
         [](const TempDir& tmp) {
             DatasetConfig config = config_in(tmp);
             config.input_dir = tmp / "nowhere";
             return quiet_build(config).status;
         },
         ErrorCode::NotFound},
        {"a CSV file without rows",
         [](const TempDir& tmp) {
             const DatasetConfig config = config_in(tmp);
             write_file(config.input_dir / "aaa.csv", "Date,Close\n");
             return quiet_build(config).status;
         },
         ErrorCode::InputFormat},
        {"an output directory locked by another build",
         [](const TempDir& tmp) {
             const DatasetConfig config = config_in(tmp);
             write_file(config.input_dir / "aaa.csv", kFourRows);
             // The directory must exist before the lock file inside it can be created, and the
             // lock stays held while the build runs.
             fs::create_directories(config.output_dir);
             const vantrel::detail::FileLock other(config.output_dir / vantrel::kOutputLockName);
             return quiet_build(config).status;
         },
         ErrorCode::Busy},
        {"no manifest file",
         [](const TempDir& tmp) { return Manifest::read_from_file(tmp / "manifest.json").status; },
         ErrorCode::NotFound},
        {"a manifest that is no JSON",
         [](const TempDir& tmp) {
             write_file(tmp / "manifest.json", "{");
             return Manifest::read_from_file(tmp / "manifest.json").status;
         },
         ErrorCode::InconsistentDataset},
        {"a window file that is not the one the manifest describes",
         [&built](const TempDir& tmp) {
             const fs::path manifest = built(tmp);
             // The file keeps its expected name, but its content is not what the build wrote.
             write_file(manifest.parent_path() / "AAA_windows.parquet", "forged");
             // 1.0 passes the percentage check that 0.0 fails in the last case, so the forged file
             // is the only thing at fault.
             return vantrel::get_dataset(manifest, 1.0, 1).status;
         },
         ErrorCode::InconsistentDataset},
        {"a CSV file deleted since the build",
         [&built](const TempDir& tmp) {
             const fs::path manifest = built(tmp);
             fs::remove(tmp / "in" / "aaa.csv");
             return vantrel::get_dataset(manifest, 1.0, 1).status;
         },
         ErrorCode::NotFound},
        {"a CSV file that lost a configured column since the build",
         [&built](const TempDir& tmp) {
             const fs::path manifest = built(tmp);
             // Close is renamed Open, so the configured feature column is missing.
             write_file(tmp / "in" / "aaa.csv",
                        "Date,Open\n1700000000,1\n1700086400,2\n1700172800,3\n1700259200,4\n");
             return vantrel::get_dataset(manifest, 1.0, 1).status;
         },
         ErrorCode::InputFormat},
        {"a percentage out of range",
         [&built](const TempDir& tmp) { return vantrel::get_dataset(built(tmp), 0.0, 1).status; },
         ErrorCode::InvalidArgument},
    };
    for (const KindCase& c : cases) {
        SCOPED_TRACE(c.what);
        const TempDir tmp;
        const vantrel::Status status = c.fail(tmp);
        EXPECT_FALSE(status.ok());
        EXPECT_FALSE(status.message.empty());
        // Compared as ints, so a mismatch prints as numbers even without a printer for ErrorCode.
        EXPECT_EQ(static_cast<int>(status.code), static_cast<int>(c.expected)) << status.message;
    }
}

TEST(Messages, ThreadCountsAreCapped) {
    const std::uint64_t reported = std::thread::hardware_concurrency();
    // A reported count of 0 means unknown, and the expected cap then treats the hardware as 4
    // threads.
    const std::uint64_t hardware = reported == 0 ? 4 : reported;
    EXPECT_EQ(vantrel::usable_thread_count(1), 1u);
    // The cap is four times the hardware count; with 8 reported threads, the largest request gives
    // 32.
    EXPECT_EQ(vantrel::usable_thread_count(std::numeric_limits<std::uint64_t>::max()),
              4 * hardware);
    // A request below the cap is kept as it is.
    EXPECT_EQ(vantrel::usable_thread_count(100000), std::min<std::uint64_t>(100000, 4 * hardware));
    // The pool applies the same cap to its own size.
    const vantrel::ThreadPool pool(std::numeric_limits<std::uint32_t>::max());
    EXPECT_EQ(pool.size(), 4 * hardware);
}
