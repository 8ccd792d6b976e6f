#pragma once

// One ticker's share of a build: its rows, in time order and under the duplicate and
// missing-value policies, become its statistics, scalers and window file (and its row store).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "vantrel/catalog.hpp"
#include "vantrel/config.hpp"
#include "vantrel/csv_io.hpp"
#include "vantrel/status.hpp"
#include "vantrel/ticker_stats.hpp"
#include "vantrel/windows.hpp"
#include "vantrel_internal/file_io.hpp"

namespace vantrel::detail {

/// What building one ticker made.
struct TickerBuilt {
    /// The ticker's statistics, for its catalog slot.
    TickerStats stats;
    /// The rows read, before the policies dropped any.
    std::uint64_t read_rows = 0;
    /// The window file written (or staged under its final name).
    std::filesystem::path window_file;
    /// The first duplicated times of a ticker that kept them (duplicates "keep"), else empty.
    std::string duplicate_note;
};

/// InvalidArgument when a window length of `config` does not fit the signed window walk.
Status check_window_lengths(const DatasetConfig& config);

/// Orders, checks, scales, windows and records the rows of `frame` for `item`; `csv_stamp` is
/// the read file's size and modification time, null for rows that came from no file. Files go
/// to `staged` when given, else in place at once. The frame's columns may be moved out. Fails
/// with InvalidArgument (lengths, fit_end), InputFormat (the rows) or IO (writing files).
Result<TickerBuilt> build_ticker(const DatasetConfig& config, const WorkItem& item, CsvFrame& frame,
                                 const FileStamp* csv_stamp, StagedWrites* staged);

/// The duplicate-time and missing-value policies of the build, applied to the time-ordered rows
/// of `frame` (`file_rows` maps them back to the file's): rows of equal times kept, thinned to
/// one or refused; missing values counted into `stats`, then kept, forward-filled or refused; a
/// column without any value refused (InputFormat). `duplicate_note` gets the first duplicated
/// times when they are kept.
Status apply_row_policies(const DatasetConfig& config, const WorkItem& item, CsvFrame& frame,
                          std::vector<std::uint64_t>& file_rows, const TimeOrder& order,
                          TickerStats& stats, std::string& duplicate_note);

/// The rows of `frame` that hold a missing value, by the part of a window that reads them.
MissingRows missing_rows(const DatasetConfig& config, const CsvFrame& frame);

/// Copies the frame's counts of unparseable cells, for the columns that had any, into `stats`.
void record_unparseable_cells(const CsvFrame& frame, TickerStats& stats);

} // namespace vantrel::detail
