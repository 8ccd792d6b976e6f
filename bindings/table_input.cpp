/*
 * Turns a build's `source=` into row tables read through the Arrow C stream interface, one per
 * table read. tables_from_source sorts the source into one of three kinds. A path is either a
 * directory, whose Parquet files are each read under a ticker taken from the file name, or one
 * Parquet file split by `ticker_column`. A mapping gives each value its key as the ticker, and
 * each value may be a path or a stream object. Anything else must export `__arrow_c_stream__` or
 * offer `to_reader`. Each table is read by read_stream_object, which takes the stream out of its
 * capsule and hands it to open_arrow_stream; Parquet files are first loaded as tables by pyarrow
 * or polars.
 */
#include "table_input.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "vantrel/arrow_c.hpp"
#include "vantrel/ticker_name.hpp"

namespace quarnel_bindings {

namespace fs = std::filesystem;

namespace {

// Shared by both refusals of a source, so the list of accepted kinds reads the same wherever a
// source is turned down.
constexpr const char* kSourceKinds =
    "an object with __arrow_c_stream__ (a pyarrow Table or RecordBatchReader, a polars or "
    "pandas DataFrame), a mapping of ticker to such tables, or the path of a Parquet file or of "
    "a directory of per-ticker Parquet files";

bool exports_stream(const py::handle& object) {
    return py::hasattr(object, "__arrow_c_stream__");
}

// The rows of one table object through its Arrow C stream. The stream struct is moved out of
// the capsule by open_arrow_stream, which marks the capsule's copy released, so the capsule's
// destructor has nothing left to release.
vt::TableRows read_stream_object(const py::handle& table,
                                                const vt::TableReadOptions& options) {
    // A new reference, so `producer` can be replaced by the reader below without touching the
    // caller's handle.
    py::object producer = py::reinterpret_borrow<py::object>(table);
    if (!exports_stream(producer) && py::hasattr(producer, "to_reader")) {
        // A dataset scanner gives its stream through a reader.
        producer = producer.attr("to_reader")();
    }
    if (!exports_stream(producer)) {
        throw py::type_error(std::string("source must be ") + kSourceKinds + ", not " +
                             std::string(py::str(py::type::of(table).attr("__name__"))));
    }
    const py::object capsule = producer.attr("__arrow_c_stream__")();
    // The name is checked first because PyCapsule_GetPointer with a wrong name returns null and
    // sets a Python error.
    if (!PyCapsule_IsValid(capsule.ptr(), "arrow_array_stream")) {
        throw py::type_error("__arrow_c_stream__ did not return a PyCapsule named "
                             "'arrow_array_stream'");
    }
    auto* stream = static_cast<ArrowArrayStream*>(
        PyCapsule_GetPointer(capsule.ptr(), "arrow_array_stream"));
    // Failures of the stream reader pass through unwrap under the label build_dataset.
    return unwrap(vt::open_arrow_stream(stream, options), "build_dataset");
}

// A Parquet file as a table, by pyarrow when installed, else by polars.
py::object read_parquet(const fs::path& path) {
    // pyarrow is tried first. Only an ImportError moves on to polars, so a failure while reading
    // an unreadable file in pyarrow is not retried with polars.
    for (const auto& [module, function] : {std::pair{"pyarrow.parquet", "read_table"},
                                           std::pair{"polars", "read_parquet"}}) {
        try {
            return py::module_::import(module).attr(function)(path.string());
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_ImportError)) {
                throw;
            }
        }
    }
    // Reached only when both imports failed.
    throw StatusError(vt::ErrorCode::InvalidArgument,
                      "Reading Parquet files needs pyarrow or polars, and neither is installed: " +
                          path.string());
}

bool is_path(const py::handle& object) {
    // bytes count as a path too, and any os.PathLike is recognised by its `__fspath__`.
    return py::isinstance<py::str>(object) || py::isinstance<py::bytes>(object) ||
           py::hasattr(object, "__fspath__");
}

bool is_mapping(const py::handle& object) {
    // Any registered Mapping counts, not only dict.
    const py::object mapping = py::module_::import("collections.abc").attr("Mapping");
    return py::isinstance(object, mapping);
}

