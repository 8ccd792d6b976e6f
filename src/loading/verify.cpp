#include "vantrel/verify.hpp"

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "vantrel/status.hpp"
#include "vantrel/thread_pool.hpp"
#include "vantrel/window_manifest.hpp"
#include "vantrel_internal/file_io.hpp"
#include "vantrel_internal/load_plan.hpp"

namespace vantrel {

namespace {

namespace fs = std::filesystem;

// The first window record that reads past the rows the build recorded for the ticker, or "".
// With the CSV file unchanged (size and time as recorded) the file has exactly those rows, so
// this is the loader's check of every window against the file, without reading it.
std::string rows_beyond_input(const TickerStats& stats, const std::vector<WindowRow>& rows) {
    const auto input_rows = static_cast<std::int64_t>(stats.input_rows);
    const auto outside = [&](std::size_t i, const std::string& what, std::int64_t first,
                             std::int64_t last, const char* close) {
        return detail::inconsistent(stats.ticker, "record " + std::to_string(i) + " " + what +
                                                      " [" + std::to_string(first) + ", " +
                                                      std::to_string(last) + close +
                                                      ", manifest says input_rows " +
                                                      std::to_string(stats.input_rows));
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const WindowRow& w = rows[i];
        if (w.start_row < 0 || w.end_row >= input_rows) {
            return outside(i, "spans rows", w.start_row, w.end_row, "]");
        }
        if (w.target_start && w.target_end && (*w.target_start < 0 || *w.target_end > input_rows)) {
            return outside(i, "has target rows", *w.target_start, *w.target_end, ")");
        }
    }
    return {};
}

// The window file of one ticker against its manifest entry.
void check_window_file(const ManifestContent& manifest, const TickerStats& stats,
                       std::vector<std::string>& problems) {
    const fs::path file = manifest.output_dir / (stats.ticker + "_windows.parquet");
    std::error_code ec;
    if (!fs::exists(file, ec)) {
        problems.push_back("Window manifest not found for ticker: " + stats.ticker + " at " +
                           file.native());
        return;
    }
    std::vector<WindowRow> rows;
    std::string error;
    std::uint64_t checksum = 0;
    if (!read_windows_manifest_parquet(file.native(), &rows, &error, &checksum)) {
        problems.push_back("Failed to read window manifest: " + file.native() +
                           (error.empty() ? "" : ": " + error));
        return;
    }
    if (std::string inconsistency = detail::window_file_inconsistency(manifest, stats, rows);
        !inconsistency.empty()) {
        problems.push_back(std::move(inconsistency));
        return;
    }
    if (std::string beyond = rows_beyond_input(stats, rows); !beyond.empty()) {
        problems.push_back(std::move(beyond));
        return;
    }
    if (std::string misplaced = detail::window_file_misplacement(manifest, stats, rows, checksum);
        !misplaced.empty()) {
        problems.push_back(std::move(misplaced));
    }
}

// The CSV file of one ticker: present, and as large and as old as when the build read it.
void check_csv_file(const TickerStats& stats,
                    const std::unordered_map<std::string, fs::path>& csv_index,
                    std::vector<std::string>& problems) {
    const auto found = csv_index.find(stats.ticker);
    if (found == csv_index.end()) {
        problems.push_back("Cannot find input CSV for ticker: " + stats.ticker);
        return;
    }
    if (!stats.csv_size && !stats.csv_mtime_ns) {
        return;
    }
    struct ::stat info {};
    if (::stat(found->second.c_str(), &info) != 0) {
        problems.push_back("Failed to read CSV for ticker " + stats.ticker + ": " +
                           std::error_code(errno, std::generic_category()).message());
        return;
    }
    FileStamp now;
    now.size = static_cast<std::uint64_t>(info.st_size);
    now.mtime_ns = detail::modification_time_ns(info);
    if (std::string change = detail::csv_change(stats, now); !change.empty()) {
        problems.push_back(std::move(change));
    }
}

bool contains_separator(const std::string& ticker) {
    return ticker.find('/') != std::string::npos || ticker.find('\0') != std::string::npos;
}

} // namespace

std::vector<std::string> verify_dataset(const ManifestContent& manifest, unsigned thread_count) {
    std::vector<std::string> problems;
    if (manifest.total_windows == 0) {
        problems.emplace_back("Manifest reports zero windows");
    }
    std::error_code ec;
    const bool have_output = fs::is_directory(manifest.output_dir, ec);
    if (!have_output) {
        problems.push_back("Output directory does not exist: " + manifest.output_dir.native());
    } else {
        // What a killed build leaves: a commit it did not finish, and its temporary files.
        if (fs::exists(manifest.output_dir / detail::kCommitJournalName, ec)) {
            problems.push_back("A build was stopped while it moved its files into place in " +
                               manifest.output_dir.native() +
                               "; the next build or load finishes it");
        }
        for (const std::string& name : detail::stale_temp_files(manifest.output_dir)) {
            problems.push_back("Temporary file left by a stopped build: " +
                               (manifest.output_dir / name).native());
        }
    }
    const bool have_input = !manifest.input_dir.empty() && fs::is_directory(manifest.input_dir, ec);
    if (!have_input) {
        problems.push_back("Input directory does not exist: " + manifest.input_dir.native());
    }
    // Every repeated name once, in manifest order.
    std::unordered_set<std::string> seen;
    std::unordered_set<std::string> repeated;
    for (const TickerStats& stats : manifest.ticker_stats) {
        if (contains_separator(stats.ticker)) {
            problems.push_back("Invalid ticker name in manifest: " + stats.ticker);
        } else if (!seen.insert(stats.ticker).second && repeated.insert(stats.ticker).second) {
            problems.push_back(
                detail::inconsistent(stats.ticker, "listed more than once in the manifest"));
        }
    }
    if (!have_output && !have_input) {
        return problems;
    }

    const std::unordered_map<std::string, fs::path> csv_index =
        have_input ? detail::index_csv_files(manifest.input_dir)
                   : std::unordered_map<std::string, fs::path>{};
    // Each ticker's problems in its own slot, joined in manifest order.
    const std::size_t count = manifest.ticker_stats.size();
    std::vector<std::vector<std::string>> slots(count);
    ThreadPool pool(thread_count);
    pool.parallel_for(count, [&](std::uint64_t i) {
        const TickerStats& stats = manifest.ticker_stats[i];
        if (contains_separator(stats.ticker)) {
            return;
        }
        if (have_output) {
            check_window_file(manifest, stats, slots[i]);
        }
        if (have_input) {
            check_csv_file(stats, csv_index, slots[i]);
        }
    });
    for (std::vector<std::string>& slot : slots) {
        for (std::string& problem : slot) {
            problems.push_back(std::move(problem));
        }
    }
    return problems;
}

std::vector<std::string> verify_dataset(const std::filesystem::path& manifest_path,
                                        unsigned thread_count) {
    Result<Manifest> read = Manifest::read_from_file(manifest_path);
    if (!read.is_ok()) {
        return {read.status.message.empty() ? "Failed to read manifest: " + manifest_path.native()
                                            : std::move(read.status.message)};
    }
    const ManifestContent& content = read.value->content;
    if (const auto found = detail::with_found_dirs(content, &manifest_path)) {
        return verify_dataset(*found, thread_count);
    }
    return verify_dataset(content, thread_count);
}

} // namespace vantrel
