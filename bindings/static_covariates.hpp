#pragma once

// Static covariates in Python: the `static=` table a build or a load takes, the build's
// `static_default=`, and the Static record that Dataset, Batch and PredictionSet carry.

#include <pybind11/numpy.h>

#include <optional>
#include <string>

#include "common.hpp"

#include "vantrel/static_covariates.hpp"
#include "vantrel/static_table.hpp"

namespace quarnel_bindings {

/// The static covariates of some windows as Python sees them: arrays that own their memory.
struct StaticRecord {
    /// (n, len(real_columns)) float32.
    py::array real;
    /// (n, len(categorical_columns)) int32; 0 is an unknown or missing category.
    py::array codes;
    py::list real_columns;
    py::list categorical_columns;
    /// Column name -> its categories in sorted order (code k + 1 is category k).
    py::dict vocabularies;
};

} // namespace quarnel_bindings

QUARNEL_CONSTRUCTED_ONLY(quarnel_bindings::StaticRecord)

namespace quarnel_bindings {

/// The column names and vocabularies of a table as Python objects, made once and shared by the
/// Static records of the batches of one epoch (a vocabulary may hold many categories).
struct StaticNames {
    py::list real_columns;
    py::list categorical_columns;
    py::dict vocabularies;
};

/// The names of `table`.
StaticNames static_names(const vt::StaticCovariates& table);

/// A Static of the `n` rows `rows` of `table` (each below table.rows), with `names`.
py::object gathered_static(const vt::StaticCovariates& table, const StaticNames& names,
                           const std::uint32_t* rows, std::size_t n);

/// A `static=` argument as a table: None, the path of a CSV file (str or os.PathLike), a mapping
/// {ticker: {column: value}} or an object exporting `__arrow_c_stream__`; `ticker_column` names
/// the ticker column of a file or stream. Read with the interpreter lock held.
std::optional<vt::StaticTable> static_table_from_python(const py::object& table,
                                                        const std::string& ticker_column,
                                                        const char* function);

/// A `static_default=` mapping {column: value} as text; absent for None.
std::optional<vt::StaticDefaults> static_default_from_python(const py::object& defaults);

/// The encoded values of a Static (a copy), as the library holds them.
vt::StaticCovariates static_from_python(const StaticRecord& record);

/// None without static covariates, else a Static taking over the encoded values.
py::object static_to_python(std::optional<vt::StaticCovariates>&& statics);

} // namespace quarnel_bindings
