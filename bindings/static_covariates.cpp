/*
 * Converts static covariates between Python and the library. static_table_from_python accepts
 * None, a CSV path, a {ticker: {column: value}} dict or an Arrow C stream and yields a library
 * StaticTable, and static_default_from_python turns a {column: value} dict into default cell
 * texts. Fitted covariates travel as the Static record. static_to_python hands the library's
 * buffers to NumPy without copying, static_from_python copies them back after checking shapes, and
 * gathered_static builds the record of selected rows from names made once by static_names. Static
 * pickles as a five-item tuple.
 */
#include "static_covariates.hpp"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <utility>
#include <vector>

#include "vantrel/ticker_name.hpp"

namespace quarnel_bindings {

namespace {

// A (rows, columns) array over `values`, which it takes over.
template <class T> py::array owning_matrix(std::vector<T>&& values, std::int64_t rows,
                                           std::size_t columns) {
    // For 3 rows and 2 columns the array is (3, 2) over the moved vector's six elements. An empty
    // vector, as with 3 rows and no columns, gets its own zero-size (3, 0) array instead, since an
    // empty vector's data pointer gives the array nothing to own.
    const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(rows),
                                         static_cast<py::ssize_t>(columns)};
    if (values.empty()) {
        return py::array_t<T>(shape);
    }
    // The vector moves to the heap, and the capsule deletes it when NumPy drops the array, so the
    // elements are never copied and outlive the StaticCovariates they came from.
    auto* owned = new std::vector<T>(std::move(values));
    py::capsule owner(owned, [](void* p) { delete static_cast<std::vector<T>*>(p); });
    return py::array_t<T>(shape, owned->data(), owner);
}

// The text a Python value is kept as: numbers in their shortest form, text as it is, None and
// NaN as missing (empty). Sets `numeric` false for text.
std::string cell_text(const py::handle& value, const std::string& where, bool& numeric) {
    if (value.is_none()) {
        return {};
    }
    // Setting numeric false here lets the caller clear the flag for the whole column.
    if (py::isinstance<py::str>(value)) {
        numeric = false;
        return value.cast<std::string>();
    }
    // bool is tested first because it has __float__ and would otherwise be kept as 1 or 0;
    // anything else with __float__, such as a NumPy scalar, is accepted as a number.
    if (py::isinstance<py::bool_>(value) || !py::hasattr(value, "__float__")) {
        throw py::type_error(where + " must be a number, a str or None, not " +
                             std::string(py::str(py::type::of(value).attr("__name__"))));
    }
    return vt::static_number_text(py::reinterpret_borrow<py::object>(value).cast<double>());
}

// A mapping {ticker: {column: value}} as a table: the columns in order of first appearance, a
// column numeric when none of its values is text.
vt::StaticTable table_from_mapping(const py::dict& mapping) {
    vt::StaticTable table;
    // column_of gives each column name its index in table.columns. Each row's cells wait as
    // (column, text) pairs until every column is known, because the width of the flat cell array
    // is fixed only at the end.
    std::map<std::string, std::size_t> column_of;
    std::vector<std::vector<std::pair<std::size_t, std::string>>> rows;
    for (const auto& [ticker, values] : mapping) {
        if (!py::isinstance<py::str>(ticker)) {
            throw py::type_error("static mapping keys must be ticker names (str)");
        }
        if (!py::isinstance<py::dict>(values)) {
            throw py::type_error("static mapping values must be dicts {column: value}");
        }
        table.tickers.push_back(vt::ticker_name_of_stem(ticker.cast<std::string>()));
        auto& row = rows.emplace_back();
        for (const auto& [column, value] : values.cast<py::dict>()) {
            // Keys are taken by their str(), so 1 and "1" name the same column; for one ticker the
            // later value then overwrites the earlier one in the grid.
            const std::string name = py::str(column);
            const auto [at, added] = column_of.emplace(name, table.columns.size());
            if (added) {
                table.columns.push_back(name);
                table.numeric.push_back(1);
            }
            // None leaves the flag alone, so a column of numbers and None stays numeric, while a
            // single text value anywhere clears it for all tickers.
            bool numeric = true;
            row.emplace_back(at->second,
                             cell_text(value, "static value " + name + " of " +
                                                  table.tickers.back(),
                                       numeric));
            if (!numeric) {
                table.numeric[at->second] = 0;
            }
        }
    }
    // Example: {A: {x: 1}, B: {y: "u"}} gives columns [x, y], numeric [1, 0] and cells [text of 1,
    // "", "", "u"] in row-major order. A cell a ticker did not give stays empty.
    table.cells.assign(table.tickers.size() * table.columns.size(), std::string());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (auto& [c, text] : rows[r]) {
            table.cells[r * table.columns.size() + c] = std::move(text);
        }
    }
    return table;
}

} // namespace

