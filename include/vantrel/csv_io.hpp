#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/config.hpp"
#include "vantrel/date_format.hpp"
#include "vantrel/status.hpp"

namespace vantrel {

/// Timestamp of one Date cell in nanoseconds since the Unix epoch (UTC), or empty if not a date.
/// Takes an epoch integer (its unit inferred from its magnitude) or an ISO 8601 calendar text:
/// YYYY-MM-DD, optionally followed by a blank or 'T' and HH[:MM[:SS[.fraction]]] with up to 9
/// fraction digits and an optional zone (Z, +HH:MM, +HHMM, +HH, or '-' likewise), converted to
/// UTC. Impossible dates and times (February 30, month 13, hour 25) are empty.
std::optional<std::int64_t> parse_date_to_ns(std::string_view text);

/// A time value given as text (a time argument rather than a Date cell): every form
/// parse_date_to_ns takes, and also YYYY and YYYY-MM, the start of that year or month in UTC.
std::optional<std::int64_t> parse_time_text(std::string_view text);

/// A Date cell read by an explicit layout: the whole trimmed text must match. Empty when it
/// does not, or when the date or time it names is impossible.
std::optional<std::int64_t> parse_date_with_format(std::string_view text, const DateFormat& format);

/// How a CSV file's header and date cells are read. The defaults are the plain rule: the first
/// header cell is `Date`, and date cells take the forms of parse_date_to_ns.
struct CsvReadOptions {
    /// The timestamp column's header, matched exactly at any position.
    std::optional<std::string> date_column;
    /// An explicit layout for the date cells.
    std::optional<DateFormat> date_format;
    /// The value columns the caller reads (features, targets, known columns). A header that
    /// holds one of them, or the date column, more than once is refused: nothing tells which
    /// cell is meant.
    std::vector<std::string> used_columns;
};

/// The read options of a build or a load: the date column's header and the compiled date
/// layout, when set; fails with the layout's message when it does not compile.
Result<CsvReadOptions> make_csv_read_options(const std::optional<std::string>& date_column,
                                             const std::optional<std::string>& date_format);

/// The read options of a build of `config`: its date column and layout, and the columns it
/// reads (features, targets, known columns) as the used columns.
Result<CsvReadOptions> make_csv_read_options(const DatasetConfig& config);

/// The message for a column of `header` (its cells as written) that `used` names, or that is
/// `date_column`, appearing more than once, e.g. "Column 'close' appears twice in the header
/// of csv/A.csv (columns 3 and 4)", columns counted from 1; "" when there is none. `source`
/// names the file or table. The first such column in header order is reported.
std::string duplicate_column_message(const std::vector<std::string>& header,
                                     std::string_view date_column,
                                     const std::vector<std::string>& used,
                                     std::string_view source);

/// One ticker's CSV file in memory: a timestamp per row and the value columns, column-major.
struct CsvFrame {
    std::vector<std::int64_t> timestamps;
    /// The header cells of the value columns, in file order (the date column left out).
    std::vector<std::string> column_names;
    std::vector<std::vector<double>> columns;
    /// Per value column: the cells that were neither empty, nor a missing-value token (NA,
    /// NaN, null, None, N/A, #N/A, -, in any case), nor a number. They are NaN in `columns`.
    std::vector<std::uint64_t> unparseable_cells;
    /// Per value column: the text of the first such cell, empty when there was none.
    std::vector<std::string> first_unparseable;
    /// Per value column: the row (in file order, from 0) of that first cell.
    std::vector<std::uint64_t> first_unparseable_row;
    /// For each empty line of the file, the rows read before it: with them a row's line number
    /// can be told (line_of_row).
    std::vector<std::uint64_t> empty_line_rows;
};

/// The line of the file that held row `row` (in file order, from 0) of `frame`: the header is
/// line 1, and empty lines count.
std::uint64_t line_of_row(const CsvFrame& frame, std::uint64_t row);

/// The message for a configured column that `column_names` lacks, e.g.
/// "Feature column not found in CSV: Open (columns: Date, close, volume; closest: 'open')":
/// `kind` is "Feature" or "Target"; the list starts with the date column's header and names
/// the first 20 columns and how many more there are; the closest name (same letters in another
/// case, or a small edit distance) is named when there is one.
std::string column_not_found_message(std::string_view kind, std::string_view name,
                                     std::string_view date_column,
                                     const std::vector<std::string>& column_names);

/// Checks that `column_names` holds every configured column, in the order a missing one is
/// reported: features, targets, known columns. The first one missing fails with InputFormat and
/// column_not_found_message, whose column list starts with `date_column` ("Date" when absent).
Status check_required_columns(const std::vector<std::string>& features,
                              const std::vector<std::string>& targets,
                              const std::vector<std::string>& known,
                              const std::optional<std::string>& date_column,
                              const std::vector<std::string>& column_names);

/// Size and modification time of a file as it was read, to tell later whether it changed.
struct FileStamp {
    std::uint64_t size = 0;
    /// Nanoseconds since the Unix epoch.
    std::int64_t mtime_ns = 0;
    /// Checksum (XXH3) of every byte of the file as stored, when the reader read them all.
    std::optional<std::uint64_t> checksum;
};

/// What order_rows_by_time found and did.
struct TimeOrder {
    /// Whether rows moved: false when the timestamps were already non-decreasing.
    bool reordered = false;
    /// Rows whose timestamp equals the previous row's, in time order.
    std::uint64_t duplicate_timestamps = 0;
};

/// Puts the rows of `frame` in time order: a stable sort by timestamp (rows with equal
/// timestamps keep their file order), applied to the timestamps and every value column. A
/// frame already in order costs one pass over its timestamps and is left untouched. Every
/// column must hold one value per timestamp; std::invalid_argument otherwise. With `file_rows`,
/// a frame that had to move gets there the file row of each row in time order; it is left
/// empty when the rows stayed in file order.
TimeOrder order_rows_by_time(CsvFrame& frame, std::vector<std::uint64_t>* file_rows = nullptr);

/// A value column a row policy looks at: its position in CsvFrame::columns, and whether its
/// scaler is LogStandard (whose values at or below -1 have no logarithm, so count as missing).
struct PolicyColumn {
    std::size_t index = 0;
    bool log_standard = false;
};

/// The columns of `frame` named in `names` (in that order; a name the frame lacks is left out),
/// `log_standard(name)` saying which of them are read through LogStandard. `found`, when given,
/// gets their names.
std::vector<PolicyColumn> policy_columns(const CsvFrame& frame,
                                         const std::vector<std::string>& names,
                                         const std::function<bool(const std::string&)>& log_standard,
                                         std::vector<std::string>* found = nullptr);

/// Whether a value of a column counts as missing.
inline bool is_missing_value(double value, bool log_standard) {
    return value != value || (log_standard && value <= -1.0);
}

/// Keeps one row per timestamp of the time-ordered `frame`: the first of each run of equal
/// timestamps (`keep_last` false) or the last. `file_rows`, when not empty, is thinned alike.
/// Returns the rows dropped.
std::uint64_t drop_duplicate_times(CsvFrame& frame, bool keep_last,
                                   std::vector<std::uint64_t>* file_rows = nullptr);

/// Fills each missing value of `columns` with the value of the row before, in the time-ordered
/// `frame`, and drops the leading rows in which any of them has no earlier value. `file_rows`,
/// when not empty, loses the same rows. Returns the rows dropped.
std::uint64_t forward_fill(CsvFrame& frame, const std::vector<PolicyColumn>& columns,
                           std::vector<std::uint64_t>* file_rows = nullptr);

/// A time as messages show it: "2024-01-02T03:04:05Z" (with the fraction when there is one) for
/// UTC nanoseconds, the number itself for ordinal times.
std::string time_for_message(std::int64_t time, TimeMode mode);

/// Splits one CSV line into trimmed cells; double quotes toggle quoting and are dropped.
void split_csv_line(std::string_view line, std::vector<std::string>& cells);

/// The parameters of one fitted scaler with the fold, time span, ticker and features it belongs to.
struct ScalerArtifact {
    std::int32_t fold_index = 0;
    std::int64_t train_start_ns = 0;
    std::int64_t train_end_ns = 0;
    std::string ticker;
    std::string feature_set_version;
    std::string schema_hash;
    std::string scaler_type;
    std::vector<std::string> feature_names;
    std::vector<double> param_a;
    std::vector<double> param_b;
};

/// Stateless CSV input and output operations.
class CsvIO {
public:
    /// Reads a time-series CSV file into `frame`; false with `error` set on failure. A path that
    /// is not a regular file (a FIFO, a directory, a device) is refused before anything is read.
    static bool read_time_series_csv(const std::filesystem::path& path, CsvFrame* frame,
                                     std::string& error);
    /// read_time_series_csv with another date column or an explicit date layout.
    static bool read_time_series_csv(const std::filesystem::path& path, CsvFrame* frame,
                                     std::string& error, const CsvReadOptions& options);
    /// read_time_series_csv that also gives the size and modification time of the file it read
    /// (from the open file itself, not a second look-up of the path).
    static bool read_time_series_csv_stamped(const std::filesystem::path& path, CsvFrame* frame,
                                             std::string& error, FileStamp& stamp,
                                             const CsvReadOptions& options = {});

    /// Writes `artifacts` as a scaler artifacts CSV, replacing the file or adding to it.
    static bool write_scaler_artifacts_csv(const std::filesystem::path& path,
                                           const std::vector<ScalerArtifact>& artifacts,
                                           std::string& error, bool append = false);
    /// Reads the records of a scaler artifacts CSV into `artifacts`; false with `error` set.
    static bool read_scaler_artifacts_csv(const std::filesystem::path& path,
                                          std::vector<ScalerArtifact>* artifacts,
                                          std::string& error);
};

} // namespace vantrel
