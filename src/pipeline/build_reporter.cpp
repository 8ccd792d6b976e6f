/*
 * Prints a build's progress lines and final summary to standard output, and only when `verbose` is
 * set. Per-ticker blocks also need `ticker_lines`. Each message is built in full as one string
 * before it is written. The write happens under a single process-wide mutex, so the blocks of
 * tickers built on different threads come out whole and in the order their writes take the lock.
 */
#include "vantrel_internal/build_reporter.hpp"

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <sstream>

#include "vantrel/driver.hpp"
#include "vantrel_internal/build_ticker.hpp"

namespace vantrel::detail {

namespace {

// Serialises the progress blocks of concurrent tickers so that their lines never interleave.
std::mutex& output_mutex() {
    // A function-local static is constructed once, on first call, and every caller in the process
    // shares it.
    static std::mutex mutex;
    return mutex;
}

// Writes `text` to the process's standard output in one piece and flushes it, so the lines
// reach the file descriptor in order with anything else the host process writes there.
void write_stdout(const std::string& text) {
    const std::lock_guard<std::mutex> lock(output_mutex());
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

} // namespace

void BuildReporter::say(const std::string& text) const {
    if (verbose) {
        write_stdout(text);
    }
}

void BuildReporter::discovering() const {
    say("Discovering input files...\n");
}

void BuildReporter::found(std::size_t tickers) const {
    say("Found " + std::to_string(tickers) + " tickers\n");
}

void BuildReporter::ticker_built(const std::string& ticker, const TickerBuilt& built) const {
    // This block needs both flags: `ticker_lines` is checked here, and `say` still checks
    // `verbose`.
    if (!ticker_lines) {
        return;
    }
    const TickerStats& stats = built.stats;
    std::ostringstream progress;
    progress << "  [" << ticker << "] Read " << built.read_rows << " rows\n";
    progress << "  [" << ticker << "] Created " << stats.windows_created << " windows";
    // This tests whether the optional is set, not whether the count is nonzero, so a filter that
    // ran but dropped nothing still prints "(0 ...)".
    if (stats.windows_dropped_for_gaps) {
        progress << " (" << *stats.windows_dropped_for_gaps << " across a gap left out)";
    }
    if (stats.windows_dropped_for_missing) {
        progress << " (" << *stats.windows_dropped_for_missing
                 << " reading a missing value left out)";
    }
    progress << '\n';
    // Streaming a path writes it quoted, with '"' and '\' escaped.
    progress << "  [" << ticker << "] Wrote window manifest to: " << built.window_file.filename()
             << '\n';
    say(progress.str());
}

void BuildReporter::finalizing() const {
    say("\nFinalizing dataset...\n");
}

void BuildReporter::wrote_manifest(const std::filesystem::path& path) const {
    std::ostringstream line;
    // The path is streamed, so it is written quoted and escaped, like the window file name.
    line << "Wrote manifest to: " << path << '\n';
    say(line.str());
}

void BuildReporter::summary(const DriverResult& result, const DatasetConfig& config,
                            const std::vector<TickerStats>& ticker_stats) const {
    const std::string rule(60, '=');
    std::ostringstream out;
    out << '\n'
        << rule << '\n'
        << "Dataset Build Summary\n"
        << rule << '\n'
        << "Status:            " << (result.success ? "SUCCESS" : "FAILED") << '\n'
        << "Tickers processed: " << result.tickers_processed << '\n';
    if (result.tickers_skipped > 0) {
        out << "Tickers skipped:   " << result.tickers_skipped << '\n';
    }
    out << "Total windows:     " << result.total_windows << '\n'
        << "Total rows:        " << result.total_rows << '\n';
    // What the data lacked, only when it lacked anything.
    std::uint64_t missing_values = 0;
    std::uint64_t missing_tickers = 0;
    std::uint64_t without_windows = 0;
    // Per ticker, the missing counts of all columns are summed; for example, 3 in one column and 2
    // in another add 5 to `missing_values` and 1 to `missing_tickers`.
    for (const TickerStats& stats : ticker_stats) {
        std::uint64_t count = 0;
        for (const auto& [column, values] : stats.missing_values) count += values;
        missing_values += count;
        missing_tickers += count != 0 ? 1 : 0;
        // Stats slots whose ticker name is empty are left out of the count of tickers without a
        // window.
        without_windows += !stats.ticker.empty() && stats.windows_created == 0 ? 1 : 0;
    }
    if (missing_values > 0) {
        out << "Missing values:    " << missing_values << " in " << missing_tickers
            << (missing_tickers == 1 ? " ticker" : " tickers") << " (missing='" << config.missing
            << "')\n";
    }
    if (without_windows > 0) {
        out << "Without a window:  " << without_windows
            << (without_windows == 1 ? " ticker" : " tickers") << '\n';
    }
    out << "Output directory:  " << config.output_dir << '\n' << rule << '\n';
    say(out.str());
}

} // namespace vantrel::detail
