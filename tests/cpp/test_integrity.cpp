// A built dataset must never load when its pieces do not belong together (window files of another
// build, a changed CSV file, a manifest listing a ticker twice), hostile files must not hang or
// exhaust a reader, and what a build writes must read back.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "test_support.hpp"
#include "vantrel/csv_io.hpp"
#include "vantrel/dataset.hpp"
#include "vantrel/driver.hpp"
#include "vantrel/manifest.hpp"
#include "vantrel/scaler_json.hpp"
#include "vantrel/scaler_store.hpp"
#include "vantrel/scaling.hpp"
#include "vantrel/verify.hpp"
#include "vantrel/window_manifest.hpp"
#include "vantrel_internal/file_io.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using vantrel::Dataset;
using vantrel::DatasetConfig;
using vantrel::Manifest;
using vantrel::ManifestContent;
using vantrel::Result;
using vantrel::WindowRow;
using vantrel_test::read_file;
using vantrel_test::TempDir;
using vantrel_test::write_file;

constexpr double kInf = std::numeric_limits<double>::infinity();

// `rows` rows of Date,open,close with close taken from `close_of`.
std::string csv_text(int rows, const std::function<double(int)>& close_of) {
    std::string text = "Date,open,close\n";
    for (int r = 0; r < rows; ++r) {
        char line[128];
        std::snprintf(line, sizeof line, "%d,%d,%.17g\n", 1700000000 + r * 60, r, close_of(r));
        text += line;
    }
    return text;
}

// Any *.tmp file left in `dir`.
std::vector<std::string> temp_files_in(const fs::path& dir) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() == ".tmp") {
            found.push_back(entry.path().filename().string());
        }
    }
    return found;
}

std::vector<WindowRow> read_rows(const fs::path& path) {
    std::vector<WindowRow> rows;
    std::string error;
    EXPECT_TRUE(vantrel::read_windows_manifest_parquet(path.string(), &rows, &error)) << error;
    return rows;
}

void write_rows(const fs::path& path, const std::vector<WindowRow>& rows) {
    std::string error;
    ASSERT_TRUE(vantrel::write_windows_manifest_parquet(path.string(), rows, &error)) << error;
}

// Two tickers built into out/ with seq_length 3, future_horizon 2 and a target column.
class BuiltDataset : public ::testing::Test {
public:
    TempDir dir;
    fs::path in = dir / "in";
    fs::path out = dir / "out";

    void SetUp() override {
        fs::create_directories(in);
        write_file(in / "aaa.csv", csv_text(20, [](int r) { return 100.0 + r; }));
        write_file(in / "bbb.csv", csv_text(15, [](int r) { return 50.0 - r; }));
        build(out, 3);
    }

    DatasetConfig config(const fs::path& output, std::uint64_t seq_length) const {
        Result<DatasetConfig> made = vantrel::create_config(
            in, output, {"open", "close"}, seq_length, 2, std::string("close"),
            vantrel::TimeMode::UTC_NS, false, vantrel::ScalerKind::Standard);
        EXPECT_TRUE(made.is_ok()) << made.status.message;
        return made.is_ok() ? *made.value : DatasetConfig{};
    }

    void build(const fs::path& output, std::uint64_t seq_length) const {
        const Result<ManifestContent> built =
            vantrel::build_dataset(config(output, seq_length), 2, false);
        ASSERT_TRUE(built.is_ok()) << built.status.message;
    }

    Result<Dataset> load() const { return vantrel::get_dataset(out / "manifest.json", 1.0, 2); }

    std::string load_error() const {
        const Result<Dataset> result = load();
        EXPECT_FALSE(result.is_ok());
        return result.status.message;
    }

    ManifestContent manifest() const {
        Result<Manifest> read = Manifest::read_from_file(out / "manifest.json");
        EXPECT_TRUE(read.is_ok()) << read.status.message;
        return read.is_ok() ? read.value->content : ManifestContent{};
    }

    void write_manifest(const ManifestContent& content) const {
        Manifest m;
        m.content = content;
        std::string error;
        ASSERT_TRUE(m.write_to_file(out / "manifest.json", error)) << error;
    }

    // The manifest entry of `ticker` (the catalog's order is the directory's).
    static vantrel::TickerStats& entry(ManifestContent& m, const std::string& ticker) {
        for (auto& stats : m.ticker_stats) {
            if (stats.ticker == ticker) {
                return stats;
            }
        }
        throw std::runtime_error("no ticker " + ticker);
    }

    fs::path windows_of(const std::string& ticker) const {
        return out / (ticker + "_windows.parquet");
    }
};

