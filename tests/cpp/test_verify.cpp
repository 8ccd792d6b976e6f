/*
 * Checks that verifying a built dataset reports every inconsistency a load refuses, in the
 * loader's own words, and reports nothing for a sound dataset. The VerifyDataset fixture writes
 * generated CSVs and builds them into out/. It offers helpers to rewrite the manifest or a
 * ticker's window file, and to run a load that must fail. Each case rebuilds, forges one change to
 * a manifest, window file or input CSV, then compares get_dataset's refusal with verify_dataset's
 * problem list. The last test runs the load's stages by hand to show which stage refuses each
 * forgery, and checks that check_every reports the same message.
 */
#include "vantrel/verify.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "test_support.hpp"
#include "vantrel/config.hpp"
#include "vantrel/dataset.hpp"
#include "vantrel/driver.hpp"
#include "vantrel/manifest.hpp"
#include "vantrel/window_manifest.hpp"
#include "vantrel_internal/load_session.hpp"

#include <algorithm>
#include <optional>

namespace fs = std::filesystem;
using vantrel::ManifestContent;
using vantrel::WindowRow;
using vantrel_test::read_file;
using vantrel_test::TempDir;
using vantrel_test::write_file;

namespace {

using Problems = std::vector<std::string>;

// `rows` rows of Date,open,close.
std::string csv_text(int rows, double base) {
    // Timestamps step by 60 from a fixed epoch second, open holds r and close holds base + r.
    // %.17g prints a whole double with no fraction, so each row is 16 bytes plus the digits of r.
    // AAA's 20 rows come to 320 + 30 = 350 bytes, and with the 16-byte header 366, the size the
    // grown-CSV case expects.
    std::string text = "Date,open,close\n";
    for (int r = 0; r < rows; ++r) {
        char line[96];
        std::snprintf(line, sizeof line, "%d,%d,%.17g\n", 1700000000 + r * 60, r, base + r);
        text += line;
    }
    return text;
}

// Two tickers, AAA (20 rows) and BBB (15 rows), built into out/ with seq_length 3 and two target
// rows after each window: AAA has 16 windows, records [i, i + 2] with targets [i + 3, i + 5).
class VerifyDataset : public ::testing::Test {
public:
    TempDir dir;
    // in and out are initialised from dir, so dir must stay declared before them.
    fs::path in = dir / "in";
    fs::path out = dir / "out";

    // Every test starts from a fresh two-ticker build; cases that need CCC or a clean slate call
    // build() again.
    void SetUp() override { build(); }

    // With `short_ticker` also CCC, whose 3 rows hold no window.
    void build(bool short_ticker = false) {
        // Both trees are removed first, so a rebuild drops whatever an earlier case forged, a
        // deleted input directory included.
        fs::remove_all(in);
        fs::remove_all(out);
        fs::create_directories(in);
        write_file(in / "aaa.csv", csv_text(20, 100.0));
        write_file(in / "bbb.csv", csv_text(15, 50.0));
        if (short_ticker) {
            write_file(in / "ccc.csv", csv_text(3, 10.0));
        }
        // Features open and close, seq_length 3 and 2 target rows of close. A window fits while
        // start + 3 + 2 ≤ rows, so AAA's 20 rows give starts 0 to 15 (16 windows), BBB's 15 give
        // 11, and CCC's 3 give none.
        const auto config = vantrel::create_config(in, out, {"open", "close"}, 3, 2,
                                                   std::string("close"), vantrel::TimeMode::UTC_NS,
                                                   false, vantrel::ScalerKind::Standard);
        // A fatal assertion here only returns from build(); the calling test goes on with the
        // failure recorded.
        ASSERT_TRUE(config.is_ok()) << config.status.message;
        const auto built = vantrel::build_dataset(*config.value, 2, false);
        ASSERT_TRUE(built.is_ok()) << built.status.message;
    }

    fs::path manifest_path() const { return out / "manifest.json"; }
    fs::path windows_of(const std::string& ticker) const {
        return out / (ticker + "_windows.parquet");
    }

    // EXPECT rather than ASSERT, because gtest's fatal assertions need a void function. On failure
    // an empty ManifestContent comes back, so the caller still has something to edit.
    ManifestContent manifest() const {
        auto read = vantrel::Manifest::read_from_file(manifest_path());
        EXPECT_TRUE(read.is_ok()) << read.status.message;
        return read.is_ok() ? read.value->content : ManifestContent{};
    }

