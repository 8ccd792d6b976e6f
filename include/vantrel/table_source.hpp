#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vantrel/arrow_c.hpp"
#include "vantrel/csv_io.hpp"
#include "vantrel/status.hpp"

namespace vantrel {

/// One ticker's rows in memory, as the CSV reader gives them for a file: the build's input
/// when it comes from tables rather than a directory.
struct TickerFrame {
    /// Normalised ticker name (ticker_name_of_stem).
    std::string ticker;
    CsvFrame frame;
};

/// How a table is read into ticker frames.
struct TableReadOptions {
    /// The column naming each row's ticker (a long table of many tickers): text, large text,
    /// text views or dictionary-encoded text. Its values are normalised as CSV file stems are.
    std::optional<std::string> ticker_column;
    /// The ticker of every row when there is no ticker column (a table of one ticker);
    /// normalised as a CSV file stem is.
    std::optional<std::string> ticker;
    /// The date column's name (`Date` when unset) and the layout of text dates, as for a CSV
    /// file (make_csv_read_options).
    CsvReadOptions read;
};

/// Reads every batch of an Arrow C stream into one frame per ticker, the frame the CSV reader
/// would give for the same rows: timestamps in nanoseconds UTC (timestamps of any unit and
/// zone, date32, date64, integer epochs with their unit inferred as in a CSV cell, or text read
/// as a CSV date cell), every other column but the ticker column as a value column in schema
/// order (any integer or floating type; nulls are NaN). Rows keep their table order within a
/// ticker; tickers come in order of first appearance. Exactly one of `ticker_column` and
/// `ticker` must be set.
///
/// Takes ownership of `stream`: the struct is moved out (its release set to null) and the
/// stream, its schema and every batch are released exactly once, whatever the outcome.
/// Fails with InputFormat naming the column (and row) for a missing column, an unsupported
/// column type, a null or unreadable date or ticker; with the producer's own message when
/// the stream fails.
Result<std::vector<TickerFrame>> read_arrow_stream(ArrowArrayStream* stream,
                                                   const TableReadOptions& options);

} // namespace vantrel