TEST_F(BuiltDataset, ForgedWindowFilesAndManifestsAreRefused) {
    struct Case {
        const char* name;
        std::function<void(BuiltDataset&)> forge;
        std::string message;
    };
    const auto edit_rows = [](std::function<void(std::vector<WindowRow>&)> edit) {
        return [edit](BuiltDataset& f) {
            std::vector<WindowRow> rows = read_rows(f.windows_of("AAA"));
            edit(rows);
            write_rows(f.windows_of("AAA"), rows);
        };
    };
    const std::string aaa = "Dataset is inconsistent for ticker AAA: ";
    const std::string rebuild = "; rebuild the dataset";
    // AAA: 20 rows, windows of 3 with 2 target rows after each: 16 windows.
    const std::vector<Case> cases = {
        {"a record fewer", edit_rows([](auto& rows) { rows.pop_back(); }),
         aaa + "window file has 15 records, manifest says 16" + rebuild},
        {"a record more", edit_rows([](auto& rows) { rows.push_back(rows.front()); }),
         aaa + "window file has 17 records, manifest says 16" + rebuild},
        {"a shorter span", edit_rows([](auto& rows) { rows[4].start_row += 1; }),
         aaa + "record 4 spans rows [5, 6], manifest says seq_length 3" + rebuild},
        {"start after end",
         edit_rows([](auto& rows) { std::swap(rows[2].start_row, rows[2].end_row); }),
         aaa + "record 2 spans rows [4, 2], manifest says seq_length 3" + rebuild},
        {"a longer target", edit_rows([](auto& rows) { *rows[7].target_end += 1; }),
         aaa + "record 7 has target rows [10, 13), manifest says future_horizon 2" + rebuild},
        {"half a target", edit_rows([](auto& rows) { rows[0].target_end.reset(); }),
         aaa + "record 0 has only one end of its target range" + rebuild},
        // Loaded before as windows whose Y was all zeros.
        {"records without targets",
         edit_rows([](auto& rows) {
             for (WindowRow& w : rows) {
                 w.target_start.reset();
                 w.target_end.reset();
             }
         }),
         aaa + "record 0 has no target rows, manifest names target column close" + rebuild},
        {"two records swapped", edit_rows([](auto& rows) { std::swap(rows[3], rows[5]); }),
         aaa + "record 3 starts at row 5, the window walk puts it at row 3 with after_window "
               "targets" +
             rebuild},
        {"window file that is not the one built",
         [](BuiltDataset& f) {
             ManifestContent m = f.manifest();
             *entry(m, "AAA").window_checksum ^= 1;
             f.write_manifest(m);
         },
         aaa + "window file does not match the checksum the manifest recorded for it" + rebuild},
        {"ticker listed twice",
         [](BuiltDataset& f) {
             ManifestContent m = f.manifest();
             m.ticker_stats.push_back(entry(m, "BBB"));
             f.write_manifest(m);
         },
         "Dataset is inconsistent for ticker BBB: listed more than once in the manifest" +
             rebuild},
        // Window files of a later build with another seq_length over an earlier manifest: the
        // mixed dataset a stopped or concurrent build leaves behind.
        {"window file of another build",
         [](BuiltDataset& f) {
             f.build(f.dir / "other", 5);
             fs::copy_file(f.dir / "other" / "AAA_windows.parquet", f.windows_of("AAA"),
                           fs::copy_options::overwrite_existing);
         },
         aaa + "window file has 14 records, manifest says 16" + rebuild},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out);
        build(out, 3);
        ASSERT_TRUE(load().is_ok());
        c.forge(*this);
        EXPECT_EQ(load_error(), c.message);
    }
}

// The load's own checks of the same data run first and keep their messages.
TEST_F(BuiltDataset, EarlierChecksKeepTheirMessages) {
    std::vector<WindowRow> rows = read_rows(windows_of("BBB"));
    rows[0].start_row = -1; // also a span of 4 rows
    write_rows(windows_of("BBB"), rows);
    EXPECT_EQ(load_error(), "Not enough rows in CSV for window [-1, 2]");

    fs::remove_all(out);
    build(out, 3);
    // A shortened CSV changed size as well, but reads as too short first (for the input rows or
    // the target rows, whichever window of the drawn order comes first).
    write_file(in / "bbb.csv", csv_text(10, [](int r) { return 50.0 - r; }));
    const std::string message = load_error();
    EXPECT_TRUE(message.starts_with("Not enough rows in CSV for window [") ||
                message == "Target rows out of bounds for ticker BBB")
        << message;
}

TEST_F(BuiltDataset, ManifestRecordsTheCsvFilesItWasBuiltFrom) {
    const ManifestContent m = manifest();
    ASSERT_EQ(m.ticker_stats.size(), 2u);
    for (const auto& stats : m.ticker_stats) {
        struct stat info {};
        ASSERT_EQ(::stat((in / (stats.ticker == "AAA" ? "aaa.csv" : "bbb.csv")).c_str(), &info), 0);
        EXPECT_EQ(stats.csv_size, static_cast<std::uint64_t>(info.st_size)) << stats.ticker;
        EXPECT_EQ(stats.csv_mtime_ns, vantrel::detail::modification_time_ns(info)) << stats.ticker;
    }
    const json doc = json::parse(read_file(out / "manifest.json"));
    EXPECT_TRUE(doc.at("ticker_stats")[0].at("csv_size").is_number_unsigned());
    EXPECT_TRUE(doc.at("ticker_stats")[0].at("csv_mtime_ns").is_number_integer());
}

