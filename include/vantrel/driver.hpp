#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantrel/catalog.hpp"
#include "vantrel/config.hpp"
#include "vantrel/csv_io.hpp"
#include "vantrel/manifest.hpp"
#include "vantrel/run_control.hpp"
#include "vantrel/static_covariates.hpp"
#include "vantrel/static_table.hpp"
#include "vantrel/table_source.hpp"

namespace vantrel {

namespace detail {
class StagedWrites;
class BuildSource;
struct BuildReporter;
} // namespace detail

/// What a build does with a ticker that fails: fail the build, or leave the ticker out and
/// list it in the manifest's skipped_tickers.
enum class OnError : std::int32_t { Fail = 0, Skip = 1 };

/// Parses the text form of an OnError; absent if unknown.
std::optional<OnError> on_error_from_string(std::string_view text);

/// What a build noticed beside its manifest.
struct BuildReport {
    /// Entries of the input directory that discovery did not take (other extensions,
    /// directories, hidden files), by file name in byte order.
    std::vector<std::string> ignored_files;
    /// Per ticker that kept rows of equal times (duplicates "keep"), in ticker order: its name
    /// and its first 5 duplicated times with their lines, e.g.
    /// "2024-01-02T00:00:00Z (lines 4, 5)".
    std::vector<std::pair<std::string, std::string>> duplicate_times;
};

/// Outcome of one build run.
struct DriverResult {
    bool success = false;
    std::string message;
    /// The kind of failure when not `success`.
    ErrorCode code = ErrorCode::Ok;
    std::uint64_t tickers_processed = 0;
    /// Tickers left out because they failed (on_error Skip).
    std::uint64_t tickers_skipped = 0;
    std::uint64_t total_windows = 0;
    std::uint64_t total_rows = 0;
};

/// Rows that come from memory rather than from CSV files: the tickers and how to get each one's
/// rows.
struct MemoryRows {
    /// Normalised ticker names, one work item each.
    std::vector<std::string> tickers;
    /// Fills `frame` with the rows of tickers[index], or says why it cannot. Called from the
    /// pool's workers, once per ticker, several at a time.
    std::function<Status(std::size_t index, CsvFrame& frame)> fill;
};

/// Runs one dataset build end to end; the catalog refers to the driver's own configuration.
class Driver {
public:
    /// The build's own configuration; the catalog refers to it.
    DatasetConfig config;
    /// Requested pool size; 0 lets the pool choose.
    std::uint32_t thread_count = 0;
    /// Discovery and the per-ticker stats slots.
    Catalog catalog;
    /// Whether the progress lines and the summary are printed.
    bool verbose = true;
    /// Whether each ticker's three lines are printed (when verbose); a caller that draws its own
    /// progress from `control` turns them off and keeps the other lines and the summary.
    bool ticker_lines = true;
    /// Watches the ticker work and can stop it; a stopped run writes no manifest.
    RunControl control;
    /// When set, only these tickers are built (a shard), in catalog order. A shard build locks
    /// the output directory only while it writes manifest.json, so that shards of one dataset
    /// can run at the same time; a full build holds the lock from start to end.
    std::optional<std::vector<std::string>> tickers;
    /// Whether finalize writes manifest.json; without it the manifest is only filled in.
    bool write_manifest = true;
    /// What a failing ticker does to the build.
    OnError on_error = OnError::Fail;
    /// Filled by run(): the input directory's entries that discovery did not take.
    std::vector<std::string> ignored_files;
    /// Filled by run(), one per work item: the first duplicated times of a ticker that kept
    /// them (duplicates "keep"), as BuildReport::duplicate_times words them; empty otherwise.
    std::vector<std::string> duplicate_times;
    /// When set, the tickers and their rows, in place of discovery and the CSV files: run()
    /// takes its work items from them in ticker-name order, fills each ticker's frame in the
    /// worker that processes it, and records the manifest's source as "table". Must outlive
    /// run().
    const MemoryRows* memory_rows = nullptr;
    /// When set, each ticker's attributes (vantrel/static_covariates.hpp): a ticker without a row
    /// fails the build before any is processed unless `static_default` is set. Both must
    /// outlive run().
    const StaticTable* static_table = nullptr;
    const StaticDefaults* static_default = nullptr;

    /// Takes the configuration and the requested pool size (0 lets the pool choose).
    Driver(DatasetConfig build_config, std::uint32_t threads);

    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;
    Driver(Driver&&) = delete;
    Driver& operator=(Driver&&) = delete;

    /// Discovers, processes every ticker in parallel, writes manifest.json and prints a summary.
    DriverResult run();
    /// Reads, scales, windows and records one ticker into catalog slot `index`. Fails with
    /// InvalidArgument (the lengths or fit_end of the configuration), InputFormat (the CSV file
    /// or its rows) or IO (writing the ticker's files).
    Status build_ticker(const WorkItem& item, std::uint64_t index);
    /// build_ticker; false with `error` set.
    bool process_ticker(const WorkItem& item, std::uint64_t index, std::string& error);
    /// The part of build_ticker after the read: orders, checks, scales, windows and records
    /// the rows of `frame` for `item`; `csv_stamp` is the read file's size and modification
    /// time, null for rows that came from no file.
    Status build_frame(const WorkItem& item, std::uint64_t index, CsvFrame& frame,
                       const FileStamp* csv_stamp);
    /// Fills the manifest from the build and writes manifest.json (when `write_manifest`).
    Status finalize();
    /// finalize; false with `error` set.
    bool finalize(std::string& error);
    /// Prints the build summary for `result`.
    void print_summary(const DriverResult& result) const;

