/*
 * Checks that a dataset's manifest, window files, scaler parameters, CSV inputs and row store
 * files still agree before and while a load reads them, and checks the load options. Each check
 * returns a Status. The string helpers return an empty string when nothing is wrong, and a
 * non-empty result becomes an InconsistentDataset failure through integrity. window_file_problem
 * runs three record checks in a fixed order. read_walk_window_file is a faster path that matches a
 * whole window file against a computed walk. map_ticker_store must fill a StoredRows before the
 * stored_* checks can read its mapped files and block checksums.
 */
#include "vantrel_internal/load_checks.hpp"

#include <limits>
#include <memory>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "vantrel/scaler_json.hpp"
#include "vantrel/window_manifest.hpp"
#include "vantrel_internal/file_io.hpp"

namespace vantrel {

// Accepts percentages in (0, 1]. For example, 1.0 passes, while 0.0 and 1.5 fail. A NaN also
// fails, because both comparisons with NaN are false.
Status LoadOptions::Validate() const {
    if (percentage > 0.0 && percentage <= 1.0) {
        return {};
    }
    return Status::failure(ErrorCode::InvalidArgument,
                           "Percentage must be between 0.0 (exclusive) and 1.0 (inclusive)");
}

} // namespace vantrel

namespace vantrel::detail {

// A failed status of the dataset's pieces not belonging together.
static Status integrity(std::string message) {
    return Status::failure(ErrorCode::InconsistentDataset, std::move(message));
}

// A ticker name becomes part of a file path: a separator or a NUL byte could leave the output
// directory.
static bool is_invalid_ticker(const std::string& ticker) {
    // std::string can hold an embedded NUL, so find('\0') does see one. A name such as "a/b" is
    // rejected.
    return ticker.find('/') != std::string::npos || ticker.find('\0') != std::string::npos;
}

// With every false, the first problem found ends the checks, and the vector holds that one
// failure. With every true, each check runs and adds its own failure. need_windows lets callers
// that do not read windows accept a manifest that counts zero windows.
std::vector<Status> manifest_problems(const ManifestContent& manifest, bool every,
                                      bool need_windows) {
    std::vector<Status> problems;
    // Records the problem and returns true only when the caller wants the first problem alone.
    // This makes each `&& found(...)` condition below return early in that mode only.
    const auto found = [&](ErrorCode code, std::string problem) {
        problems.push_back(Status::failure(code, std::move(problem)));
        return !every;
    };
    if (need_windows && manifest.total_windows == 0 &&
        found(ErrorCode::InconsistentDataset, "Manifest reports zero windows")) {
        return problems;
    }
    // One error_code serves both directory checks. is_directory returns false when the status
    // cannot be read, so an unreadable directory is reported as missing.
    std::error_code ec;
    if (!fs::is_directory(manifest.output_dir, ec) &&
        found(ErrorCode::NotFound,
              "Output directory does not exist: " + manifest.output_dir.native())) {
        return problems;
    }
    // A dataset with a row store reads no CSV file: its input directory may be gone.
    if (!manifest.store_rows &&
        (manifest.input_dir.empty() || !fs::is_directory(manifest.input_dir, ec)) &&
        found(ErrorCode::NotFound,
              "Input directory does not exist: " + manifest.input_dir.native())) {
        return problems;
    }
    // A stride or gap no build records: the window files could not be checked against a walk.
    if (manifest.window_stride < 1 &&
        found(ErrorCode::InconsistentDataset,
              "Manifest records window_stride " + std::to_string(manifest.window_stride) +
                  "; a build keeps every window_stride-th window, at least 1")) {
        return problems;
    }
    // max_gap is optional, and its absence means no gap filter was recorded. Only a recorded value
    // of zero or less fails.
    if (manifest.max_gap && *manifest.max_gap <= 0 &&
        found(ErrorCode::InconsistentDataset,
              "Manifest records max_gap " + std::to_string(*manifest.max_gap) +
                  " ns; a build's max_gap is positive")) {
        return problems;
    }
    // Policies no build records: the rows a load reads could not be made the build's.
    if (!missing_policy_from_string(manifest.missing) &&
        found(ErrorCode::InconsistentDataset,
              "Manifest records missing '" + manifest.missing +
                  "'; a build's is 'keep', 'drop_windows', 'ffill' or 'fail'")) {
        return problems;
    }
    if (!duplicate_policy_from_string(manifest.duplicates) &&
        found(ErrorCode::InconsistentDataset,
              "Manifest records duplicates '" + manifest.duplicates +
                  "'; a build's is 'keep', 'first', 'last' or 'fail'")) {
        return problems;
    }
    // When every is true, each invalid ticker adds its own entry, so a manifest with two bad names
    // yields two failures.
    for (const TickerStats& stats : manifest.ticker_stats) {
        if (is_invalid_ticker(stats.ticker) &&
            found(ErrorCode::InconsistentDataset,
                  "Invalid ticker name in manifest: " + stats.ticker)) {
            return problems;
        }
    }
    return problems;
}

Status no_windows_problem(bool time_range) {
    // An empty time range is the caller's; a manifest that counts windows its files do not hold
    // is the dataset's.
    return time_range ? Status::failure(ErrorCode::InvalidArgument, "No windows inside the time range")
                      : integrity("No windows after subsampling");
}

// For example, ticker "ABC" and what "x" give "Dataset is inconsistent for ticker ABC: x; rebuild
// the dataset".
std::string inconsistent(const std::string& ticker, const std::string& what) {
    return "Dataset is inconsistent for ticker " + ticker + ": " + what + "; rebuild the dataset";
}

Status repeated_ticker_problem(const std::string& ticker) {
    return integrity(inconsistent(ticker, "listed more than once in the manifest"));
}

// The set holds views into the manifest's own strings, so it copies nothing. The returned pointer
// is valid while the manifest is unchanged. For tickers A, B, A it points at the third entry, the
// first repeat; with no repeat it is null.
const std::string* find_repeated_ticker(const ManifestContent& manifest) {
    std::unordered_set<std::string_view> seen;
    seen.reserve(manifest.ticker_stats.size());
    for (const TickerStats& stats : manifest.ticker_stats) {
        if (!seen.insert(stats.ticker).second) {
            return &stats.ticker;
        }
    }
    return nullptr;
}

// A missing file and a file that fails to parse are both dataset integrity failures with different
// messages. rows is cleared on a read failure so the caller never sees partly read records. The
// reader fills checksum for the later comparison against the manifest.
Status read_window_file(const ManifestContent& manifest, const TickerStats& stats,
                        std::vector<WindowRow>& rows, std::uint64_t& checksum) {
    const fs::path file = window_file_path(manifest.output_dir, stats.ticker);
    std::error_code ec;
    if (!fs::exists(file, ec)) {
        return integrity("Window manifest not found for ticker: " + stats.ticker + " at " +
                         file.native());
    }
    std::string error;
    if (!read_windows_manifest_parquet(file.native(), &rows, &error, &checksum)) {
        rows.clear();
        return integrity("Failed to read window manifest: " + file.native() +
                         (error.empty() ? "" : ": " + error));
    }
    return {};
}

// The count, spans and target ranges of the records against the manifest. A file left by another
// build, or by one that was stopped, fails.
// "target column X", or "target columns X, Y" for several.
static std::string targets_phrase(const ManifestContent& manifest) {
    // Without a list, the single target_column is named. If that is absent too, the phrase ends
    // after "target column ".
    if (manifest.target_columns.empty()) {
        return "target column " + manifest.target_column.value_or("");
    }
    std::string text = "target columns ";
    for (std::size_t i = 0; i < manifest.target_columns.size(); ++i) {
        text += (i == 0 ? "" : ", ") + manifest.target_columns[i];
    }
    return text;
}

// Returns the first problem as a message, or an empty string. The record count is checked first,
// then each record's span and target range, and only then whether each record carries targets. A
// span error anywhere is therefore reported before any target presence error.
static std::string window_file_inconsistency(const ManifestContent& manifest,
                                             const TickerStats& stats,
                                             const std::vector<WindowRow>& rows) {
    if (rows.size() != stats.windows_created) {
        return inconsistent(stats.ticker, "window file has " + std::to_string(rows.size()) +
                                              " records, manifest says " +
                                              std::to_string(stats.windows_created));
    }
    const auto range = [](std::int64_t first, std::int64_t last, const char* close) {
        return "[" + std::to_string(first) + ", " + std::to_string(last) + close;
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const WindowRow& w = rows[i];
        const std::string record = "record " + std::to_string(i) + " ";
        // Differences in unsigned arithmetic: exact for first <= last, whatever the values.
        const std::uint64_t span = static_cast<std::uint64_t>(w.end_row) -
                                   static_cast<std::uint64_t>(w.start_row);
        // The first two clauses run before the comparison, so a reversed range or a zero
        // seq_length is caught before its wrapped value is used.
        if (w.start_row > w.end_row || manifest.seq_length == 0 ||
            span != manifest.seq_length - 1) {
            return inconsistent(stats.ticker, record + "spans rows " +
                                                  range(w.start_row, w.end_row, "]") +
                                                  ", manifest says seq_length " +
                                                  std::to_string(manifest.seq_length));
        }
        if (w.target_start.has_value() != w.target_end.has_value()) {
            return inconsistent(stats.ticker, record + "has only one end of its target range");
        }
        // Target ranges are half-open, with end minus start equal to future_horizon. For example,
        // target_start 20 with horizon 5 needs target_end 25, which is shown as [20, 25).
        if (w.target_start &&
            (*w.target_start > *w.target_end ||
             static_cast<std::uint64_t>(*w.target_end) -
                     static_cast<std::uint64_t>(*w.target_start) !=
                 manifest.future_horizon)) {
            return inconsistent(stats.ticker, record + "has target rows " +
                                                  range(*w.target_start, *w.target_end, ")") +
                                                  ", manifest says future_horizon " +
                                                  std::to_string(manifest.future_horizon));
        }
    }
    // A record without targets under a target column would load as zeros, and the reverse
    // would drop the targets the file has.
    const bool targets = has_target(manifest);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].target_start.has_value() != targets) {
            return inconsistent(stats.ticker,
                                "record " + std::to_string(i) +
                                    (targets ? " has no target rows, manifest names " +
                                                   targets_phrase(manifest)
                                             : " has target rows, manifest names no target "
                                               "column"));
        }
    }
    return {};
}