TEST_F(BuiltDataset, ChangedCsvFilesAreRefused) {
    const auto set_mtime = [](const fs::path& path, std::int64_t ns) {
        const timespec times[2] = {
            {0, UTIME_OMIT},
            {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    const std::string prefix = "CSV file for ticker AAA changed since the dataset was built (";
    const std::uint64_t size = fs::file_size(in / "aaa.csv");
    ManifestContent m = manifest();
    const std::int64_t built = *entry(m, "AAA").csv_mtime_ns;

    // One more row: the windows and scalers no longer describe the file.
    const std::string original = read_file(in / "aaa.csv");
    write_file(in / "aaa.csv", original + "1700009999,1,1\n");
    EXPECT_EQ(load_error(), prefix + "size " + std::to_string(size) + " -> " +
                                std::to_string(size + 15) + " bytes); rebuild the dataset");

    // Touched only, as a copy that did not keep times: the checksum says it is the same file.
    write_file(in / "aaa.csv", original);
    set_mtime(in / "aaa.csv", built + 1000);
    EXPECT_TRUE(load().is_ok()) << load().status.message;

    // Same size and time, other bytes: the checksum tells.
    std::string swapped = original;
    std::swap(swapped[swapped.size() - 2], swapped[swapped.size() - 4]);
    ASSERT_NE(swapped, original);
    write_file(in / "aaa.csv", swapped);
    set_mtime(in / "aaa.csv", built);
    EXPECT_EQ(load_error(),
              prefix + "content does not match the checksum recorded at build time); rebuild the "
                       "dataset");
    write_file(in / "aaa.csv", original);

    // A ticker without kept windows is checked too: BBB keeps none once its file is empty of
    // windows, and its CSV changed.
    set_mtime(in / "aaa.csv", built);
    ASSERT_TRUE(load().is_ok());
    write_rows(windows_of("BBB"), {});
    entry(m, "BBB").windows_created = 0;
    entry(m, "BBB").window_checksum.reset();
    write_manifest(m);
    ASSERT_TRUE(load().is_ok());
    write_file(in / "bbb.csv", read_file(in / "bbb.csv") + "\n");
    EXPECT_TRUE(load_error().starts_with(
        "CSV file for ticker BBB changed since the dataset was built (size "));

    // A manifest from a build that did not record its files loads whatever the files are now.
    for (auto& stats : m.ticker_stats) {
        stats.csv_size.reset();
        stats.csv_mtime_ns.reset();
    }
    write_manifest(m);
    EXPECT_EQ(json::parse(read_file(out / "manifest.json")).at("ticker_stats")[0].count("csv_size"),
              0u);
    EXPECT_TRUE(load().is_ok()) << load().status.message;
}

// A temporary file a killed writer left behind is never taken for a window file.
// A rebuild stopped at any point of its commit: before its journal the old dataset is intact;
// from the journal on, the next load finishes the commit and finds the new dataset. Either way
// the directory loads, and loads the dataset of one build.
TEST_F(BuiltDataset, StoppedCommitsLeaveTheOldDatasetOrFinishIntoTheNew) {
    const auto tensors = [](const Result<Dataset>& loaded) {
        EXPECT_TRUE(loaded.is_ok()) << loaded.status.message;
        return loaded.is_ok() ? std::make_pair(loaded.value->X.data, loaded.value->Y.data)
                              : std::make_pair(vantrel::TensorData{}, vantrel::TensorData{});
    };
    const auto old_tensors = tensors(vantrel::get_dataset(out / "manifest.json", 1.0, 1, 7));
    build(dir / "new", 5);
    const auto new_tensors = tensors(vantrel::get_dataset(dir / "new" / "manifest.json", 1.0, 1, 7));
    ManifestContent next = Manifest::read_from_file(dir / "new" / "manifest.json").value->content;
    next.output_dir = out;
    ASSERT_NE(old_tensors.first.size(), new_tensors.first.size());

    // Stop points: no journal yet (nullopt), then after 0, 1, 2 (all) and 3 (all, journal kept)
    // of the three moves: AAA's and BBB's window files, then manifest.json.
    const std::optional<std::size_t> stops[] = {std::nullopt, 0, 1, 2, 3};
    for (const std::optional<std::size_t>& stop : stops) {
        SCOPED_TRACE(stop ? std::to_string(*stop) : "before the journal");
        fs::remove_all(out);
        build(out, 3);
        // The rebuild's commit runs in a child that ends where a kill would stop it, so its
        // staged files are those of a process that is gone.
        const pid_t child = ::fork();
        if (child == 0) {
            vantrel::detail::StagedWrites staged;
            bool ok = true;
            for (const char* name : {"AAA_windows.parquet", "BBB_windows.parquet"}) {
                const std::string bytes = vantrel_test::read_file(dir / "new" / name);
                vantrel::detail::ReplaceOptions options;
                options.staged = &staged;
                ok = ok && !vantrel::detail::replace_file_contents(out / name, bytes.data(),
                                                                   bytes.size(), options);
            }
            Manifest manifest;
            manifest.content = next;
            std::string error;
            ok = ok && manifest.write_to_file(out / "manifest.json", error, &staged);
            // Before the journal: the moves never start and the staged files stay.
            ok = ok && !(stop ? staged.commit(&out, *stop) : staged.commit(nullptr, 0));
            ::_exit(ok ? 0 : 1);
        }
        ASSERT_GT(child, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(fs::exists(out / vantrel::detail::kCommitJournalName), stop.has_value());
        // verify finishes the commit as a load does (for half of the stops; the load finishes
        // the others), and then finds the dataset sound.
        if (stop && *stop % 2 == 1) {
            EXPECT_TRUE(vantrel::verify_dataset(out / "manifest.json", 1).empty());
            EXPECT_FALSE(fs::exists(out / vantrel::detail::kCommitJournalName));
        }
        const auto loaded = tensors(vantrel::get_dataset(out / "manifest.json", 1.0, 1, 7));
        EXPECT_TRUE(loaded == (stop ? new_tensors : old_tensors));
        EXPECT_FALSE(fs::exists(out / vantrel::detail::kCommitJournalName));
        // A later build cleans up and builds as usual.
        build(out, 3);
        EXPECT_TRUE(temp_files_in(out).empty());
        EXPECT_TRUE(tensors(vantrel::get_dataset(out / "manifest.json", 1.0, 1, 7)) == old_tensors);
        EXPECT_TRUE(vantrel::verify_dataset(out / "manifest.json", 1).empty());
    }
}

// A build that fails or is stopped commits nothing: the old dataset stays byte for byte.
TEST_F(BuiltDataset, FailedRebuildLeavesTheOldDatasetAsItWas) {
    const std::string manifest_before = vantrel_test::read_file(out / "manifest.json");
    const std::string windows_before = vantrel_test::read_file(windows_of("AAA"));
    write_file(in / "zzz.csv", "Date,open,close\n2021-02-30,1,2\n");
    const Result<ManifestContent> failed = vantrel::build_dataset(config(out, 5), 2, false);
    ASSERT_FALSE(failed.is_ok());
    vantrel::RunControl stop;
    stop.watch = [](const vantrel::Progress&) { return false; };
    fs::remove(in / "zzz.csv");
    const Result<ManifestContent> stopped =
        vantrel::build_dataset(config(out, 5), 1, false, stop);
    ASSERT_FALSE(stopped.is_ok());
    EXPECT_EQ(stopped.status.message, "Build interrupted");
    // A stop asked for at the last check, when every file is written and staged, manifest.json
    // too, and only the moves are left.
    vantrel::RunControl late;
    bool asked_late = false;
    late.watch = [&](const vantrel::Progress&) {
        for (const fs::directory_entry& entry : fs::directory_iterator(out)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("manifest.json.") && name.ends_with(".tmp")) {
                asked_late = true;
            }
        }
        return !asked_late;
    };
    const Result<ManifestContent> late_stop =
        vantrel::build_dataset(config(out, 5), 1, false, late);
    ASSERT_FALSE(late_stop.is_ok());
    EXPECT_TRUE(asked_late);
    EXPECT_EQ(late_stop.status.message, "Build interrupted");
    EXPECT_EQ(vantrel_test::read_file(out / "manifest.json"), manifest_before);
    EXPECT_EQ(vantrel_test::read_file(windows_of("AAA")), windows_before);
    EXPECT_TRUE(temp_files_in(out).empty());
    EXPECT_TRUE(load().is_ok());
}

// Temporary files of a process that is gone are what a killed build leaves: a load and verify
// pass over them alike, and the next build removes them; those of a running process are left
// alone.
TEST_F(BuiltDataset, TemporaryFilesOfAKilledBuildAreIgnoredAndRemoved) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    ::waitpid(child, nullptr, 0);
    const std::string dead = "AAA_windows.parquet." + std::to_string(child) + ".3.tmp";
    const std::string alive = "BBB_windows.parquet." + std::to_string(::getpid()) + ".99.tmp";
    write_file(out / dead, "partial");
    write_file(out / alive, "being written");
    EXPECT_TRUE(load().is_ok());
    EXPECT_EQ(vantrel::verify_dataset(out / "manifest.json", 1), std::vector<std::string>{});
    build(out, 3);
    EXPECT_FALSE(fs::exists(out / dead));
    EXPECT_TRUE(fs::exists(out / alive));
}

// A shard joins the dataset its directory holds: one of another configuration is refused
// before anything is written.
TEST_F(BuiltDataset, ShardOfAnotherConfigurationIsRefused) {
    const std::string windows_before = vantrel_test::read_file(windows_of("AAA"));
    vantrel::BuildShard shard;
    shard.tickers = std::vector<std::string>{"AAA"};
    shard.write_manifest = false;
    const Result<ManifestContent> other = vantrel::build_dataset(config(out, 5), 1, false, {},
                                                                 shard);
    ASSERT_FALSE(other.is_ok());
    EXPECT_EQ(other.status.message,
              "Output directory holds a dataset of another configuration (seq_length differs): " +
                  (out / "manifest.json").string() +
                  "; build into another directory or rebuild every ticker");
    EXPECT_EQ(vantrel_test::read_file(windows_of("AAA")), windows_before);
    const Result<ManifestContent> same = vantrel::build_dataset(config(out, 3), 1, false, {},
                                                                shard);
    EXPECT_TRUE(same.is_ok()) << same.status.message;
}

TEST_F(BuiltDataset, LeftoverTemporaryFilesAreNeverRead) {
    write_file(out / "AAA_windows.parquet.12345.0.tmp", "garbage");
    write_file(out / "manifest.json.12345.1.tmp", "{");
    EXPECT_TRUE(load().is_ok());
}

// Runs `body` on another thread and fails instead of hanging when it does not finish in time;
// `unblock` then frees the thread.
template <class Body>
void within_seconds(int seconds, Body body, const std::function<void()>& unblock) {
    auto done = std::async(std::launch::async, body);
    if (done.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
        ADD_FAILURE() << "still blocked after " << seconds << " s";
        unblock();
    }
    done.get();
}

// Opens the FIFO for writing and closes it again, so that a reader blocked in open gets EOF.
void release_fifo(const fs::path& fifo) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) {
        ::close(fd);
    }
}

