#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common.hpp"
#include "vantrel/csv_io.hpp"
#include "vantrel/table_source.hpp"

namespace quarnel_bindings {

/// The tables of a build's `source=`: an object exporting `__arrow_c_stream__` (with
/// `ticker_column`), a mapping of ticker to such objects, or the path of a Parquet file (with
/// `ticker_column`) or of a directory of per-ticker Parquet files. Their streams are taken with
/// the interpreter lock held, since the producer may need it, and must be destroyed with it
/// held; no column is converted in Python.
std::vector<vt::TableRows> tables_from_source(const py::handle& source,
                                              const std::optional<std::string>& ticker_column,
                                              const vt::CsvReadOptions& read);

} // namespace quarnel_bindings
