#pragma once

#include <cstdint>
#include <string>

#include "vantrel/catalog.hpp"
#include "vantrel/config.hpp"
#include "vantrel/manifest.hpp"
#include "vantrel/run_control.hpp"

namespace vantrel {

namespace detail {
class StagedWrites;
}

/// Outcome of one build run.
struct DriverResult {
    bool success = false;
    std::string message;
    std::uint64_t tickers_processed = 0;
    std::uint64_t total_windows = 0;
    std::uint64_t total_rows = 0;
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
    /// Watches the ticker work and can stop it; a stopped run writes no manifest.
    RunControl control;

    /// Takes the configuration and the requested pool size (0 lets the pool choose).
    Driver(DatasetConfig build_config, std::uint32_t threads);

    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;
    Driver(Driver&&) = delete;
    Driver& operator=(Driver&&) = delete;

    /// Discovers, processes every ticker in parallel, writes manifest.json and prints a summary.
    DriverResult run();
    /// Reads, scales, windows and records one ticker; false with `error` set.
    bool process_ticker(const WorkItem& item, std::uint64_t index, std::string& error);
    /// Fills the manifest from the build and writes manifest.json; false with `error` set.
    bool finalize(std::string& error);
    /// Prints the build summary for `result`.
    void print_summary(const DriverResult& result) const;

    /// The manifest filled by finalize.
    const Manifest& manifest() const { return manifest_; }

private:
    /// Prints `text` on standard output when verbose.
    void say(const std::string& text) const;

    Manifest manifest_;
    /// While run() processes tickers: where their window files are staged until all are done.
    /// Null otherwise, and process_ticker alone writes its file in place at once.
    detail::StagedWrites* staged_ = nullptr;
};

/// Builds the dataset that `config` describes and returns its manifest content.
/// Checks the configuration as create_config does; `verbose` false prints nothing. `control`
/// can watch the tickers being processed and stop the build ("Build interrupted").
Result<ManifestContent> build_dataset(const DatasetConfig& config, std::uint32_t thread_count,
                                      bool verbose = true, const RunControl& control = {});

} // namespace vantrel