TEST_F(BuiltDataset, FifosAreRefusedWithoutBlocking) {
    const fs::path windows = windows_of("AAA");
    fs::remove(windows);
    ASSERT_EQ(::mkfifo(windows.c_str(), 0600), 0);
    within_seconds(
        10,
        [&] {
            EXPECT_EQ(load_error(), "Failed to read window manifest: " + windows.string() +
                                        ": Window manifest is not a regular file: " +
                                        windows.string());
            std::string error;
            EXPECT_FALSE(vantrel::append_windows_manifest_parquet(windows.string(), WindowRow{},
                                                                  &error));
            EXPECT_EQ(error, "Window manifest is not a regular file: " + windows.string());
        },
        [&] { release_fifo(windows); });

    const fs::path csv = dir / "fifo.csv";
    ASSERT_EQ(::mkfifo(csv.c_str(), 0600), 0);
    within_seconds(
        10,
        [&] {
            vantrel::CsvFrame frame;
            std::string error;
            EXPECT_FALSE(vantrel::CsvIO::read_time_series_csv(csv, &frame, error));
            EXPECT_EQ(error, "CSV is not a regular file: " + csv.string());
        },
        [&] { release_fifo(csv); });

    const fs::path manifest_file = dir / "manifest.json";
    ASSERT_EQ(::mkfifo(manifest_file.c_str(), 0600), 0);
    within_seconds(
        10,
        [&] {
            const Result<Manifest> read = Manifest::read_from_file(manifest_file);
            EXPECT_EQ(read.status.message,
                      "Manifest is not a regular file: " + manifest_file.string());
        },
        [&] { release_fifo(manifest_file); });
}

