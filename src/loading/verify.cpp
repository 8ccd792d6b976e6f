#include "vantrel/verify.hpp"

#include <cstdint>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vantrel/thread_pool.hpp"
#include "vantrel_internal/file_io.hpp"
#include "vantrel_internal/load_checks.hpp"
#include "vantrel_internal/load_plan.hpp"
#include "vantrel_internal/load_ticker_rows.hpp"

namespace vantrel {

namespace {

namespace fs = std::filesystem;

// The problems of one ticker, in the order a load meets them: its window file, its scalers, its
// CSV file and the columns of the CSV file's header. The scalers and columns matter only to a
// ticker whose windows a load reads.
struct TickerCheck {
    std::vector<std::string> problems;
    // Whether the window file was read; its record count.
    bool window_file_read = false;
    std::size_t records = 0;
};

void check_ticker(const ManifestContent& manifest, const TickerStats& stats, bool have_output,
                  bool have_input, const detail::CsvIndex& csv_index, TickerCheck& check) {
    const auto add = [&check](Status problem) {
        if (!problem.ok()) {
            check.problems.push_back(std::move(problem.message));
        }
    };
    if (have_output) {
        std::vector<WindowRow> rows;
        std::uint64_t checksum = 0;
        Status problem = detail::read_window_file(manifest, stats, rows, checksum);
        check.window_file_read = problem.ok();
        check.records = rows.size();
        add(problem.ok() ? detail::window_file_problem(manifest, stats, rows, checksum)
                       : std::move(problem));
    }
    if (check.records > 0) {
        add(detail::scaler_problem(manifest, stats.ticker, nullptr));
    }
    // A dataset with a row store is loaded from its store files, never from the CSV files.
    if (manifest.store_rows) {
        if (have_output) {
            StoredRows mapped;
            Status problem = detail::map_ticker_store(manifest, stats, mapped);
            // Every byte against its block checksums, once the file itself passed.
            add(problem.ok() ? detail::stored_content_problem(mapped) : std::move(problem));
        }
        if (check.records > 0) {
            add(detail::column_problem(manifest, manifest.store_columns));
        }
        return;
    }
    if (!have_input) {
        return;
    }
    add(detail::csv_content_problem(stats, csv_index));
    if (check.records > 0 && csv_index.files.contains(stats.ticker)) {
        std::vector<std::string> columns;
        Status problem = detail::read_ticker_columns(manifest, csv_index, stats.ticker, columns);
        add(problem.ok() ? detail::column_problem(manifest, columns) : std::move(problem));
    }
}

std::vector<std::string> verify_found(const ManifestContent& manifest, const LoadOptions& options,
                                      std::vector<std::string> problems) {
    for (Status& problem : detail::manifest_problems(manifest, true)) {
        problems.push_back(std::move(problem.message));
    }
    std::error_code ec;
    const bool have_output = fs::is_directory(manifest.output_dir, ec);
    const bool have_input = !manifest.input_dir.empty() && fs::is_directory(manifest.input_dir, ec);
    // Every repeated name once, in manifest order.
    std::unordered_set<std::string> seen;
    std::unordered_set<std::string> repeated;
    for (const TickerStats& stats : manifest.ticker_stats) {
        if (!seen.insert(stats.ticker).second && repeated.insert(stats.ticker).second) {
            problems.push_back(detail::repeated_ticker_problem(stats.ticker).message);
        }
    }
    if (!have_output && !have_input) {
        return problems;
    }

    const detail::CsvIndex csv_index = have_input && !manifest.store_rows
                                           ? detail::index_csv_files(manifest.input_dir)
                                           : detail::CsvIndex{};
    // Each ticker's problems in its own slot, joined in manifest order.
    const std::size_t count = manifest.ticker_stats.size();
    std::vector<TickerCheck> slots(count);
    {
        ThreadPool pool(options.thread_count);
        pool.parallel_for(count, [&](std::uint64_t i) {
            const TickerStats& stats = manifest.ticker_stats[i];
            // An invalid name is a problem of the manifest; its files are never looked for.
            if (stats.ticker.find('/') == std::string::npos &&
                stats.ticker.find('\0') == std::string::npos) {
                check_ticker(manifest, stats, have_output, have_input, csv_index, slots[i]);
            }
        });
    }
    // Window files that all read but hold no window between them: the load has none to draw.
    if (have_output) {
        bool all_read = true;
        std::size_t records = 0;
        for (const TickerCheck& check : slots) {
            all_read = all_read && check.window_file_read;
            records += check.records;
        }
        if (all_read && records == 0 && manifest.total_windows != 0) {
            problems.push_back(detail::no_windows_problem(false).message);
        }
    }
    for (TickerCheck& slot : slots) {
        for (std::string& problem : slot.problems) {
            problems.push_back(std::move(problem));
        }
    }
    return problems;
}

} // namespace

std::vector<std::string> verify_dataset(const ManifestContent& manifest,
                                        const LoadOptions& options) {
    std::vector<std::string> problems;
    if (Status problem = detail::percentage_problem(options.percentage); !problem.ok()) {
        problems.push_back(std::move(problem.message));
    }
    Result<std::optional<ManifestContent>> found =
        detail::manifest_to_load(manifest, options.tickers);
    if (!found.is_ok()) {
        problems.push_back(std::move(found.status.message));
        return problems;
    }
    return verify_found(*found.value ? **found.value : manifest, options, std::move(problems));
}

std::vector<std::string> verify_dataset(const fs::path& manifest_path,
                                        const LoadOptions& options) {
    std::vector<std::string> problems;
    if (Status problem = detail::percentage_problem(options.percentage); !problem.ok()) {
        problems.push_back(std::move(problem.message));
    }
    // As a load by path: a commit a stopped build left is finished first, and a journal no
    // build wrote is refused, with the load's message.
    Result<ManifestContent> read = detail::read_manifest_to_load(manifest_path, options.tickers);
    if (!read.is_ok()) {
        problems.push_back(std::move(read.status.message));
        return problems;
    }
    return verify_found(*read.value, options, std::move(problems));
}

std::vector<std::string> verify_dataset(const ManifestContent& manifest, unsigned thread_count) {
    LoadOptions options;
    options.thread_count = thread_count;
    return verify_dataset(manifest, options);
}

std::vector<std::string> verify_dataset(const fs::path& manifest_path, unsigned thread_count) {
    LoadOptions options;
    options.thread_count = thread_count;
    return verify_dataset(manifest_path, options);
}

} // namespace vantrel