    /// The manifest filled by finalize.
    const Manifest& manifest() const { return manifest_; }
    /// Hands the manifest over without a copy (it holds a scaler per column of every ticker),
    /// leaving the driver's empty.
    Manifest take_manifest() { return std::move(manifest_); }

private:
    /// The steps of run(); `result` gets the counts of the tickers built.
    Status run_steps(DriverResult& result);
    /// Builds every work item on the pool, reading its rows from `source`: per item, ok or why
    /// it failed. A failure stops the tickers not yet started unless failing ones are skipped.
    std::vector<Status> build_all(const detail::BuildSource& source, RunWatch& watch);
    /// Applies `on_error` to the outcomes of build_all: a Fail build fails with the first
    /// failure in catalog order; a Skip build leaves the failing tickers out of the catalog
    /// (and fails when every ticker failed).
    Status settle_failures(std::vector<Status>& outcomes);
    /// InvalidArgument saying why, when no ticker made a window: such a dataset cannot be
    /// loaded.
    Status check_windows_made() const;
    /// Fills the manifest from the configuration, the catalog, the tickers left out and the
    /// static table; fails when the table cannot be attached.
    Status fill_manifest();
    /// The console lines as `verbose` and `ticker_lines` say now.
    detail::BuildReporter reporter() const;

    Manifest manifest_;
    /// How every ticker's CSV file is read, from the configuration.
    CsvReadOptions read_options_;
    /// The tickers left out of this build with their reasons, in catalog order.
    std::vector<std::pair<std::string, std::string>> skipped_;
    /// While run() processes tickers: where their window files are staged until all are done.
    /// Null otherwise, and process_ticker alone writes its file in place at once.
    detail::StagedWrites* staged_ = nullptr;
};

/// What part of a dataset one build makes: every ticker or a shard of them, and whether it
/// writes manifest.json. Shards built with `write_manifest` false are combined afterwards by
/// merge_manifests (vantrel/merge.hpp).
struct BuildShard {
    /// Normalised ticker names to build; absent builds every ticker.
    std::optional<std::vector<std::string>> tickers;
    /// Whether manifest.json is written; the window files are written either way.
    bool write_manifest = true;
};

/// How a build runs and what part of the dataset it makes.
struct BuildOptions {
    /// Workers of the pool; 0 lets the pool choose.
    std::uint32_t thread_count = 0;
    /// Whether the progress lines and the summary are printed.
    bool verbose = true;
    /// Normalised ticker names to build (a shard); absent builds every ticker.
    std::optional<std::vector<std::string>> tickers;
    /// Whether manifest.json is written; the window files are written either way.
    bool write_manifest = true;
    /// What a failing ticker does to the build.
    OnError on_error = OnError::Fail;
    /// Can watch the tickers being processed and stop the build ("Build interrupted").
    RunControl control;
    /// Per-ticker attributes recorded in the manifest (Driver::static_table), and the values of
    /// tickers the table lacks; both must outlive the build.
    const StaticTable* static_table = nullptr;
    const StaticDefaults* static_default = nullptr;
};

/// Builds the dataset that `config` describes as `options` say and returns its manifest content.
/// Checks the configuration as create_config does. A shard build (with tickers) returns the
/// manifest of the tickers built; `report`, when given, receives what the build noticed beside
/// its manifest.
Result<ManifestContent> build_dataset(const DatasetConfig& config, const BuildOptions& options,
                                      BuildReport* report = nullptr);

/// build_dataset from rows in memory rather than a directory of CSV files: no discovery and no
/// input directory (the manifest's input_dir is empty and its source is "table"). Tickers are
/// processed in the order of their names, each as a CSV file of the same rows would be, so that
/// the window files are the same bytes. A ticker named twice, or none at all, fails with
/// InvalidArgument; a ticker whose rows cannot be read fails as a CSV file that cannot be read
/// does (or is skipped with OnError::Skip).
Result<ManifestContent> build_dataset_from_memory(const DatasetConfig& config,
                                                  const MemoryRows& rows,
                                                  const BuildOptions& options,
                                                  BuildReport* report = nullptr);

/// build_dataset_from_memory of ticker frames (read_arrow_stream), each consumed by its build.
Result<ManifestContent> build_dataset_from_frames(const DatasetConfig& config,
                                                  std::vector<TickerFrame> frames,
                                                  const BuildOptions& options,
                                                  BuildReport* report = nullptr);

/// build_dataset_from_memory of the tickers of Arrow streams (open_arrow_stream), each
/// ticker's rows copied out of the stream's batches by the worker that builds it. The tables
/// are only read: the caller releases them, where their producer allows.
Result<ManifestContent> build_dataset_from_tables(const DatasetConfig& config,
                                                  const std::vector<TableRows>& tables,
                                                  const BuildOptions& options,
                                                  BuildReport* report = nullptr);

/// build_dataset with the options one by one: `verbose` false prints nothing, `shard`
/// restricts the build to named tickers and can leave manifest.json alone.
Result<ManifestContent> build_dataset(const DatasetConfig& config, std::uint32_t thread_count,
                                      bool verbose = true, const RunControl& control = {},
                                      const BuildShard& shard = {},
                                      OnError on_error = OnError::Fail,
                                      BuildReport* report = nullptr);

} // namespace vantrel