// Peak resident memory of the process so far, in bytes.
std::uint64_t peak_rss() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

// A header then a sparse tail: the file is `size` bytes long but holds almost nothing.
void write_sparse_window_file(const fs::path& path, const char magic[8], std::uint64_t count,
                              const std::vector<WindowRow>& rows, off_t size) {
    write_rows(path, rows);
    const int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    char header[24] = {};
    ASSERT_EQ(::pread(fd, header, sizeof header, 0), 24);
    std::memcpy(header, magic, 8);
    for (int i = 0; i < 8; ++i) {
        header[16 + i] = static_cast<char>((count >> (8 * i)) & 0xff);
    }
    ASSERT_EQ(::pwrite(fd, header, sizeof header, 0), 24);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}

TEST(WindowFileBounds, ReadsFollowTheHeaderNotTheFileSize) {
    TempDir tmp;
    const fs::path path = tmp / "BIG_windows.parquet";
    constexpr off_t kGiB = off_t{1} << 30;
    const std::vector<WindowRow> two = {WindowRow{"", 0, 2, 3, 5}, WindowRow{"", 1, 3, 4, 6}};
    const std::uint64_t before = peak_rss();

    struct Case {
        const char* name;
        const char* magic;
        std::uint64_t count;
        off_t size;
        const char* message; // empty: the read succeeds
    };
    const Case cases[] = {
        // A gibibyte of holes after the records.
        {"bad magic", "NOTMAGIC", 2, kGiB, "Invalid manifest header while reading: "},
        {"two counted records", "QUARWMPQ", 2, kGiB, ""},
        {"count beyond every size", "QUARWMPQ", ~std::uint64_t{0}, 24 + 64,
         "Truncated manifest while reading rows: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_sparse_window_file(path, c.magic, c.count, two, c.size);
        std::vector<WindowRow> rows;
        std::string error;
        const bool ok = vantrel::read_windows_manifest_parquet(path.string(), &rows, &error);
        EXPECT_EQ(ok, *c.message == '\0');
        EXPECT_EQ(error, ok ? "" : c.message + path.string());
        // The records the file holds are read, whatever the count claimed.
        if (c.magic[0] == 'Q') {
            EXPECT_EQ(rows.size(), 2u);
        }
    }
    // None of the reads held the gibibyte in memory (a generous bound for allocator noise).
    EXPECT_LT(peak_rss() - before, std::uint64_t{256} << 20);
}

TEST(WindowFileBounds, AppendRefusesToWrapTheRowCount) {
    TempDir tmp;
    const fs::path path = tmp / "FULL_windows.parquet";
    const WindowRow row{"", 0, 2, 3, 5};
    write_sparse_window_file(path, "QUARWMPQ", ~std::uint64_t{0}, {row}, 24 + 32);
    const std::string before = read_file(path);
    std::string error;
    EXPECT_FALSE(vantrel::append_windows_manifest_parquet(path.string(), row, &error));
    EXPECT_EQ(error, "Window manifest row count would overflow when appending: " + path.string());
    EXPECT_EQ(read_file(path), before);

    // One below the limit still takes exactly one more record.
    write_sparse_window_file(path, "QUARWMPQ", ~std::uint64_t{0} - 1, {row}, 24 + 32);
    EXPECT_TRUE(vantrel::append_windows_manifest_parquet(path.string(), row, &error)) << error;
    EXPECT_FALSE(vantrel::append_windows_manifest_parquet(path.string(), row, &error));
}

// Columns whose plain in-order sums leave the range of doubles.
TEST(OverflowSafeStatistics, HugeFiniteColumnsGetFiniteStatistics) {
    struct Case {
        const char* name;
        std::vector<double> values;
        double mean;
        double std;
        double median;
        double iqr;
    };
    const double big = 1e308;
    const double top = std::numeric_limits<double>::max();
    const std::vector<Case> cases = {
        {"fifty times 1e308", std::vector<double>(50, big), big, 1.0, big, 1.0},
        {"both signs", {top, -top, top, -top}, 0.0, top, 0.0, kInf},
        // Five values put the first quartile exactly on a sorted position next to a gap wider
        // than the largest double.
        {"quartile on the gap", {-top, -top, top, top, top}, top / 5, 0.0, top, kInf},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const vantrel::ColumnStats s = vantrel::compute_column_stats(c.values);
        EXPECT_EQ(s.mean, c.mean);
        if (c.std != 0.0) {
            EXPECT_EQ(s.std, c.std);
        } else {
            EXPECT_TRUE(std::isfinite(s.std)) << s.std;
        }
        EXPECT_EQ(s.median, c.median);
        EXPECT_EQ(s.iqr, c.iqr);
    }
}

// A build must never write a manifest its own loader rejects.
TEST(OverflowSafeStatistics, BuildOfHugeValuesLoadsBack) {
    TempDir tmp;
    fs::create_directories(tmp / "in");
    const double top = std::numeric_limits<double>::max();
    write_file(tmp / "in" / "big.csv", csv_text(50, [](int) { return 1e308; }));
    write_file(tmp / "in" / "wide.csv", csv_text(50, [top](int r) { return r % 2 ? top : -top; }));
    for (const auto kind : {vantrel::ScalerKind::Standard, vantrel::ScalerKind::Robust,
                            vantrel::ScalerKind::MinMax}) {
        SCOPED_TRACE(vantrel::scaler_kind_to_string(kind));
        const fs::path out = tmp / ("out_" + vantrel::scaler_kind_to_string(kind));
        Result<DatasetConfig> config =
            vantrel::create_config(tmp / "in", out, {"close"}, 5, 1, std::string("close"),
                                   vantrel::TimeMode::UTC_NS, false, kind);
        ASSERT_TRUE(config.is_ok()) << config.status.message;
        const Result<ManifestContent> built = vantrel::build_dataset(*config.value, 2, false);
        ASSERT_TRUE(built.is_ok()) << built.status.message;
        const Result<Dataset> loaded = vantrel::get_dataset(out / "manifest.json", 1.0, 2);
        ASSERT_TRUE(loaded.is_ok()) << loaded.status.message;
        EXPECT_EQ(loaded.value->n_windows(), 2 * 45);

        const Result<vantrel::FittedScaler> big =
            vantrel::get_feature_scaler(out / "manifest.json", "BIG", "close");
        ASSERT_TRUE(big.is_ok()) << big.status.message;
        EXPECT_EQ(big.value->params().stats.mean, 1e308);
        const Result<vantrel::FittedScaler> wide =
            vantrel::get_feature_scaler(out / "manifest.json", "WIDE", "close");
        ASSERT_TRUE(wide.is_ok()) << wide.status.message;
        EXPECT_EQ(wide.value->params().stats.std, top);
        EXPECT_EQ(wide.value->params().stats.iqr, kInf);
    }
}

bool same_double(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b));
}

