// The check stage of a load, under both of its policies: stop at the first problem (a load), or
// collect every problem (verify_dataset). Both run the checks of checks.cpp.

#include <cstdint>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vantrel/thread_pool.hpp"
#include "vantrel_internal/file_io.hpp"
#include "vantrel_internal/load_session.hpp"

namespace vantrel::detail {

namespace {

// True when every window of the walk of `stats` (read_walk_window_file: the last one reaches
// furthest) passes window_problem against `bounds`, so that none of the ticker's windows needs
// checking one by one; false sends them through window_problem, which words the first failure.
bool walk_inside(const ManifestContent& manifest, const TickerStats& stats,
                 const WindowBounds& bounds) {
    if (!bounds.column_problem.ok()) {
        return false;
    }
    // read_walk_window_file admitted the walk only inside the ticker's input rows, so rows
    // that number at least those hold every window and every target range.
    return bounds.rows >= stats.input_rows &&
           (!has_target(manifest) || bounds.target_rows >= stats.input_rows);
}

// Every kept window of ticker_stats entry `i` inside its ticker's rows.
Status check_entry_windows(const ManifestContent& manifest, const Selection& selection,
                           std::size_t i) {
    const TickerPlan& plan = selection.plans[selection.plan_of_entry[i]];
    const bool walk = selection.walk[i] != 0;
    if (walk && walk_inside(manifest, manifest.ticker_stats[i], plan.bounds)) {
        return {};
    }
    const WindowIndex& index = selection.index;
    const std::int64_t last_row_offset = static_cast<std::int64_t>(manifest.seq_length) - 1;
    for (std::size_t a = selection.offsets[i]; a < selection.offsets[i + 1]; ++a) {
        const std::int64_t target = index.target_start[a];
        const std::int64_t end_row =
            walk ? index.start_row[a] + last_row_offset : selection.end_rows[a];
        VANTREL_RETURN_NOT_OK(window_problem(manifest, plan.bounds, plan.ticker, index.start_row[a],
                                             end_row,
                                             target == WindowIndex::no_target ? nullptr : &target));
    }
    return {};
}

// The checks of the dataset against its manifest, after every other check of the load: a ticker
// listed twice, a window file that is not the one the manifest describes, a CSV file missing or
// changed since the build. CSV files already read are judged by what was read; the others
// (tickers without kept windows) by their status now.
Status check_against_manifest(const ManifestContent& manifest, const Selection& selection) {
    if (const std::string* repeated = find_repeated_ticker(manifest)) {
        return repeated_ticker_problem(*repeated);
    }
    for (const Status& inconsistency : selection.inconsistencies) {
        VANTREL_RETURN_NOT_OK(inconsistency);
    }
    for (std::size_t i = 0; i < manifest.ticker_stats.size(); ++i) {
        const TickerStats& stats = manifest.ticker_stats[i];
        const std::size_t plan = selection.plan_of_entry[i];
        // Stored rows were checked as they were mapped; those of the other tickers are now.
        if (manifest.store_rows) {
            if (plan == npos) {
                StoredRows unused;
                VANTREL_RETURN_NOT_OK(map_ticker_store(manifest, stats, unused));
            }
            continue;
        }
        VANTREL_RETURN_NOT_OK(plan != npos ? csv_change(stats, selection.plans[plan].csv_stamp)
                                           : csv_file_problem(stats, selection.csv_index));
    }
    return {};
}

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
                  bool have_input, const CsvIndex& csv_index, TickerCheck& check) {
    const auto add = [&check](Status problem) {
        if (!problem.ok()) {
            check.problems.push_back(std::move(problem.message));
        }
    };
    if (have_output) {
        std::vector<WindowRow> rows;
        std::uint64_t checksum = 0;
        Status problem = read_window_file(manifest, stats, rows, checksum);
        check.window_file_read = problem.ok();
        check.records = rows.size();
        add(problem.ok() ? window_file_problem(manifest, stats, rows, checksum)
                         : std::move(problem));
    }
    if (check.records > 0) {
        add(scaler_problem(manifest, stats.ticker, nullptr));
    }
    // A dataset with a row store is loaded from its store files, never from the CSV files.
    if (manifest.store_rows) {
        if (have_output) {
            StoredRows mapped;
            Status problem = map_ticker_store(manifest, stats, mapped);
            // Every byte against its block checksums, once the file itself passed.
            add(problem.ok() ? stored_content_problem(mapped) : std::move(problem));
        }
        if (check.records > 0) {
            add(column_problem(manifest, manifest.store_columns));
        }
        return;
    }
    if (!have_input) {
        return;
    }
    add(csv_content_problem(stats, csv_index));
    if (check.records > 0 && csv_index.files.contains(stats.ticker)) {
        std::vector<std::string> columns;
        Status problem = read_ticker_columns(manifest, csv_index, stats.ticker, columns);
        add(problem.ok() ? column_problem(manifest, columns) : std::move(problem));
    }
}

} // namespace

Status check_stage(const LoadSession& session, Selection& selection) {
    const ManifestContent& manifest = session.manifest();
    // Column positions and scalers once per ticker, then every window against its ticker.
    for (TickerPlan& plan : selection.plans) {
        VANTREL_RETURN_NOT_OK(resolve_plan(manifest, plan));
    }
    for (std::size_t i = 0; i < manifest.ticker_stats.size(); ++i) {
        if (selection.plan_of_entry[i] != npos) {
            VANTREL_RETURN_NOT_OK(check_entry_windows(manifest, selection, i));
        }
    }
    // Last, so that every case the checks above word keeps its message.
    VANTREL_RETURN_NOT_OK(check_against_manifest(manifest, selection));
    selection.end_rows = {};
    return {};
}

std::vector<std::string> check_every(const LoadSession& session, const LoadOptions& options) {
    const ManifestContent& manifest = session.manifest();
    std::vector<std::string> problems;
    for (Status& problem : manifest_problems(manifest, true)) {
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
            problems.push_back(repeated_ticker_problem(stats.ticker).message);
        }
    }
    if (!have_output && !have_input) {
        return problems;
    }

    const CsvIndex csv_index =
        have_input && !manifest.store_rows ? index_csv_files(manifest.input_dir) : CsvIndex{};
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
            problems.push_back(no_windows_problem(false).message);
        }
    }
    for (TickerCheck& slot : slots) {
        for (std::string& problem : slot.problems) {
            problems.push_back(std::move(problem));
        }
    }
    return problems;
}

} // namespace vantrel::detail
