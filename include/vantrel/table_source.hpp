#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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

/// The rows of an Arrow C stream by ticker: every batch of the stream, kept as the producer
/// made it (not copied), and where each ticker's rows lie in them. fill_frame copies one
/// ticker's rows into a frame; any number of threads may fill frames at once. The batches, the
/// schema and the stream are released exactly once, when the object is destroyed (or when
/// open_arrow_stream fails): destroy it where the producer allows (for a Python producer, with
/// the interpreter lock held).
class TableRows {
public:
    TableRows();
    ~TableRows();
    TableRows(TableRows&& other) noexcept;
    TableRows& operator=(TableRows&& other) noexcept;
    TableRows(const TableRows&) = delete;
    TableRows& operator=(const TableRows&) = delete;

    /// The normalised ticker names, in order of first appearance.
    const std::vector<std::string>& tickers() const;
    /// The number of rows of tickers()[ticker].
    std::uint64_t row_count(std::size_t ticker) const;
    /// Fills `frame` with the rows of tickers()[ticker], as the CSV reader fills it for a file
    /// of the same rows: timestamps in nanoseconds UTC (timestamps of any unit and zone,
    /// date32, date64, integer epochs with their unit inferred as in a CSV cell, or text read
    /// as a CSV date cell), every column but the date and ticker columns as a value column in
    /// schema order (nulls are NaN), rows in table order. Fails with InputFormat naming the
    /// column and the row (counted from 0 over the whole table) of a null or unreadable date.
    Status fill_frame(std::size_t ticker, CsvFrame& frame) const;

    struct State;

private:
    friend Result<TableRows> open_arrow_stream(ArrowArrayStream* stream,
                                               const TableReadOptions& options);
    std::unique_ptr<State> state_;
};

/// Takes every batch of an Arrow C stream and groups its rows by ticker, in one pass over the
/// ticker column (with `ticker_column`), or gives them all to `ticker`; exactly one of the two
/// must be set. Takes ownership of `stream`: the struct is moved out (its release set to null).
/// Fails with InputFormat naming the column for a missing date or ticker column, an
/// unsupported column type (value columns take integers and floats), a null or empty ticker
/// (and its row); with the producer's own message when the stream fails.
Result<TableRows> open_arrow_stream(ArrowArrayStream* stream, const TableReadOptions& options);

/// open_arrow_stream, then every ticker's frame filled, in order of first appearance; the
/// stream is released before it returns.
Result<std::vector<TickerFrame>> read_arrow_stream(ArrowArrayStream* stream,
                                                   const TableReadOptions& options);

} // namespace vantrel