// The first record that reads past the rows the build recorded for the ticker. With the CSV file
// unchanged (size and time as recorded) the file has exactly those rows.
static std::string rows_beyond_input(const TickerStats& stats, const std::vector<WindowRow>& rows) {
    // Window spans are inclusive, so end_row must stay below input_rows. Target ranges are
    // half-open, so target_end may equal input_rows. For example, with input_rows 100 the span
    // [90, 99] and the targets [95, 100) both pass.
    const auto input_rows = static_cast<std::int64_t>(stats.input_rows);
    const auto outside = [&](std::size_t i, const std::string& what, std::int64_t first,
                             std::int64_t last, const char* close) {
        return inconsistent(stats.ticker, "record " + std::to_string(i) + " " + what + " [" +
                                              std::to_string(first) + ", " +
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

// A checksum of the window file's bytes that is not the one the manifest recorded.
static std::string window_checksum_mismatch(const TickerStats& stats, std::uint64_t checksum) {
    // A manifest without a recorded window checksum passes. The empty string means no problem.
    if (stats.window_checksum && *stats.window_checksum != checksum) {
        return inconsistent(stats.ticker, "window file does not match the checksum the manifest "
                                          "recorded for it");
    }
    return {};
}

// Every record where the window walk puts it, and the bytes the ones the manifest recorded.
static std::string window_file_misplacement(const ManifestContent& manifest,
                                            const TickerStats& stats,
                                            const std::vector<WindowRow>& rows,
                                            std::uint64_t checksum) {
    // Runs after the span and presence checks in window_file_problem. When the manifest names
    // targets, every record therefore has a target_start, and the dereference below reads a value.
    const bool targets = has_target(manifest);
    // A stride below 1 is treated as 1, so the modulo and multiplication below never see zero.
    const std::int64_t stride = manifest.window_stride > 1 ? manifest.window_stride : 1;
    // The unstrided walk's windows, and the row where the stride puts the first kept one.
    const std::int64_t walk =
        window_count(static_cast<std::int64_t>(stats.input_rows),
                     static_cast<std::int64_t>(manifest.seq_length), 1,
                     static_cast<std::int64_t>(manifest.future_horizon));
    // windows_filtered leaves the exact positions unknown. Only the count and the order of the
    // records can be held to the walk.
    if (windows_filtered(manifest)) {
        // Which windows span a gap or read a missing value depends on the rows, which the CSV
        // stamp and the checksum vouch for; here the counts must agree: the windows kept, every
        // stride-th of them.
        if (manifest.max_gap && !stats.windows_dropped_for_gaps) {
            return inconsistent(stats.ticker, "manifest records a max_gap but not the windows "
                                              "the ticker dropped for gaps");
        }
        if (manifest.missing == "drop_windows" && !stats.windows_dropped_for_missing) {
            return inconsistent(stats.ticker, "manifest records missing='drop_windows' but not "
                                              "the windows the ticker dropped for missing values");
        }
        // An absent count is taken as zero drops for that filter.
        const std::uint64_t for_gaps = stats.windows_dropped_for_gaps.value_or(0);
        const std::uint64_t for_missing = stats.windows_dropped_for_missing.value_or(0);
        const std::uint64_t dropped = for_gaps + for_missing;
        const std::uint64_t walk_windows = walk > 0 ? static_cast<std::uint64_t>(walk) : 0;
        // dropped < for_gaps detects a sum that wrapped in unsigned arithmetic. For example,
        // for_gaps 2^64-1 plus for_missing 2 gives 1. Both that case and more drops than walk
        // windows set -1, which the message reports as "none".
        const std::int64_t expected =
            dropped > walk_windows || dropped < for_gaps
                ? -1
                : strided_window_count(static_cast<std::int64_t>(walk_windows - dropped), stride);
        if (expected < 0 || static_cast<std::uint64_t>(expected) != rows.size()) {
            // Without a max_gap the message names only the missing-value drops. With both filters
            // recorded it names both counts.
            std::string left_out = std::to_string(for_gaps) + " windows dropped for gaps";
            if (!manifest.max_gap) {
                left_out = std::to_string(for_missing) + " windows dropped for missing values";
            } else if (stats.windows_dropped_for_missing) {
                left_out += " and " + std::to_string(for_missing) + " for missing values";
            }
            return inconsistent(stats.ticker,
                                "window file has " + std::to_string(rows.size()) +
                                    " records, the window walk over " +
                                    std::to_string(stats.input_rows) + " rows without " +
                                    left_out + ", every " + std::to_string(stride) +
                                    " kept, has " +
                                    (expected < 0 ? std::string("none")
                                                  : std::to_string(expected)));
        }
    }
    // The kept windows are counted back from the newest, so the last window of the walk is always
    // kept. For example, walk 11 and stride 3 give first_kept 1, so the kept windows are 1, 4, 7
    // and 10.
    const std::int64_t first_kept = walk > 0 ? (walk - 1) % stride : 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const WindowRow& w = rows[i];
        // Unsigned: a forged end row at the top of the range cannot overflow the sum.
        const std::uint64_t target_start =
            manifest.target_alignment == TargetAlignment::AfterWindow
                ? static_cast<std::uint64_t>(w.end_row) + 1
                : static_cast<std::uint64_t>(w.start_row);
        const bool targets_placed =
            !targets || static_cast<std::uint64_t>(*w.target_start) == target_start;
        if (windows_filtered(manifest)) {
            // Windows kept in walk order, at least a stride apart, none past the walk.
            const bool after_previous =
                i == 0 || (w.start_row > rows[i - 1].start_row &&
                           static_cast<std::uint64_t>(w.start_row) -
                                   static_cast<std::uint64_t>(rows[i - 1].start_row) >=
                               static_cast<std::uint64_t>(stride));
            // Window i of the unstrided walk starts at row i, so no record may start at or past
            // walk.
            if (!after_previous || w.start_row >= walk || !targets_placed) {
                return inconsistent(
                    stats.ticker,
                    "record " + std::to_string(i) + " starts at row " +
                        std::to_string(w.start_row) + (i == 0 ? std::string()
                                                               : ", after a record at row " +
                                                                     std::to_string(
                                                                         rows[i - 1].start_row)) +
                        ", not where the window walk with window_stride " +
                        std::to_string(stride) + (manifest.max_gap ? ", a max_gap and "
                                                                   : ", missing windows left "
                                                                     "out and ") +
                        target_alignment_to_string(manifest.target_alignment) +
                        " targets can put it");
            }
            // Filtered records skip the exact placement check below, but the checksum after the
            // loop still applies to them.
            continue;
        }
        // The walk puts window i at row i (with a stride, the kept windows counted back from the
        // newest), its targets after its last row or from its first.
        const std::int64_t expected = first_kept + static_cast<std::int64_t>(i) * stride;
        if (w.start_row != expected || !targets_placed) {
            return inconsistent(stats.ticker, "record " + std::to_string(i) + " starts at row " +
                                                  std::to_string(w.start_row) +
                                                  ", the window walk puts it at row " +
                                                  std::to_string(expected) + " with " +
                                                  target_alignment_to_string(
                                                      manifest.target_alignment) +
                                                  " targets");
        }
    }
    // The checksum is compared only once every record sits where the walk puts it.
    return window_checksum_mismatch(stats, checksum);
}

Status window_file_problem(const ManifestContent& manifest, const TickerStats& stats,
                           const std::vector<WindowRow>& rows, std::uint64_t checksum) {
    // The checks run in order and the first non-empty message wins. rows_beyond_input and
    // window_file_misplacement rely on the spans and target pairs that the first check verified.
    std::string problem = window_file_inconsistency(manifest, stats, rows);
    if (problem.empty()) {
        problem = rows_beyond_input(stats, rows);
    }
    if (problem.empty()) {
        problem = window_file_misplacement(manifest, stats, rows, checksum);
    }
    return problem.empty() ? Status{} : integrity(std::move(problem));
}

// Returns true only when the file matched the computed walk. In that case walk is set, and
// inconsistency holds the checksum result, which is still a failure when the bytes differ from the
// recorded checksum. On false, neither output is written, and the caller falls back to reading and
// checking each record.
bool read_walk_window_file(const ManifestContent& manifest, const TickerStats& stats,
                           WindowSequence& walk, Status& inconsistency) {
    // Without a max_gap the walk alone places every record. Sizes past the int64 range leave
    // the file to the record by record checks, which word what is wrong with them.
    constexpr std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 4;
    if (windows_filtered(manifest) || manifest.seq_length == 0 || manifest.seq_length > limit ||
        manifest.future_horizon > limit || stats.input_rows > limit ||
        manifest.window_stride > static_cast<std::int64_t>(limit)) {
        return false;
    }
    const auto input_rows = static_cast<std::int64_t>(stats.input_rows);
    const auto seq_length = static_cast<std::int64_t>(manifest.seq_length);
    const auto horizon = static_cast<std::int64_t>(manifest.future_horizon);
    const std::int64_t stride = manifest.window_stride > 1 ? manifest.window_stride : 1;
    // The walk window_file_misplacement holds the records to: window i at first_kept + i * stride.
    const std::int64_t windows = window_count(input_rows, seq_length, 1, horizon);
    const std::int64_t count = strided_window_count(windows, stride);
    // A walk that yields no windows, or a count other than the manifest's, is left to the record
    // checks so that they can word the difference.
    if (count <= 0 || static_cast<std::uint64_t>(count) != stats.windows_created) {
        return false;
    }
    WindowSequence sequence;
    sequence.count = static_cast<std::uint64_t>(count);
    // This is the same first_kept that window_file_misplacement uses.
    sequence.first = (windows - 1) % stride;
    sequence.stride = stride;
    sequence.window_length = seq_length;
    sequence.has_target = has_target(manifest);
    // An offset of seq_length puts the targets at start_row + seq_length, which is end_row + 1,
    // the same place window_file_misplacement expects.
    sequence.target_offset =
        manifest.target_alignment == TargetAlignment::AfterWindow ? seq_length : 0;
    sequence.future_horizon = horizon;
    // Every record inside the input rows: the last one reaches furthest.
    const std::int64_t last_start = sequence.first + (count - 1) * stride;
    if (last_start + seq_length > input_rows ||
        (sequence.has_target && last_start + sequence.target_offset + horizon > input_rows)) {
        return false;
    }
    std::uint64_t checksum = 0;
    if (!window_file_matches(window_file_path(manifest.output_dir, stats.ticker).native(),
                             sequence, checksum)) {
        return false;
    }
    walk = sequence;
    std::string mismatch = window_checksum_mismatch(stats, checksum);
    inconsistency = mismatch.empty() ? Status{} : integrity(std::move(mismatch));
    return true;
}

Status mapped_kind_problem(const ManifestContent& manifest, const std::string& ticker,
                           const std::string& column, const ScalerParams& params) {
    // A column the manifest gives no scaler kind for accepts any kind.
    const auto mapped = manifest.column_scaler_kinds.find(column);
    if (mapped == manifest.column_scaler_kinds.end() || mapped->second == params.kind) {
        return {};
    }
    return integrity("Scaler of column '" + column + "' in ticker " + ticker + " is " +
                     scaler_kind_to_string(params.kind) + ", but the manifest gives the column " +
                     scaler_kind_to_string(mapped->second));
}

// Fills params with one pointer per input column, in input order, and target_params with one
// pointer per scaled target. The pointers point into the ticker's feature_scalers, so they live as
// long as the manifest. Either output may be null when the caller only checks. Features and known
// columns are checked before targets, so their errors come first.
Status scaler_problem(const ManifestContent& manifest, const std::string& ticker,
                      std::vector<const ScalerParams*>* params,
                      std::vector<const ScalerParams*>* target_params) {
    const TickerStats* stats = manifest.find_stats(ticker);
    if (stats == nullptr) {
        return integrity("Scaler parameters missing for ticker: " + ticker);
    }
    // Only the configured columns are looked up, so the map is as small as the configuration:
    // a file of a million columns costs one pass over its scalers, not a map of them all. When
    // a column has two entries, the first one counts. Targets are looked up when they are
    // scaled.
    const std::vector<std::string> targets =
        manifest.scale_targets ? target_names(manifest) : std::vector<std::string>{};
    // The features, then the known columns: the scaled columns of X.
    const std::vector<std::string> inputs = input_columns(manifest);
    const std::size_t feature_count = manifest.feature_columns.size();
    // The keys view the local inputs and targets vectors, which outlive the map.
    std::unordered_map<std::string_view, const ScalerParams*> by_column;
    by_column.reserve(inputs.size() + targets.size());
    for (const std::string& feature : inputs) {
        // A column named twice in the configuration keeps one entry, and try_emplace leaves it
        // unset.
        by_column.try_emplace(feature, nullptr);
    }
    for (const std::string& target : targets) {
        by_column.try_emplace(target, nullptr);
    }
    for (const FeatureScalerParams& entry : stats->feature_scalers) {
        if (const auto found = by_column.find(entry.feature);
            found != by_column.end() && found->second == nullptr) {
            found->second = &entry.params;
        }
    }
    if (params != nullptr) {
        params->reserve(inputs.size());
    }
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const std::string& feature = inputs[i];
        // Every input was inserted above, so find always succeeds here.
        const ScalerParams* found = by_column.find(feature)->second;
        if (found == nullptr) {
            // Features come first in inputs, so an index below feature_count names a feature and
            // any later index names a known column.
            return integrity("Scaler parameters missing for " +
                             std::string(i < feature_count ? "feature" : "known column") + " '" +
                             feature + "' in ticker " + ticker);
        }
        VANTREL_RETURN_NOT_OK(mapped_kind_problem(manifest, ticker, feature, *found));
        if (params != nullptr) {
            params->push_back(found);
        }
    }
    for (const std::string& target : targets) {
        const ScalerParams* found = by_column.find(target)->second;
        if (found == nullptr) {
            return integrity("Scaler parameters missing for target '" + target +
                             "' in ticker " + ticker);
        }
        VANTREL_RETURN_NOT_OK(mapped_kind_problem(manifest, ticker, target, *found));
        if (target_params != nullptr) {
            target_params->push_back(found);
        }
    }
    return {};
}

Status column_problem(const ManifestContent& manifest,
                      const std::vector<std::string>& column_names) {
    return check_required_columns(manifest.feature_columns, target_names(manifest),
                                  manifest.known_columns, manifest.date_column, column_names);
}

std::string csv_not_found(const std::string& ticker) {
    return "Cannot find input CSV for ticker: " + ticker;
}

std::string csv_unreadable(const std::string& ticker, const std::string& reason) {
    return "Failed to read CSV for ticker " + ticker + ": " + reason;
}

// Size is compared first. Modification time is compared only when no content checksum was
// recorded. Content is compared only when both the manifest and now carry a checksum. For example,
// a recorded size of 100 against a current 120 reports "size 100 -> 120 bytes".
Status csv_change(const TickerStats& stats, const FileStamp& now) {
    const auto changed = [&stats](const std::string& what) {
        return integrity("CSV file for ticker " + stats.ticker +
                         " changed since the dataset was built (" + what +
                         "); rebuild the dataset");
    };
    if (stats.csv_size && *stats.csv_size != now.size) {
        return changed("size " + std::to_string(*stats.csv_size) + " -> " +
                       std::to_string(now.size) + " bytes");
    }
    // A checksum binds the file by its content; its time is then no evidence (a copy that did
    // not keep times is the same file), and only older manifests rely on it.
    if (!stats.csv_checksum && stats.csv_mtime_ns && *stats.csv_mtime_ns != now.mtime_ns) {
        return changed("modification time " + std::to_string(*stats.csv_mtime_ns) + " -> " +
                       std::to_string(now.mtime_ns) + " ns");
    }
    // csv_file_problem passes no checksum, so with a recorded checksum it compares the size alone.
    if (stats.csv_checksum && now.checksum && *stats.csv_checksum != *now.checksum) {
        return changed("content does not match the checksum recorded at build time");
    }
    return {};
}

// On success, path points into csv_index.files and is valid while the index is. A ticker in
// duplicates carries a prepared message, and it is reported as an input format error rather than
// as missing.
Status find_csv_file(const CsvIndex& csv_index, const std::string& ticker, const fs::path*& path) {
    if (const auto found = csv_index.files.find(ticker); found != csv_index.files.end()) {
        path = &found->second;
        return {};
    }
    if (const auto found = csv_index.duplicates.find(ticker); found != csv_index.duplicates.end()) {
        return Status::failure(ErrorCode::InputFormat, found->second);
    }
    return Status::failure(ErrorCode::NotFound, csv_not_found(ticker));
}

Status csv_file_problem(const TickerStats& stats, const CsvIndex& csv_index) {
    const fs::path* path = nullptr;
    VANTREL_RETURN_NOT_OK(find_csv_file(csv_index, stats.ticker, path));
    // With no recorded stamp there is nothing to compare, so the file is not stat'ed.
    if (!stats.csv_size && !stats.csv_mtime_ns) {
        return {};
    }
    struct ::stat info {};
    // errno is read straight after the failed stat, before anything else can change it.
    if (::stat(path->c_str(), &info) != 0) {
        return Status::failure(
            ErrorCode::IO,
            csv_unreadable(stats.ticker, std::error_code(errno, std::generic_category()).message()));
    }
    FileStamp now;
    now.size = static_cast<std::uint64_t>(info.st_size);
    now.mtime_ns = modification_time_ns(info);
    return csv_change(stats, now);
}

Status csv_content_problem(const TickerStats& stats, const CsvIndex& csv_index) {
    // The cheap stamp check runs first. Its failure, or a manifest with no content checksum, ends
    // the check there. On success the ticker was found in files, so at() below finds it too.
    if (Status problem = csv_file_problem(stats, csv_index); !problem.ok() || !stats.csv_checksum) {
        return problem;
    }
    const fs::path& path = csv_index.files.at(stats.ticker);
    const auto unreadable = [&stats] {
        return Status::failure(ErrorCode::IO,
                               csv_unreadable(stats.ticker, std::error_code(
                                                                errno, std::generic_category())
                                                                .message()));
    };
    struct ::stat info {};
    // The file is hashed and its stat information filled in one call, so the size and time
    // compared below belong to the same read.
    const std::optional<std::uint64_t> checksum = file_checksum(path, &info);
    if (!checksum) {
        return unreadable();
    }
    FileStamp now;
    now.size = static_cast<std::uint64_t>(info.st_size);
    now.mtime_ns = modification_time_ns(info);
    now.checksum = checksum;
    return csv_change(stats, now);
}

namespace {

// A row store file that is not the one the build wrote, worded as a CSV file that changed.
Status store_change(const std::string& ticker, const fs::path& file, const std::string& what) {
    return integrity("Row store file " + file.native() + " for ticker " + ticker +
                     " changed since the dataset was built (" + what + "); rebuild the dataset");
}

// Maps `path` into `file` and checks it against the recorded stamp and the expected header;
// the header's data offset goes to `data_offset`.
Status map_store_file(const std::string& ticker, const fs::path& path,
                      const std::optional<std::uint64_t>& size,
                      const std::optional<std::int64_t>& mtime_ns,
                      const std::vector<std::uint64_t>& blocks, NpyType type,
                      const std::vector<std::uint64_t>& shape, MappedFile& file,
                      BlockChecks& checks, std::size_t& data_offset) {
    // Unlike a CSV file, a store file without a recorded size and time is rejected.
    if (!size || !mtime_ns) {
        return store_change(ticker, path, "not recorded in the manifest");
    }
    Result<MappedFile> mapped = MappedFile::open(path);
    if (!mapped.is_ok()) {
        return store_change(ticker, path, mapped.status.message);
    }
    const FileStamp& now = mapped.value->stamp();
    if (now.size != *size) {
        return store_change(ticker, path, "size " + std::to_string(*size) + " -> " +
                                              std::to_string(now.size) + " bytes");
    }
    // With block checksums the content decides, as for CSV files: a copy with new times stays
    // valid.
    if (blocks.empty() && now.mtime_ns != *mtime_ns) {
        return store_change(ticker, path, "modification time " + std::to_string(*mtime_ns) +
                                              " -> " + std::to_string(now.mtime_ns) + " ns");
    }
    Result<NpyHeader> header = parse_npy_header(mapped.value->data(), mapped.value->size());
    if (!header.is_ok()) {
        return store_change(ticker, path, header.status.message);
    }
    if (std::string mismatch = npy_mismatch(*header.value, type, shape); !mismatch.empty()) {
        return store_change(ticker, path, "header says " + mismatch);
    }
    std::uint64_t elements = 1;
    for (const std::uint64_t extent : shape) {
        elements *= extent;
    }
    const std::size_t offset = header.value->data_offset;
    // The typed pointers made later start at this offset, so it must be a multiple of 8 for
    // doubles and int64 values.
    if (offset % alignof(std::int64_t) != 0) {
        return store_change(ticker, path, "data at offset " + std::to_string(offset) +
                                              ", not a multiple of 8");
    }
    // Exactly the bytes the header needs: a file cut short or grown under its header was
    // rewritten by something other than a build.
    if (elements > (now.size - offset) / 8 || now.size - offset != elements * 8) {
        return store_change(ticker, path, "holds " + std::to_string(now.size - offset) +
                                              " bytes of data, its header needs " +
                                              std::to_string(elements * 8));
    }
    // An empty block list means content is unchecked. Otherwise there must be one checksum per
    // block of the file's current size.
    if (!blocks.empty() && blocks.size() != block_count(now.size)) {
        return store_change(ticker, path,
                            "the manifest records " + std::to_string(blocks.size()) +
                                " block checksums for a file of " +
                                std::to_string(block_count(now.size)) + " blocks");
    }
    // The outputs are written only after every check passed, so a failure leaves them unchanged.
    data_offset = offset;
    file = std::move(*mapped.value);
    checks = BlockChecks(blocks);
    return {};
}

// The first block of `file` that bytes [offset, offset + length) touch and that changed.
Status block_problem(const std::string& ticker, const fs::path& path, const MappedFile& file,
                     const BlockChecks& checks, std::size_t offset, std::size_t length) {
    // The reported range is the whole changed block, cut at the file's end. With block size B,
    // block 2 reports bytes 2B to the smaller of 3B and the file size.
    const std::size_t block = checks.first_mismatch(file, offset, length);
    if (block == BlockChecks::none) {
        return {};
    }
    const std::size_t begin = block * store_block_bytes;
    const std::size_t end = std::min(file.size(), begin + store_block_bytes);
    return store_change(ticker, path,
                        "bytes " + std::to_string(begin) + " to " + std::to_string(end) +
                            " do not match the checksum the manifest recorded for them");
}

} // namespace

Status map_ticker_store(const ManifestContent& manifest, const TickerStats& stats,
                        StoredRows& out) {
    // The rows file must hold float64 values of shape {rows, columns}, and the times file int64
    // values of shape {rows}. Both are mapped and checked before any pointer is set.
    const std::uint64_t rows = stats.input_rows;
    const std::size_t columns = manifest.store_columns.size();
    std::size_t rows_offset = 0;
    std::size_t times_offset = 0;
    out.ticker = stats.ticker;
    out.rows_path = store_rows_path(manifest.output_dir, stats.ticker);
    out.times_path = store_times_path(manifest.output_dir, stats.ticker);
    if (Status problem = map_store_file(stats.ticker, out.rows_path, stats.rows_file_size,
                                        stats.rows_file_mtime_ns, stats.rows_file_blocks,
                                        NpyType::Float64, {rows, columns}, out.rows_file,
                                        out.rows_blocks, rows_offset);
        !problem.ok()) {
        return problem;
    }
    if (Status problem = map_store_file(stats.ticker, out.times_path, stats.times_file_size,
                                        stats.times_file_mtime_ns, stats.times_file_blocks,
                                        NpyType::Int64, {rows}, out.times_file, out.times_blocks,
                                        times_offset);
        !problem.ok()) {
        return problem;
    }
    out.row_count = static_cast<std::size_t>(rows);
    out.columns = columns;
    // With no rows, or no columns, there is no data to point at, so the pointers are null instead
    // of pointing at the end of the header.
    out.values = rows == 0 || columns == 0
                     ? nullptr
                     : reinterpret_cast<const double*>(out.rows_file.data() + rows_offset);
    out.times = rows == 0 ? nullptr
                          : reinterpret_cast<const std::int64_t*>(out.times_file.data() +
                                                                   times_offset);
    return {};
}

// Checks only the blocks that rows [first, first + count) touch. For example, 4 columns give
// 32-byte rows, so first 10 and count 5 check 160 bytes starting 320 bytes past the data offset.
// The offset is recovered from the value pointer's distance to the start of the mapping.
Status stored_rows_problem(const StoredRows& rows, std::size_t first, std::size_t count,
                           bool times) {
    if (count == 0) {
        return {};
    }
    if (rows.rows_blocks.recorded() && rows.values != nullptr) {
        const std::size_t row_bytes = rows.columns * sizeof(double);
        const auto offset = static_cast<std::size_t>(
            reinterpret_cast<const char*>(rows.values) - rows.rows_file.data());
        if (Status problem = block_problem(rows.ticker, rows.rows_path, rows.rows_file,
                                           rows.rows_blocks, offset + first * row_bytes,
                                           count * row_bytes);
            !problem.ok()) {
            return problem;
        }
    }
    // Times are checked only when the caller reads them and checksums were recorded.
    if (times && rows.times_blocks.recorded() && rows.times != nullptr) {
        const auto offset = static_cast<std::size_t>(
            reinterpret_cast<const char*>(rows.times) - rows.times_file.data());
        return block_problem(rows.ticker, rows.times_path, rows.times_file, rows.times_blocks,
                             offset + first * sizeof(std::int64_t),
                             count * sizeof(std::int64_t));
    }
    return {};
}

// Checks every block of the times file, header included.
Status stored_times_problem(const StoredRows& rows) {
    return block_problem(rows.ticker, rows.times_path, rows.times_file, rows.times_blocks, 0,
                         rows.times_file.size());
}

// Checks the whole rows file, then the whole times file, and returns the first changed block.
Status stored_content_problem(const StoredRows& rows) {
    if (Status problem = block_problem(rows.ticker, rows.rows_path, rows.rows_file,
                                       rows.rows_blocks, 0, rows.rows_file.size());
        !problem.ok()) {
        return problem;
    }
    return stored_times_problem(rows);
}

Status window_problem(const ManifestContent& manifest, const WindowBounds& bounds,
                      const std::string& ticker, std::int64_t start_row, std::int64_t end_row,
                      const std::int64_t* target_start) {
    // A column problem found when the bounds were computed takes precedence over any window check.
    if (!bounds.column_problem.ok()) {
        return bounds.column_problem;
    }
    if (end_row < 0) {
        return integrity("Window end index is negative");
    }
    const std::uint64_t rows = bounds.rows;
    const std::uint64_t seq_length = manifest.seq_length;
    // The copy reads rows start_row .. start_row + seq_length - 1 whatever end_row says.
    if (static_cast<std::uint64_t>(end_row) >= rows || start_row < 0 || seq_length > rows ||
        static_cast<std::uint64_t>(start_row) > rows - seq_length) {
        return integrity("Not enough rows in CSV for window [" + std::to_string(start_row) +
                         ", " + std::to_string(end_row) + "]");
    }
    if (has_target(manifest) && target_start != nullptr) {
        const std::uint64_t length = bounds.target_rows;
        const std::uint64_t horizon = manifest.future_horizon;
        // horizon > length is tested before the subtraction for the same reason. For example, with
        // 50 target rows and horizon 5, target_start may be at most 45.
        if (*target_start < 0 || horizon > length ||
            static_cast<std::uint64_t>(*target_start) > length - horizon) {
            return integrity("Target rows out of bounds for ticker " + ticker);
        }
    }
    return {};
}

} // namespace vantrel::detail
