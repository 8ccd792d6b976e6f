#pragma once

// The console lines of a build: its progress and its summary, on standard output.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "vantrel/config.hpp"
#include "vantrel/ticker_stats.hpp"

namespace vantrel {
struct DriverResult;
}

namespace vantrel::detail {

struct TickerBuilt;

/// Prints a build's lines when `verbose`; each ticker's three lines also need `ticker_lines`.
/// Lines of concurrent tickers never interleave.
struct BuildReporter {
    bool verbose = true;
    bool ticker_lines = true;

    /// Prints `text` as it is, in one piece.
    void say(const std::string& text) const;
    void discovering() const;
    void found(std::size_t tickers) const;
    /// The three lines of a built ticker: rows read, windows created, window file written.
    void ticker_built(const std::string& ticker, const TickerBuilt& built) const;
    void finalizing() const;
    void wrote_manifest(const std::filesystem::path& path) const;
    /// The summary block of `result`, with what the data lacked per `stats`.
    void summary(const DriverResult& result, const DatasetConfig& config,
                 const std::vector<TickerStats>& stats) const;
};

} // namespace vantrel::detail