std::optional<vt::StaticTable> static_table_from_python(const py::object& table,
                                                        const std::string& ticker_column,
                                                        const char* function) {
    if (table.is_none()) {
        return std::nullopt;
    }
    // A str is taken as a path before any other check, and so is any object with __fspath__.
    if (py::isinstance<py::str>(table) || py::hasattr(table, "__fspath__")) {
        const auto path = table.cast<std::filesystem::path>();
        return unwrap(vt::read_static_csv(path, ticker_column), function);
    }
    if (py::isinstance<py::dict>(table)) {
        vt::StaticTable read = table_from_mapping(table.cast<py::dict>());
        // Only the dict form is checked here; the CSV and Arrow readers return their own Result,
        // which unwrap handles under the caller's function name.
        if (vt::Status checked = vt::check_static_table(read); !checked.ok()) {
            return unwrap(vt::Result<vt::StaticTable>::failure(std::move(checked)), function);
        }
        return read;
    }
    if (py::hasattr(table, "__arrow_c_stream__")) {
        const py::object capsule = table.attr("__arrow_c_stream__")();
        // The capsule's name is verified before its pointer is read, so a capsule holding some
        // other structure is refused; the capsule local keeps the stream alive through the read.
        if (!PyCapsule_IsValid(capsule.ptr(), "arrow_array_stream")) {
            throw py::type_error("__arrow_c_stream__ did not return a PyCapsule named "
                                 "'arrow_array_stream'");
        }
        auto* stream = static_cast<ArrowArrayStream*>(
            PyCapsule_GetPointer(capsule.ptr(), "arrow_array_stream"));
        return unwrap(vt::read_static_arrow_stream(stream, ticker_column), function);
    }
    throw py::type_error(
        "static must be the path of a CSV file, a dict {ticker: {column: value}} or an object "
        "with __arrow_c_stream__ (a pyarrow Table, a polars or pandas DataFrame), not " +
        std::string(py::str(py::type::of(table).attr("__name__"))));
}

std::optional<vt::StaticDefaults> static_default_from_python(const py::object& defaults) {
    if (defaults.is_none()) {
        return std::nullopt;
    }
    if (!py::isinstance<py::dict>(defaults)) {
        throw py::type_error("static_default must be a dict {column: value}");
    }
    vt::StaticDefaults out;
    for (const auto& [column, value] : defaults.cast<py::dict>()) {
        // Defaults are kept as cell text keyed by str(column), so a later key with the same text
        // replaces an earlier one, and None gives an empty text.
        const std::string name = py::str(column);
        bool numeric = true;
        out[name] = cell_text(value, "static_default " + name, numeric);
    }
    return out;
}

vt::StaticCovariates static_from_python(const StaticRecord& record) {
    vt::StaticCovariates out;
    // Names and vocabularies are copied out of the Python objects; each categorical column needs a
    // vocabularies entry under its name, or the lookup raises.
    out.real_columns = record.real_columns.cast<std::vector<std::string>>();
    out.categorical_columns = record.categorical_columns.cast<std::vector<std::string>>();
    for (const std::string& column : out.categorical_columns) {
        out.vocabularies.push_back(
            record.vocabularies[py::str(column)].cast<std::vector<std::string>>());
    }
    // ensure with forcecast turns another dtype or a non-contiguous array into a C-ordered copy,
    // and returns a null array when the input cannot be converted, which the check below reports.
    const auto real = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(
        record.real);
    const auto codes =
        py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>::ensure(record.codes);
    // Both arrays must be 2-D with one row count and one column per name: real (4, 2) with two
    // real columns and codes (4, 1) with one categorical column pass, but codes (3, 1) does not.
    if (!real || !codes || real.ndim() != 2 || codes.ndim() != 2 ||
        real.shape(0) != codes.shape(0) ||
        real.shape(1) != static_cast<py::ssize_t>(out.real_columns.size()) ||
        codes.shape(1) != static_cast<py::ssize_t>(out.categorical_columns.size())) {
        throw std::runtime_error("Invalid Static state");
    }
    out.rows = real.shape(0);
    // The data are copied, so the library's covariates no longer depend on the Python arrays.
    out.real.assign(real.data(), real.data() + real.size());
    out.codes.assign(codes.data(), codes.data() + codes.size());
    return out;
}