    // Overwrites manifest.json, so the next load or verify reads the forged manifest.
    void write_manifest(const ManifestContent& content) const {
        vantrel::Manifest m;
        m.content = content;
        std::string error;
        ASSERT_TRUE(m.write_to_file(manifest_path(), error)) << error;
    }

    // Round-trips the ticker's window parquet: reads every WindowRow, lets edit change them in
    // place, and writes them back to the same path.
    void edit_windows(const std::string& ticker,
                      const std::function<void(std::vector<WindowRow>&)>& edit) const {
        std::vector<WindowRow> rows;
        std::string error;
        ASSERT_TRUE(vantrel::read_windows_manifest_parquet(windows_of(ticker).string(), &rows,
                                                           &error))
            << error;
        edit(rows);
        ASSERT_TRUE(vantrel::write_windows_manifest_parquet(windows_of(ticker).string(), rows,
                                                            &error))
            << error;
    }

    // Runs a full load (1.0) and returns its refusal; a load that succeeds is itself a test
    // failure.
    std::string load_error() const {
        const auto loaded = vantrel::get_dataset(manifest_path(), 1.0, 2);
        EXPECT_FALSE(loaded.is_ok());
        return loaded.status.message;
    }
};

// Prefix and suffix shared by the per-ticker inconsistency messages that both the loader and
// verify produce.
const std::string aaa = "Dataset is inconsistent for ticker AAA: ";
const std::string rebuild = "; rebuild the dataset";

} // namespace

TEST_F(VerifyDataset, ASoundDatasetHasNoProblems) {
    // Both overloads, from the path and from already-read content with one thread, find nothing in
    // a fresh build.
    EXPECT_EQ(vantrel::verify_dataset(manifest_path()), Problems{});
    EXPECT_EQ(vantrel::verify_dataset(manifest(), 1), Problems{});
}

// Each forged dataset: verify names the one problem, in the words the loader fails with.
TEST_F(VerifyDataset, NamesWhatALoadWouldRefuseInItsWords) {
    struct Case {
        const char* name;
        std::function<void(VerifyDataset&)> forge;
        std::string problem;
    };
    const std::vector<Case> cases = {
        {"a record fewer",
         [](VerifyDataset& f) { f.edit_windows("AAA", [](auto& rows) { rows.pop_back(); }); },
         aaa + "window file has 15 records, manifest says 16" + rebuild},
        {"a shorter span",
         [](VerifyDataset& f) {
             // Record 4 spans [4, 6]; starting it a row later leaves [5, 6], two rows against
             // seq_length 3.
             f.edit_windows("AAA", [](auto& rows) { rows[4].start_row += 1; });
         },
         aaa + "record 4 spans rows [5, 6], manifest says seq_length 3" + rebuild},
        {"window file missing", [](VerifyDataset& f) { fs::remove(f.windows_of("AAA")); },
         "Window manifest not found for ticker: AAA at " + (out / "AAA_windows.parquet").string()},
        {"window file not a window file",
         [](VerifyDataset& f) { write_file(f.windows_of("BBB"), "not a window file"); },
         ""},
        {"ticker listed twice",
         [](VerifyDataset& f) {
             ManifestContent m = f.manifest();
             // Appending a copy of the first ticker's stats lists that ticker twice; the expected
             // wording is left unpinned and is only matched against verify.
             m.ticker_stats.push_back(m.ticker_stats.front());
             f.write_manifest(m);
         },
         ""},
        {"CSV file grown",
         [](VerifyDataset& f) {
             // Appends a 15-byte row, so AAA's CSV grows from 366 to 381 bytes and the size check
             // names both numbers.
             write_file(f.in / "aaa.csv", read_file(f.in / "aaa.csv") + "1700009999,1,1\n");
         },
         "CSV file for ticker AAA changed since the dataset was built (size 366 -> 381 bytes)" +
             rebuild},
        {"CSV file rewritten under its size and time",
         [](VerifyDataset& f) {
             const fs::path path = f.in / "bbb.csv";
             const auto written = fs::last_write_time(path);
             std::string text = read_file(path);
             // BBB's last line ends ",14,64\n"; swapping the characters two and four from the end
             // gives ",1446,\n". The size stays the same, and with the write time put back only
             // the recorded checksum can catch the change.
             std::swap(text[text.size() - 2], text[text.size() - 4]);
             write_file(path, text);
             fs::last_write_time(path, written);
         },
         "CSV file for ticker BBB changed since the dataset was built (content does not match "
         "the checksum recorded at build time)" +
             rebuild},
        {"CSV file gone", [](VerifyDataset& f) { fs::remove(f.in / "bbb.csv"); },
         "Cannot find input CSV for ticker: BBB"},
    };
    // Each case rebuilds first, so forgeries never stack. An empty problem means only that verify
    // must match whatever the load says.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        build();
        c.forge(*this);
        const std::string loader = load_error();
        // Every forgery must make the load fail with some message.
        ASSERT_FALSE(loader.empty());
        if (!c.problem.empty()) {
            EXPECT_EQ(loader, c.problem);
        }
        // Verify must report exactly one problem: the load's message, word for word.
        EXPECT_EQ(vantrel::verify_dataset(manifest_path()), Problems{loader});
    }
}