// The per-ticker Parquet files of `dir` (hidden files left out), in name order.
std::vector<fs::path> parquet_files_in(const fs::path& dir) {
    std::vector<fs::path> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        const fs::path& path = entry.path();
        // Names starting with a dot are skipped, as are subdirectories and files with another
        // extension.
        if (entry.is_regular_file() && path.extension() == ".parquet" &&
            path.filename().native().front() != '.') {
            files.push_back(path);
        }
    }
    // Sorted because directory iteration order is unspecified; this fixes the order of the
    // returned tables.
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace

std::vector<vt::TableRows> tables_from_source(const py::handle& source,
                                              const std::optional<std::string>& ticker_column,
                                              const vt::CsvReadOptions& read) {
    vt::TableReadOptions options;
    options.read = read;
    // Paths are tested first, so a str is never taken for a mapping or a stream.
    if (is_path(source)) {
        const fs::path path = source.cast<fs::path>();
        std::error_code ec;
        // With `ec` given, a path that cannot be inspected counts as neither a directory nor a
        // regular file, and ends in the NotFound error below.
        if (fs::is_directory(path, ec)) {
            if (ticker_column) {
                throw py::value_error("ticker_column applies to a single table; the tickers of a "
                                      "directory of Parquet files are their file names");
            }
            const std::vector<fs::path> files = parquet_files_in(path);
            if (files.empty()) {
                throw StatusError(vt::ErrorCode::NotFound,
                                  "No Parquet files found in directory: " + path.string());
            }
            std::vector<vt::TableRows> tables;
            for (const fs::path& file : files) {
                // `options` is reused across files: only the ticker changes, and ticker_column
                // stays unset.
                options.ticker = vt::ticker_name_of_file(file);
                tables.push_back(read_stream_object(read_parquet(file), options));
            }
            return tables;
        }
        if (!fs::is_regular_file(path, ec)) {
            throw StatusError(vt::ErrorCode::NotFound,
                              "Table source does not exist: " + path.string());
        }
        // A single file holds many tickers, so the rows must name theirs.
        if (!ticker_column) {
            throw py::value_error("A Parquet file of many tickers needs ticker_column (or give "
                                  "a directory of one Parquet file per ticker)");
        }
        options.ticker_column = ticker_column;
        std::vector<vt::TableRows> tables;
        tables.push_back(read_stream_object(read_parquet(path), options));
        return tables;
    }
    // An object that is a Mapping but also exports a stream is read as one table, not as a mapping
    // of tables.
    if (is_mapping(source) && !exports_stream(source)) {
        if (ticker_column) {
            throw py::value_error("ticker_column applies to a single table; a mapping names "
                                  "each table's ticker by its key");
        }
        std::vector<vt::TableRows> tables;
        // Tables are read in the mapping's iteration order.
        const py::dict entries(py::reinterpret_borrow<py::object>(source));
        for (const auto& [key, table] : entries) {
            if (!py::isinstance<py::str>(key)) {
                throw py::type_error("The keys of a mapping source must be ticker names (str)");
            }
            options.ticker = key.cast<std::string>();
            // A value that is not a path goes to read_stream_object as it is, which refuses it if
            // it gives no stream.
            tables.push_back(read_stream_object(
                is_path(table) ? read_parquet(table.cast<fs::path>())
                               : py::reinterpret_borrow<py::object>(table),
                options));
        }
        return tables;
    }
    // `to_reader` is accepted here because read_stream_object turns it into a stream.
    if (!exports_stream(source) && !py::hasattr(source, "to_reader")) {
        throw py::type_error(std::string("source must be ") + kSourceKinds + ", not " +
                             std::string(py::str(py::type::of(source).attr("__name__"))));
    }
    if (!ticker_column) {
        throw py::value_error("A table source needs ticker_column, the column naming each "
                              "row's ticker (or give a mapping of ticker to table)");
    }
    options.ticker_column = ticker_column;
    std::vector<vt::TableRows> tables;
    tables.push_back(read_stream_object(source, options));
    return tables;
}

} // namespace quarnel_bindings