// Non-finite parameters are written as "NaN", "Infinity" and "-Infinity" and read back equal.
TEST(NonFiniteParameters, RoundTripThroughTheJsonDocuments) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    vantrel::ScalerParams params;
    params.kind = vantrel::ScalerKind::Robust;
    params.stats = {nan, kInf, -kInf, kInf, -kInf, kInf, 7};
    params.clip_lo = -kInf;
    params.clip_hi = nan;

    const json written = vantrel::scaler_params_to_json(params);
    EXPECT_EQ(written.at("stats").at("mean"), "NaN");
    EXPECT_EQ(written.at("stats").at("std"), "Infinity");
    EXPECT_EQ(written.at("stats").at("median"), "-Infinity");
    EXPECT_EQ(written.at("clip").at("lo"), "-Infinity");
    const vantrel::ScalerParams back =
        vantrel::scaler_params_from_json(json::parse(written.dump()));
    const auto fields = [](const vantrel::ScalerParams& p) {
        return std::vector<double>{p.stats.mean, p.stats.std, p.stats.median, p.stats.iqr,
                                   p.stats.min,  p.stats.max, *p.clip_lo,     *p.clip_hi};
    };
    const std::vector<double> want = fields(params);
    const std::vector<double> got = fields(back);
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_TRUE(same_double(got[i], want[i])) << i << ": " << got[i];
    }

    // Through a whole manifest and its file.
    TempDir tmp;
    Manifest m;
    m.content.seq_length = 2;
    vantrel::TickerStats stats;
    stats.ticker = "INF";
    stats.feature_scalers = {{"close", params}};
    m.content.ticker_stats = {stats};
    std::string error;
    ASSERT_TRUE(m.write_to_file(tmp / "manifest.json", error)) << error;
    const Result<Manifest> read = Manifest::read_from_file(tmp / "manifest.json");
    ASSERT_TRUE(read.is_ok()) << read.status.message;
    const std::vector<double> from_file =
        fields(read.value->content.ticker_stats[0].feature_scalers[0].params);
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_TRUE(same_double(from_file[i], want[i])) << i << ": " << from_file[i];
    }

    // Numbers still read as numbers; other strings are still type errors.
    json stats_doc = vantrel::column_stats_to_json(vantrel::ColumnStats{});
    stats_doc["mean"] = 2;
    EXPECT_EQ(vantrel::column_stats_from_json(stats_doc).mean, 2.0);
    stats_doc["mean"] = "inf";
    EXPECT_THROW(vantrel::column_stats_from_json(stats_doc), json::type_error);
}

// A minimal valid manifest document with one ticker.
json manifest_doc() {
    vantrel::TickerStats stats;
    stats.ticker = "AAA";
    stats.input_rows = 10;
    stats.windows_created = 4;
    stats.csv_size = 120;
    stats.csv_mtime_ns = 1700000000123456789;
    stats.feature_scalers = {{"close", vantrel::ScalerParams{}}};
    Manifest m;
    m.content.seq_length = 3;
    m.content.future_horizon = 2;
    m.content.fit_end = 5;
    m.content.ticker_stats = {stats};
    return json::parse(m.to_json());
}

