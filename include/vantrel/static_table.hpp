#pragma once

// A table of per-ticker attributes (sector, exchange, currency, listing size): one row per
// ticker, read from a CSV file or an Arrow C stream, or made by a caller. Every cell is kept as
// text, numbers in their shortest round-trip form, so that the build can record each ticker's
// values in the manifest exactly as given and a load can encode them again.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/arrow_c.hpp"
#include "vantrel/status.hpp"

namespace vantrel {

/// One row per ticker of attribute columns.
struct StaticTable {
    /// The attribute columns in table order (the ticker column is not one of them).
    std::vector<std::string> columns;
    /// Per column: 1 when every value it has is a number (the column is scaled), 0 when it
    /// holds text (the column is encoded as category codes).
    std::vector<std::uint8_t> numeric;
    /// The normalised ticker of each row.
    std::vector<std::string> tickers;
    /// rows x columns cells, row-major; an empty cell is a missing value.
    std::vector<std::string> cells;

    /// The cell of row `row`, column `column`.
    const std::string& cell(std::size_t row, std::size_t column) const {
        return cells[row * columns.size() + column];
    }
};

/// The text a number is kept as: its shortest form that reads back to the same double; empty
/// (missing) for NaN.
std::string static_number_text(double value);

/// Reads `text` whole as a number; false when it is not one. "nan" and "NaN" read as NaN.
bool parse_static_number(std::string_view text, double& value);

/// Checks a table made by a caller: as many numeric flags as columns, as many cells as rows x
/// columns, no empty or repeated ticker or column, numeric columns whose cells are numbers.
/// Fails with InvalidArgument naming the first problem.
Status check_static_table(const StaticTable& table);

/// Reads a CSV file of one row per ticker: a header line, the ticker column named
/// `ticker_column`, every other column an attribute. A column whose non-empty cells are all
/// numbers is numeric; cells may be quoted with double quotes. Tickers are normalised as CSV file
/// stems are. Fails with NotFound for a missing file, InputFormat for a file without the ticker
/// column, a row of another width, an empty or repeated ticker.
Result<StaticTable> read_static_csv(const std::filesystem::path& path,
                                    const std::string& ticker_column);

/// Reads an Arrow C stream of one row per ticker: the
/// ticker column and the attribute columns may be text (utf8, large utf8, views, or
/// dictionary-encoded text), the attributes also integers or floats (numeric). Nulls are
/// missing values. Takes ownership of `stream` and releases it
/// before returning. Fails with InputFormat as read_static_csv does, and for a column of
/// another type.
Result<StaticTable> read_static_arrow_stream(ArrowArrayStream* stream,
                                             const std::string& ticker_column);

} // namespace vantrel