// The load and verify run the same checks: whatever a load refuses, verify reports in the same
// words, and a dataset verify finds sound loads. Each case forges one inconsistency into a fresh
// build with a ticker of no windows (CCC); `refusal` is the load's message when it is known.
TEST_F(VerifyDataset, ReportsEveryInconsistencyALoadRefuses) {
    using Edit = std::function<void(ManifestContent&)>;
    // Turns a manifest edit into a forge: read the current manifest, edit it, write it back.
    const auto edit_manifest = [](Edit edit) {
        return [edit](VerifyDataset& f) {
            ManifestContent m = f.manifest();
            edit(m);
            f.write_manifest(m);
        };
    };
    // The find is dereferenced without an end check, so it is only given tickers the manifest
    // lists (AAA or BBB here).
    const auto stats_of = [](ManifestContent& m, const std::string& ticker) -> auto& {
        return *std::find_if(m.ticker_stats.begin(), m.ticker_stats.end(),
                             [&](const auto& stats) { return stats.ticker == ticker; });
    };
    struct Case {
        const char* name;
        std::function<void(VerifyDataset&)> forge;
        // nullopt where the load may pass or fail; the loop then only demands that verify agrees
        // with whichever happens.
        std::optional<std::string> refusal;
    };
    const std::vector<Case> cases = {
        {"nothing forged", [](VerifyDataset&) {}, std::nullopt},
        {"a feature's scaler entry removed",
         edit_manifest([&](ManifestContent& m) {
             auto& scalers = stats_of(m, "AAA").feature_scalers;
             scalers.erase(scalers.begin());
         }),
         "Scaler parameters missing for feature 'open' in ticker AAA"},
        {"a feature column the CSV lacks, with scalers",
         edit_manifest([&](ManifestContent& m) {
             // volume is added with a copy of each ticker's first scaler, so only the CSV lacks
             // it.
             m.feature_columns.push_back("volume");
             for (auto& stats : m.ticker_stats) {
                 stats.feature_scalers.push_back({"volume", stats.feature_scalers[0].params});
             }
         }),
         std::nullopt},
        {"a feature column without scalers",
         edit_manifest([](ManifestContent& m) { m.feature_columns.push_back("volume"); }),
         std::nullopt},
        {"a target column the CSV lacks",
         edit_manifest([](ManifestContent& m) { m.target_column = "volume"; }),
         "Target column not found in CSV: volume (columns: Date, open, close)"},
        {"no ticker_stats under a window total",
         edit_manifest([](ManifestContent& m) { m.ticker_stats.clear(); }),
         "No windows after subsampling"},
        {"every windows_created 0 over the window files",
         edit_manifest([](ManifestContent& m) {
             for (auto& stats : m.ticker_stats) {
                 stats.windows_created = 0;
             }
         }),
         std::nullopt},
        {"every windows_created 0 over empty window files",
         [&](VerifyDataset& f) {
             ManifestContent m = f.manifest();
             for (auto& stats : m.ticker_stats) {
                 stats.windows_created = 0;
                 // With the counts zeroed, each window checksum dropped and every window file
                 // emptied, the files agree with the manifest. Only the absence of any window is
                 // left to refuse.
                 stats.window_checksum.reset();
                 f.edit_windows(stats.ticker, [](auto& rows) { rows.clear(); });
             }
             f.write_manifest(m);
         },
         "No windows after subsampling"},
        {"the CSV of a ticker without windows deleted",
         [](VerifyDataset& f) { fs::remove(f.in / "ccc.csv"); },
         "Cannot find input CSV for ticker: CCC"},
        {"input_rows forged smaller",
         edit_manifest([&](ManifestContent& m) { stats_of(m, "AAA").input_rows = 10; }),
         aaa + "record 6 has target rows [9, 11), manifest says input_rows 10" + rebuild},
        {"input_rows forged larger", edit_manifest([&](ManifestContent& m) {
             // A larger input_rows leaves every record's target rows inside the bound, so no
             // refusal is pinned.
             stats_of(m, "AAA").input_rows = 30;
         }),
         std::nullopt},
        {"a window total of zero",
         edit_manifest([](ManifestContent& m) { m.total_windows = 0; }),
         "Manifest reports zero windows"},
        {"a ticker name with a separator",
         edit_manifest([&](ManifestContent& m) { stats_of(m, "BBB").ticker = "B/B"; }),
         "Invalid ticker name in manifest: B/B"},
        {"the input directory gone", [](VerifyDataset& f) { fs::remove_all(f.in); },
         "Input directory does not exist: " + in.string()},
        {"a record's target range moved",
         [](VerifyDataset& f) {
             // Moves BBB record 2's target start a row later without moving its end, so [5, 7)
             // becomes [6, 7), one row instead of 2.
             f.edit_windows("BBB", [](auto& rows) { *rows[2].target_start += 1; });
         },
         std::nullopt},
        {"a window file cut short",
         [](VerifyDataset& f) {
             write_file(f.windows_of("AAA"), read_file(f.windows_of("AAA")).substr(0, 40));
         },
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // build(true) adds CCC, so every case also meets a ticker with no windows.
        build(true);
        c.forge(*this);
        const auto loaded = vantrel::get_dataset(manifest_path(), 1.0, 2, 7);
        const Problems problems = vantrel::verify_dataset(manifest_path());
        // A load that passes must leave verify silent, must not be a case pinned to fail, and must
        // also pass when drawing 0.2.
        if (loaded.is_ok()) {
            EXPECT_EQ(problems, Problems{});
            EXPECT_EQ(c.refusal, std::nullopt) << "the load was expected to fail";
            // Sound at every percentage: the draw never meets a check the full load passes.
            EXPECT_TRUE(vantrel::get_dataset(manifest_path(), 0.2, 2, 7).is_ok());
            continue;
        }
        if (c.refusal) {
            EXPECT_EQ(loaded.status.message, *c.refusal);
        }
        // Verify may list more problems than the load's first refusal, but that refusal must be
        // among them.
        EXPECT_NE(std::find(problems.begin(), problems.end(), loaded.status.message),
                  problems.end())
            << "verify does not report the load's refusal: " << loaded.status.message;
        // The ManifestContent overload reads the same files.
        const auto read = vantrel::Manifest::read_from_file(manifest_path());
        // The content overload, given the same manifest, must return the very same list as the
        // path overload.
        ASSERT_TRUE(read.is_ok());
        EXPECT_EQ(vantrel::verify_dataset(read.value->content, 1), problems);
    }
}

// Windows moved past the end of the file keep their count and spans: the load fails on the rows
// it cannot read, and verify sees it from the row count the manifest records.
TEST_F(VerifyDataset, WindowsPastTheRecordedRowsAreAProblem) {
    // Every record moves 10 rows later; counts and span lengths stay the same, so only the bound
    // on rows can catch them.
    edit_windows("AAA", [](std::vector<WindowRow>& rows) {
        for (WindowRow& w : rows) {
            w.start_row += 10;
            w.end_row += 10;
            *w.target_start += 10;
            *w.target_end += 10;
        }
    });
    // Which window the load trips on first depends on the draw order.
    EXPECT_FALSE(load_error().empty());
    // Record 6 now targets [19, 21), the first past AAA's 20 input rows, while record 5's [18, 20)
    // still fits. Verify names only that record.
    EXPECT_EQ(vantrel::verify_dataset(manifest_path()),
              Problems{aaa + "record 6 has target rows [19, 21), manifest says input_rows 20" +
                       rebuild});
    // Record 0 becomes [-1, 12], 14 rows. Now only record 0 is listed, not record 6, so verify
    // reports one bad record per ticker: the first it meets.
    edit_windows("AAA", [](std::vector<WindowRow>& rows) { rows[0].start_row = -1; });
    EXPECT_EQ(vantrel::verify_dataset(manifest_path()),
              Problems{aaa + "record 0 spans rows [-1, 12], manifest says seq_length 3" + rebuild});
}

// Unlike a load, which stops at the first, verify reports every problem, in manifest order and
// the same with any number of threads.
TEST_F(VerifyDataset, ReportsEveryProblemInManifestOrder) {
    // AAA's window file is gone and both CSVs get a trailing newline, each one byte longer: three
    // problems at once.
    fs::remove(windows_of("AAA"));
    write_file(in / "aaa.csv", read_file(in / "aaa.csv") + "\n");
    write_file(in / "bbb.csv", read_file(in / "bbb.csv") + "\n");
    const ManifestContent m = manifest();
    Problems expected;
    // Expected messages follow the manifest's ticker order, with AAA's missing window file before
    // its CSV size.
    for (const auto& stats : m.ticker_stats) {
        const std::string size = std::to_string(*stats.csv_size);
        const std::string grown = std::to_string(*stats.csv_size + 1);
        if (stats.ticker == "AAA") {
            expected.push_back("Window manifest not found for ticker: AAA at " +
                               windows_of("AAA").string());
        }
        expected.push_back("CSV file for ticker " + stats.ticker +
                           " changed since the dataset was built (size " + size + " -> " + grown +
                           " bytes)" + rebuild);
    }
    EXPECT_EQ(vantrel::verify_dataset(manifest_path(), 1), expected);
    // Four threads must give the same list in the same order as one.
    EXPECT_EQ(vantrel::verify_dataset(manifest_path(), 4), expected);
}

TEST_F(VerifyDataset, MissingManifestAndDirectories) {
    const auto read = vantrel::Manifest::read_from_file(dir / "nothing.json");
    ASSERT_FALSE(read.is_ok());
    // An unreadable manifest is the single problem, worded as Manifest::read_from_file words it.
    EXPECT_EQ(vantrel::verify_dataset(dir / "nothing.json"), Problems{read.status.message});

    ManifestContent m = manifest();
    m.input_dir = dir / "gone";
    // With the input directory gone, no per-ticker problem is reported.
    EXPECT_EQ(vantrel::verify_dataset(m), Problems{"Input directory does not exist: " +
                                                   (dir / "gone").string()});
    m.output_dir = dir / "gone";
    m.total_windows = 0;
    // The manifest's own statement comes first, then the output directory, then the input
    // directory, and again no per-ticker problems.
    EXPECT_EQ(vantrel::verify_dataset(m),
              (Problems{"Manifest reports zero windows",
                        "Output directory does not exist: " + (dir / "gone").string(),
                        "Input directory does not exist: " + (dir / "gone").string()}));
}

namespace {

// The stage of a load of `manifest_path` that refuses it ("" when every stage passes) and its
// refusal, the stages run one by one as a load runs them.
std::pair<std::string, vantrel::Status> refusing_stage(const fs::path& manifest_path) {
    namespace detail = vantrel::detail;
    vantrel::LoadOptions options;
    options.seed = 7;
    options.thread_count = 2;
    // The session reads the manifest; options.tickers keeps its default.
    auto session = detail::open_load_session(manifest_path, options.tickers);
    if (!session.is_ok()) {
        return {"open", session.status};
    }
    // The RunWatch is sized to the manifest's ticker count before selection runs.
    vantrel::RunWatch watch(options.control, session.value->manifest().ticker_stats.size());
    auto selection = detail::select_stage(*session.value, options, watch);
    if (!selection.is_ok()) {
        return {"select", selection.status};
    }
    // Before the read, no ticker's rows are held but those read to date windows (none here).
    for (const detail::TickerPlan& plan : selection.value->plans) {
        EXPECT_TRUE(plan.frame.timestamps.empty() && !plan.preloaded) << plan.ticker;
    }
    // Reads each selected ticker's CSV with two threads.
    if (auto read = detail::read_stage(*session.value, *selection.value, 2, watch); !read.ok()) {
        return {"read", read};
    }
    if (auto checked = detail::check_stage(*session.value, *selection.value); !checked.ok()) {
        return {"check", checked};
    }
    // Counted before scale_stage takes the selection by move, then compared with the index that
    // scaling returns.
    const std::size_t windows = selection.value->index.start_row.size();
    auto scaled = detail::scale_stage(*session.value, std::move(*selection.value), 2, watch,
                                      detail::StoredRowUse::ScaleOnce);
    if (!scaled.is_ok()) {
        return {"scale", scaled.status};
    }
    EXPECT_EQ(scaled.value->index.start_row.size(), windows);
    // An empty stage with a default Status means every stage passed.
    return {"", vantrel::Status{}};
}

} // namespace

// A load's stages in call order, each refusing what it is the first to meet: the manifest's own
// statements and the window files at select, a CSV file that cannot be read at read, the rest
// (scalers, columns, windows, then the dataset against its manifest) at check. Whatever a stage
// refuses, the check stage's collect-all policy (verify) reports in the same words.
TEST_F(VerifyDataset, EachStageRefusesWhatItMeetsFirst) {
    struct Case {
        const char* name;
        std::function<void(VerifyDataset&)> forge;
        std::string stage;
    };
    const auto edit_manifest = [](std::function<void(ManifestContent&)> edit) {
        return [edit](VerifyDataset& f) {
            ManifestContent m = f.manifest();
            edit(m);
            f.write_manifest(m);
        };
    };
    const std::vector<Case> cases = {
        {"nothing forged", [](VerifyDataset&) {}, ""},
        {"a window total of zero", edit_manifest([](ManifestContent& m) { m.total_windows = 0; }),
         "select"},
        {"window file missing", [](VerifyDataset& f) { fs::remove(f.windows_of("AAA")); },
         "select"},
        {"the input directory gone", [](VerifyDataset& f) { fs::remove_all(f.in); }, "select"},
        {"CSV file gone", [](VerifyDataset& f) { fs::remove(f.in / "bbb.csv"); }, "read"},
        {"a feature's scaler entry removed", edit_manifest([](ManifestContent& m) {
             auto& scalers = m.ticker_stats.front().feature_scalers;
             scalers.erase(scalers.begin());
         }),
         "check"},
        {"a target column the CSV lacks",
         edit_manifest([](ManifestContent& m) { m.target_column = "volume"; }), "check"},
        {"a record fewer",
         [](VerifyDataset& f) { f.edit_windows("AAA", [](auto& rows) { rows.pop_back(); }); },
         "check"},
        {"ticker listed twice", edit_manifest([](ManifestContent& m) {
             m.ticker_stats.push_back(m.ticker_stats.front());
         }),
         "check"},
        {"CSV file grown",
         [](VerifyDataset& f) {
             write_file(f.in / "aaa.csv", read_file(f.in / "aaa.csv") + "1700009999,1,1\n");
         },
         "check"},
        {"the CSV of a ticker without windows deleted",
         [](VerifyDataset& f) { fs::remove(f.in / "ccc.csv"); }, "check"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        build(true);
        c.forge(*this);
        // Runs the stages by hand; stage names the first one that refused, with its Status.
        const auto [stage, refusal] = refusing_stage(manifest_path());
        EXPECT_EQ(stage, c.stage) << refusal.message;
        // A fresh session with no ticker filter feeds check_every, which collects every problem
        // instead of stopping at the first.
        const auto session = vantrel::detail::open_load_session(manifest_path(), std::nullopt);
        ASSERT_TRUE(session.is_ok()) << session.status.message;
        const Problems problems = vantrel::detail::check_every(*session.value, {});
        if (stage.empty()) {
            // A dataset every stage passes must give check_every nothing to report.
            EXPECT_EQ(problems, Problems{});
            continue;
        }
        // The public load refuses with the same words as its stages.
        EXPECT_EQ(load_error(), refusal.message);
        EXPECT_NE(std::find(problems.begin(), problems.end(), refusal.message), problems.end())
            << "collect-all does not report the refusal: " << refusal.message;
    }
}