TEST(StrictJsonIntegers, IntegerFieldsTakeOnlyIntegralNumbersInRange) {
    struct Case {
        const char* name;
        std::function<void(json&)> edit;
        std::string message; // empty: the document reads
    };
    const auto top = [](const char* key, json value) {
        return [key, value](json& doc) { doc[key] = value; };
    };
    const auto ticker = [](const char* key, json value) {
        return [key, value](json& doc) { doc["ticker_stats"][0][key] = value; };
    };
    const auto n_samples = [](json value) {
        return [value](json& doc) {
            doc["ticker_stats"][0]["feature_scalers"][0]["params"]["stats"]["n_samples"] = value;
        };
    };
    const std::string u64 = "must be an integer in [0, 18446744073709551615], got ";
    const std::string i64 =
        "must be an integer in [-9223372036854775808, 9223372036854775807], got ";
    const std::string i32 = "must be an integer in [-2147483648, 2147483647], got ";
    const std::vector<Case> cases = {
        {"seq_length 1e30", top("seq_length", 1e30),
         "Invalid manifest: field 'seq_length' " + u64 + "1e+30"},
        {"seq_length 8.5", top("seq_length", 8.5),
         "Invalid manifest: field 'seq_length' " + u64 + "8.5"},
        {"seq_length -1", top("seq_length", -1),
         "Invalid manifest: field 'seq_length' " + u64 + "-1"},
        {"future_horizon 2^64", top("future_horizon", 18446744073709551616.0),
         "Invalid manifest: field 'future_horizon' " + u64 + "1.8446744073709552e+19"},
        {"total_windows 1e300", top("total_windows", 1e300),
         "Invalid manifest: field 'total_windows' " + u64 + "1e+300"},
        {"version 1e10", top("version", 1e10),
         "Invalid manifest: field 'version' " + i32 + "10000000000.0"},
        {"version 2^31", top("version", 2147483648LL),
         "Invalid manifest: field 'version' " + i32 + "2147483648"},
        {"fit_end 1.5", top("fit_end", 1.5), "Invalid manifest: field 'fit_end' " + i64 + "1.5"},
        {"windows_created -1", ticker("windows_created", -1),
         "Invalid manifest: field 'windows_created' " + u64 + "-1"},
        {"input_rows 0.5", ticker("input_rows", 0.5),
         "Invalid manifest: field 'input_rows' " + u64 + "0.5"},
        {"csv_mtime_ns 1e19", ticker("csv_mtime_ns", 1e19),
         "Invalid manifest: field 'csv_mtime_ns' " + i64 + "1e+19"},
        {"n_samples 8.5", n_samples(8.5), "Invalid manifest: field 'n_samples' " + u64 + "8.5"},
        // A boolean is no count (the JSON library would read it as 0 or 1).
        {"version true", top("version", true), "Invalid manifest: field 'version' " + i32 + "true"},
        // Integral numbers in any notation and at the ends of the range read as before.
        {"seq_length 12.0", top("seq_length", 12.0), ""},
        {"n_samples 3.0", n_samples(3.0), ""},
        {"seq_length at the top", top("seq_length", std::numeric_limits<std::uint64_t>::max()), ""},
        {"fit_end at the bottom", top("fit_end", std::numeric_limits<std::int64_t>::min()), ""},
        // A value that is no number keeps the JSON library's type error.
        {"seq_length text", top("seq_length", "8"),
         "JSON type error: [json.exception.type_error.302] type must be number, but is string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json doc = manifest_doc();
        c.edit(doc);
        std::string error;
        const std::optional<Manifest> m = Manifest::from_json(doc.dump(), error);
        EXPECT_EQ(m.has_value(), c.message.empty());
        EXPECT_EQ(error, c.message);
    }
}

TEST(StrictJsonIntegers, ScalerStoreRefusesFractionalCounts) {
    const auto store_with = [](json n) {
        json stats = vantrel::column_stats_to_json(vantrel::ColumnStats{});
        stats["n_samples"] = n;
        return json::array({{{"column", "c"}, {"params", {{"kind", "none"}, {"stats", stats}}}}})
            .dump();
    };
    EXPECT_TRUE(vantrel::ScalerStore::from_json(store_with(4)).has_value());
    EXPECT_TRUE(vantrel::ScalerStore::from_json(store_with(4.0)).has_value());
    EXPECT_FALSE(vantrel::ScalerStore::from_json(store_with(true)).has_value());
    EXPECT_FALSE(vantrel::ScalerStore::from_json(store_with(4.5)).has_value());
    EXPECT_FALSE(vantrel::ScalerStore::from_json(store_with(-4)).has_value());
    EXPECT_FALSE(vantrel::ScalerStore::from_json(store_with(1e30)).has_value());
}

TEST_F(BuiltDataset, SecondBuildIntoALockedDirectoryFailsAtOnce) {
    const fs::path lock_file = out / ".quarnel.lock";
    EXPECT_TRUE(fs::exists(lock_file));
    const std::string before = read_file(windows_of("AAA"));
    fs::remove(windows_of("BBB"));
    {
        const vantrel::detail::FileLock held(lock_file);
        ASSERT_TRUE(held.held());
        const Result<ManifestContent> second = vantrel::build_dataset(config(out, 5), 2, false);
        EXPECT_FALSE(second.is_ok());
        EXPECT_EQ(second.status.message,
                  "Output directory is in use by another build: " + out.string());
        // Nothing was written: the lock comes before the first window file.
        EXPECT_EQ(read_file(windows_of("AAA")), before);
        EXPECT_FALSE(fs::exists(windows_of("BBB")));
        // Another directory is not affected.
        EXPECT_TRUE(vantrel::build_dataset(config(dir / "elsewhere", 5), 2, false).is_ok());
    }
    // Released with its holder, and released by a build that failed.
    write_file(in / "ccc.csv", "When,close\n1,2\n");
    EXPECT_FALSE(vantrel::build_dataset(config(out, 3), 2, false).is_ok());
    EXPECT_TRUE(vantrel::detail::FileLock(lock_file).held());
    fs::remove(in / "ccc.csv");
    EXPECT_TRUE(vantrel::build_dataset(config(out, 3), 2, false).is_ok());
    EXPECT_TRUE(load().is_ok());
}

TEST(FileLock, ExcludesOtherHoldersUntilReleased) {
    TempDir tmp;
    const fs::path path = tmp / "lock";
    vantrel::detail::FileLock first(path);
    ASSERT_TRUE(first.held());
    const vantrel::detail::FileLock second(path);
    EXPECT_FALSE(second.held());
    EXPECT_TRUE(second.busy());
    vantrel::detail::FileLock moved = std::move(first);
    EXPECT_FALSE(first.held());
    EXPECT_TRUE(vantrel::detail::FileLock(path).busy());
    moved.release();
    EXPECT_TRUE(vantrel::detail::FileLock(path).held());

    const vantrel::detail::FileLock nowhere(tmp / "no" / "dir" / "lock");
    EXPECT_FALSE(nowhere.held());
    EXPECT_FALSE(nowhere.busy());
    EXPECT_EQ(nowhere.error(), std::make_error_code(std::errc::no_such_file_or_directory));
}

// Lowers the file size limit of the process for one scope, so that writes fail with EFBIG.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = saved_;
        lowered.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }

