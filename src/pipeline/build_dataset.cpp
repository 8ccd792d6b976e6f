#include <utility>
#include <vector>

#include "vantrel/driver.hpp"

namespace vantrel {

namespace {

// Runs one build of a checked configuration as `options` say, its rows from `rows` when given,
// else from the CSV files of its input directory.
Result<ManifestContent> run_build(DatasetConfig config, const BuildOptions& options,
                                  const MemoryRows* rows, BuildReport* report) {
    Driver driver(std::move(config), options.thread_count);
    driver.verbose = options.verbose;
    driver.control = options.control;
    driver.tickers = options.tickers;
    driver.write_manifest = options.write_manifest;
    driver.on_error = options.on_error;
    driver.memory_rows = rows;
    driver.static_table = options.static_table;
    driver.static_default = options.static_default;
    DriverResult outcome = driver.run();
    if (report != nullptr) {
        report->ignored_files = driver.ignored_files;
        const std::vector<WorkItem>& items = driver.catalog.work_items();
        for (std::size_t i = 0; i < driver.duplicate_times.size() && i < items.size(); ++i) {
            if (!driver.duplicate_times[i].empty()) {
                report->duplicate_times.emplace_back(items[i].ticker, driver.duplicate_times[i]);
            }
        }
    }
    if (!outcome.success) {
        return Result<ManifestContent>::failure(outcome.code, std::move(outcome.message));
    }
    return Result<ManifestContent>::success(std::move(driver.take_manifest().content));
}

} // namespace

Result<ManifestContent> build_dataset(const DatasetConfig& config, const BuildOptions& options,
                                      BuildReport* report) {
    // A configuration changed after create_config gets the same checks before any work.
    VANTREL_RETURN_NOT_OK(check_config(config));
    // A configuration may leave the input directory empty only for a build from tables.
    if (config.input_dir.empty()) {
        return Result<ManifestContent>::failure(
            ErrorCode::NotFound,
            "No input directory: a build reads the CSV files of one, or tables given as its "
            "source");
    }
    return run_build(config, options, nullptr, report);
}

Result<ManifestContent> build_dataset_from_memory(const DatasetConfig& config,
                                                  const MemoryRows& rows,
                                                  const BuildOptions& options,
                                                  BuildReport* report) {
    // The rows come from memory alone: whatever input directory the configuration names is
    // neither read nor recorded, so that nothing of this build or its load looks for CSV files.
    DatasetConfig table_config = config;
    table_config.input_dir.clear();
    VANTREL_RETURN_NOT_OK(check_config(table_config));
    // A load finds the rows of such a build in no CSV file: builds from memory always store
    // their rows in the output directory.
    table_config.store_rows = true;
    return run_build(std::move(table_config), options, &rows, report);
}

Result<ManifestContent> build_dataset_from_frames(const DatasetConfig& config,
                                                  std::vector<TickerFrame> frames,
                                                  const BuildOptions& options,
                                                  BuildReport* report) {
    MemoryRows rows;
    rows.tickers.reserve(frames.size());
    for (const TickerFrame& frame : frames) {
        rows.tickers.push_back(frame.ticker);
    }
    // Each ticker is filled once: its frame moves to the worker.
    rows.fill = [&frames](std::size_t index, CsvFrame& frame) {
        frame = std::move(frames[index].frame);
        return Status{};
    };
    return build_dataset_from_memory(config, rows, options, report);
}

Result<ManifestContent> build_dataset_from_tables(const DatasetConfig& config,
                                                  const std::vector<TableRows>& tables,
                                                  const BuildOptions& options,
                                                  BuildReport* report) {
    MemoryRows rows;
    std::vector<std::pair<std::size_t, std::size_t>> where;
    for (std::size_t t = 0; t < tables.size(); ++t) {
        for (std::size_t k = 0; k < tables[t].tickers().size(); ++k) {
            rows.tickers.push_back(tables[t].tickers()[k]);
            where.emplace_back(t, k);
        }
    }
    rows.fill = [&tables, &where](std::size_t index, CsvFrame& frame) {
        return tables[where[index].first].fill_frame(where[index].second, frame);
    };
    return build_dataset_from_memory(config, rows, options, report);
}

Result<ManifestContent> build_dataset(const DatasetConfig& config, std::uint32_t thread_count,
                                      bool verbose, const RunControl& control,
                                      const BuildShard& shard, OnError on_error,
                                      BuildReport* report) {
    BuildOptions options;
    options.thread_count = thread_count;
    options.verbose = verbose;
    options.tickers = shard.tickers;
    options.write_manifest = shard.write_manifest;
    options.on_error = on_error;
    options.control = control;
    return build_dataset(config, options, report);
}

std::optional<OnError> on_error_from_string(std::string_view text) {
    if (text == "fail") {
        return OnError::Fail;
    }
    if (text == "skip") {
        return OnError::Skip;
    }
    return std::nullopt;
}

} // namespace vantrel