StaticNames static_names(const vt::StaticCovariates& table) {
    // The names are built as Python objects once, so every record gathered with them shares the
    // same lists and dict instead of converting the names on each call.
    StaticNames names;
    names.real_columns = py::cast(table.real_columns);
    names.categorical_columns = py::cast(table.categorical_columns);
    for (std::size_t c = 0; c < table.categorical_columns.size(); ++c) {
        names.vocabularies[py::str(table.categorical_columns[c])] = py::cast(table.vocabularies[c]);
    }
    return names;
}

py::object gathered_static(const vt::StaticCovariates& table, const StaticNames& names,
                           const std::uint32_t* rows, std::size_t n) {
    const auto count = static_cast<py::ssize_t>(n);
    // Fresh arrays of n rows, filled by the library from the n entries of rows; an n of zero gives
    // (0, columns) arrays.
    py::array_t<float> real({count, static_cast<py::ssize_t>(table.real_columns.size())});
    py::array_t<std::int32_t> codes(
        {count, static_cast<py::ssize_t>(table.categorical_columns.size())});
    vt::gather_static_values(table, rows, n, real.mutable_data(), codes.mutable_data());
    return py::cast(StaticRecord{std::move(real), std::move(codes), names.real_columns,
                                 names.categorical_columns, names.vocabularies});
}

py::object static_to_python(std::optional<vt::StaticCovariates>&& statics) {
    if (!statics) {
        return py::none();
    }
    vt::StaticCovariates& s = *statics;
    StaticRecord out;
    // s.real and s.codes are moved into the arrays and not read again; rows and the names are
    // still read from s.
    out.real = owning_matrix(std::move(s.real), s.rows, s.real_columns.size());
    out.codes = owning_matrix(std::move(s.codes), s.rows, s.categorical_columns.size());
    out.real_columns = py::cast(s.real_columns);
    out.categorical_columns = py::cast(s.categorical_columns);
    for (std::size_t c = 0; c < s.categorical_columns.size(); ++c) {
        out.vocabularies[py::str(s.categorical_columns[c])] = py::cast(s.vocabularies[c]);
    }
    return py::cast(std::move(out));
}

void register_static_covariates(py::module_& m) {
    py::class_<StaticRecord>(
        m, "Static",
        "Static covariates of some windows, one row per window: real, float32 (n, "
        "len(real_columns)), the numeric attributes scaled by the standard scaler fitted on the "
        "static table (a missing value is 0.0, the mean); codes, int32 (n, "
        "len(categorical_columns)), the text attributes as codes into their vocabularies (code "
        "k + 1 is vocabularies[column][k]; 0 is a category the build's table lacked, or a missing "
        "value)")
        .def_readonly("real", &StaticRecord::real)
        .def_readonly("codes", &StaticRecord::codes)
        .def_readonly("real_columns", &StaticRecord::real_columns)
        .def_readonly("categorical_columns", &StaticRecord::categorical_columns)
        .def_readonly("vocabularies", &StaticRecord::vocabularies)
        .def("__len__", [](const StaticRecord& s) { return s.real.shape(0); })
        .def("__repr__",
             [](const StaticRecord& s) {
                 return "Static(n=" + std::to_string(s.real.shape(0)) + ", real_columns=" +
                        std::string(py::repr(s.real_columns)) + ", categorical_columns=" +
                        std::string(py::repr(s.categorical_columns)) + ")";
             })
        .def(py::pickle(
            [](const StaticRecord& s) {
                return py::make_tuple(s.real, s.codes, s.real_columns, s.categorical_columns,
                                      s.vocabularies);
            },
            [](const py::tuple& state) {
                // Restoring checks only the item count; shapes are checked only when
                // static_from_python converts the record.
                if (state.size() != 5) {
                    throw std::runtime_error("Invalid Static state");
                }
                return StaticRecord{state[0].cast<py::array>(), state[1].cast<py::array>(),
                                    state[2].cast<py::list>(), state[3].cast<py::list>(),
                                    state[4].cast<py::dict>()};
            }));
}

} // namespace quarnel_bindings
