#pragma once

// Every integrity check of a built dataset and its message, defined in src/loading/checks.cpp.
// A load runs them in its own order and stops at the first failure; verify_dataset runs the same
// functions over every ticker and lists every failure. Each returns a message, or "" when the
// check passes.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vantrel/csv_io.hpp"
#include "vantrel/manifest.hpp"
#include "vantrel/scaling.hpp"
#include "vantrel/window_dataset.hpp"
#include "vantrel/window_manifest.hpp"
#include "vantrel/windows.hpp"
#include "vantrel_internal/stored_rows.hpp"

namespace vantrel::detail {

namespace fs = std::filesystem;

// Every check returns an ok Status, or a failed one with its message and its kind: a dataset
// that disagrees with itself or its input (InconsistentDataset), a CSV file that is missing
// (NotFound) or cannot be read as the build read it (InputFormat), an argument out of range
// (InvalidArgument). A load fails with the first; verify lists the messages of every one.

/// The ticker files of the input directory, named as discovery names them.
struct CsvIndex {
    /// Normalised ticker name -> its one CSV file.
    std::unordered_map<std::string, fs::path> files;
    /// Tickers that more than one file names ("a.csv" and "A.csv.gz"), with the message naming
    /// two of them (the first two in name order): a load reads neither.
    std::unordered_map<std::string, std::string> duplicates;
};

/// The manifest's own statements before any file is read, in the load's order: a window total
/// of zero, the output directory, the input directory, a ticker name that could leave the output
/// directory. `every` false stops at the first; true lists each (a missing directory counts once
/// however many tickers depend on it). `need_windows` false (a prediction set, which reads the
/// newest rows, not the windows) accepts a window total of zero.
std::vector<Status> manifest_problems(const ManifestContent& manifest, bool every,
                                      bool need_windows = true);

/// No window left to load: after the percentage draw, or inside `time_range` when one was given.
Status no_windows_problem(bool time_range);

/// The message for a dataset whose pieces do not belong together: "Dataset is inconsistent for
/// ticker <ticker>: <what>; rebuild the dataset".
std::string inconsistent(const std::string& ticker, const std::string& what);

/// A ticker listed more than once in the manifest, whose windows would load twice.
Status repeated_ticker_problem(const std::string& ticker);

/// The first ticker of the manifest listed a second time, or null.
const std::string* find_repeated_ticker(const ManifestContent& manifest);

/// Reads the window file of `stats`'s ticker into `rows` and `checksum`: a missing or unreadable
/// file is a problem (and leaves `rows` empty).
Status read_window_file(const ManifestContent& manifest, const TickerStats& stats,
                             std::vector<WindowRow>& rows, std::uint64_t& checksum);

/// How the records of a ticker's window file (every one, before any is dropped) disagree with its
/// manifest entry, the first of: the record count must be windows_created, every record must span
/// seq_length rows and every target range future_horizon rows, a target range exactly when the
/// manifest names a target column; every row inside the input_rows the build read; every record
/// where the window walk puts it (with the manifest's window_stride, counted back from the newest
/// window; with a max_gap, the count the walk leaves without the windows dropped for gaps and the
/// records in walk order at least a stride apart); the checksum of the bytes read the one the manifest recorded.
Status window_file_problem(const ManifestContent& manifest, const TickerStats& stats,
                                const std::vector<WindowRow>& rows, std::uint64_t checksum);

/// The fast form of read_window_file and window_file_problem for a window file that holds
/// exactly the records the window walk of its manifest entry gives (a manifest without a
/// max_gap, the record count windows_created): true with the walk in `walk` and the checksum's
/// verdict in `inconsistency` (every other check of window_file_problem passes for such a
/// file). False for any other file, or one that cannot be read: read_window_file and
/// window_file_problem then find and word what is wrong with it.
bool read_walk_window_file(const ManifestContent& manifest, const TickerStats& stats,
                           WindowSequence& walk, Status& inconsistency);

/// A scaler of `column` in `ticker` whose kind is not the one the manifest's column_scaler_kinds
/// gives the column (columns it does not name may have any kind).
Status mapped_kind_problem(const ManifestContent& manifest, const std::string& ticker,
                           const std::string& column, const ScalerParams& params);

/// Looks up the scaler parameters of every feature column for `ticker` (the first entry of a
/// repeated name), into `params` when it is not null: the ticker must be in the manifest's index
/// and every feature must have parameters, of the kind column_scaler_kinds gives a named one.
/// When the manifest scales its targets, so must every target column, whose parameters go to
/// `target_params` when it is not null.
Status scaler_problem(const ManifestContent& manifest, const std::string& ticker,
                      std::vector<const ScalerParams*>* params,
                      std::vector<const ScalerParams*>* target_params = nullptr);

/// A feature column, then the target column, that `column_names` (a CSV file's value columns)
/// lacks.
Status column_problem(const ManifestContent& manifest,
                           const std::vector<std::string>& column_names);

/// The message for a ticker without a CSV file in the input directory.
std::string csv_not_found(const std::string& ticker);

/// The message for a ticker whose CSV file could not be read, for `reason`.
std::string csv_unreadable(const std::string& ticker, const std::string& reason);

/// A CSV file whose size, modification time or (when `now` has one) content checksum differs
/// from what the build recorded: its scalers and windows no longer describe it. What a manifest
/// of an older build did not record is not checked.
Status csv_change(const TickerStats& stats, const FileStamp& now);

/// The CSV file of `ticker` in `csv_index`, into `path`: NotFound without one, InputFormat when
/// two files name the ticker.
Status find_csv_file(const CsvIndex& csv_index, const std::string& ticker, const fs::path*& path);

/// The CSV file of a ticker that is not read: present, and (when the build recorded them) of the
/// size and modification time the build read.
Status csv_file_problem(const TickerStats& stats, const CsvIndex& csv_index);

/// csv_file_problem, then, when the build recorded a checksum of the file, every byte of the file
/// read and checked against it (what verify runs).
Status csv_content_problem(const TickerStats& stats, const CsvIndex& csv_index);

/// Maps the row store files of `stats`'s ticker into `out` (rows, times, row count, columns) and
/// checks each against the manifest: present, of the size and modification time the build
/// recorded, and with the header of its rows (float64, input_rows x store_columns, C order) or
/// times (int64, input_rows), of exactly the size that header needs, and with one block checksum
/// recorded per block when any are. The blocks' contents are not read here: reads check the
/// blocks they touch (stored_rows_problem, stored_times_problem). A file that fails is named in
/// an InconsistentDataset failure worded as a CSV file that changed since the build.
Status map_ticker_store(const ManifestContent& manifest, const TickerStats& stats,
                        StoredRows& out);

/// Rows `first` .. `first` + `count` - 1 of `rows`' rows file, and of its times file when
/// `times`, against their recorded block checksums (each block hashed the first time any read
/// asks for it): the failure names the file and the block that changed.
Status stored_rows_problem(const StoredRows& rows, std::size_t first, std::size_t count,
                           bool times);

/// Every block of `rows`' times file against its recorded checksum.
Status stored_times_problem(const StoredRows& rows);

/// Every block of both files of `rows` against its recorded checksum.
Status stored_content_problem(const StoredRows& rows);

/// What a window may read of its ticker's columns, resolved once per ticker.
struct WindowBounds {
    /// Rows of the ticker's file.
    std::uint64_t rows = 0;
    /// Values of each target column; 0 without one.
    std::uint64_t target_rows = 0;
    /// column_problem of the ticker's file: every window of the ticker fails with it.
    Status column_problem;
};

/// Checks that every read of the copy stays inside the columns of window rows `start_row` ..
/// `start_row` + seq_length - 1 and targets `target_start` .. + future_horizon - 1 of `ticker`:
/// the column problem first, then an end row below 0, then the rows.
Status window_problem(const ManifestContent& manifest, const WindowBounds& bounds,
                           const std::string& ticker, std::int64_t start_row,
                           std::int64_t end_row, const std::int64_t* target_start);

} // namespace vantrel::detail