private:
    rlimit saved_{};
    void (*previous_)(int) = nullptr;
};

TEST(TemporaryFiles, NoneLeftAfterAFailedWrite) {
    TempDir tmp;
    const std::string windows = tmp / "AAA_windows.parquet";
    std::vector<WindowRow> rows(100, WindowRow{"", 0, 2, 3, 5});
    Manifest m;
    m.content.feature_columns.assign(200, std::string(50, 'x'));
    std::string error;
    {
        const FileSizeLimit limit(1000);
        EXPECT_FALSE(vantrel::write_windows_manifest_parquet(windows, rows, &error));
        EXPECT_EQ(error, "Failed while writing manifest row: " +
                             std::generic_category().message(EFBIG));
        EXPECT_FALSE(m.write_to_file(tmp / "manifest.json", error));
        EXPECT_EQ(error, "Error occurred while writing to file: " +
                             (tmp / "manifest.json").string() + ": " +
                             std::generic_category().message(EFBIG));
    }
    EXPECT_FALSE(fs::exists(windows));
    EXPECT_FALSE(fs::exists(tmp / "manifest.json"));
    // A directory in the way of the rename.
    fs::create_directories(tmp / "manifest.json" / "x");
    EXPECT_FALSE(m.write_to_file(tmp / "manifest.json", error));
    EXPECT_TRUE(temp_files_in(tmp.path()).empty()) << temp_files_in(tmp.path()).front();
}

// Writers of the same file at once never share a temporary file: every write lands whole.
TEST(TemporaryFiles, ConcurrentWritersOfOneFileDoNotCollide) {
    TempDir tmp;
    const std::string path = tmp / "AAA_windows.parquet";
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&, t] {
            const std::vector<WindowRow> rows(static_cast<std::size_t>(1000 + t),
                                              WindowRow{"", t, t + 2, {}, {}});
            for (int k = 0; k < 20; ++k) {
                std::string error;
                if (!vantrel::write_windows_manifest_parquet(path, rows, &error)) {
                    ++failures;
                }
            }
        });
    }
    for (auto& w : writers) {
        w.join();
    }
    EXPECT_EQ(failures.load(), 0);
    const std::vector<WindowRow> rows = read_rows(path);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.size(), static_cast<std::size_t>(1000 + rows.front().start_row));
    EXPECT_TRUE(temp_files_in(tmp.path()).empty());
}

// Staged files appear under their names only at the commit, all at once; what is never committed
// leaves nothing behind; a commit that cannot move a file reports it and removes the rest.
TEST(TemporaryFiles, StagedWritesLandTogetherAtTheCommit) {
    TempDir tmp;
    vantrel::SingleTickerWindowSpec spec;
    spec.window_length = 3;
    spec.step = 1;
    const auto stage = [&](vantrel::detail::StagedWrites& staged, const std::string& name) {
        std::string error;
        EXPECT_TRUE(vantrel::write_window_walk_manifest(tmp / name, spec, 10, &error, &staged))
            << error;
    };
    {
        vantrel::detail::StagedWrites staged;
        stage(staged, "AAA_windows.parquet");
        stage(staged, "BBB_windows.parquet");
        EXPECT_FALSE(fs::exists(tmp / "AAA_windows.parquet"));
        EXPECT_EQ(temp_files_in(tmp.path()).size(), 2u);
        EXPECT_FALSE(staged.commit().has_value());
        EXPECT_EQ(read_rows(tmp / "AAA_windows.parquet").size(), 8u);
        EXPECT_EQ(read_rows(tmp / "BBB_windows.parquet").size(), 8u);
        EXPECT_TRUE(temp_files_in(tmp.path()).empty());
    }
    {
        vantrel::detail::StagedWrites never_committed;
        stage(never_committed, "CCC_windows.parquet");
    }
    EXPECT_TRUE(temp_files_in(tmp.path()).empty());
    EXPECT_FALSE(fs::exists(tmp / "CCC_windows.parquet"));

    vantrel::detail::StagedWrites blocked;
    stage(blocked, "DDD_windows.parquet");
    stage(blocked, "EEE_windows.parquet");
    fs::create_directories(tmp / "DDD_windows.parquet" / "in_the_way");
    const auto failure = blocked.commit();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->first, tmp / "DDD_windows.parquet");
    EXPECT_TRUE(temp_files_in(tmp.path()).empty());
}

} // namespace
