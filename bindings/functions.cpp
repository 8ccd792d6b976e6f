/*
 * Binds the build and load entry points. build_dataset copies the config, converts every Python
 * argument (on_error, static table, defaults, table sources) while the interpreter lock is held,
 * and runs the build through call_interruptible. Afterwards it raises any interrupt that arrived
 * after the commit and emits RuntimeWarnings for data that was dropped or could not be read.
 * get_dataset and get_feature_scaler each come in two overloads, one taking a manifest object and
 * one taking a manifest path. register_functions binds the build first and then the loaders.
 */
#include "common.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "load_call.hpp"
#include "static_covariates.hpp"
#include "table_input.hpp"
#include "vantrel/config.hpp"
#include "vantrel/dataset.hpp"
#include "vantrel/driver.hpp"
#include "vantrel/listing.hpp"
#include "vantrel/manifest.hpp"
#include "vantrel/merge.hpp"
#include "vantrel/scaling.hpp"

namespace quarnel_bindings {

namespace {

void warn(const std::string& message) {
    // PyErr_WarnEx returns nonzero when a warnings filter turns the warning into an exception.
    // Rethrowing it propagates that error, so later warnings are skipped and the manifest is not
    // returned, although the build has already committed.
    if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) != 0) {
        throw py::error_already_set();
    }
}

// One RuntimeWarning for each thing a build did not use or could not read, so that data lost on
// the way is never silent: columns without a usable value (they scale to nothing but NaN), cells
// that were neither empty, a missing-value token nor a number, duplicate timestamps, columns
// the header repeats, entries of the input directory that were not read, and tickers left out
// by on_error="skip".
void warn_about_build(const vt::ManifestContent& content, const vt::BuildReport& report) {
    // Each entry reads "ticker: column", e.g. "AAA: volume".
    std::vector<std::string> empty;
    for (const auto& [ticker, column] : vt::columns_without_values(content)) {
        empty.push_back(ticker + ": " + column);
    }
    if (!empty.empty()) {
        warn("Columns without any parseable value (ticker: column): " + vt::listed_for_message(empty));
    }
    std::vector<std::string> unparseable;
    std::vector<std::string> duplicates;
    for (const vt::TickerStats& stats : content.ticker_stats) {
        for (const auto& [column, count] : stats.unparseable_cells) {
            // The first bad cell is looked up separately from the count. If it is absent the
            // quotes are left empty. For example, column close of AAA with 3 bad cells, the first
            // being "n/a", gives "AAA close: 3 (first 'n/a')".
            const auto first = stats.first_unparseable.find(column);
            unparseable.push_back(
                stats.ticker + " " + column + ": " + std::to_string(count) + " (first '" +
                (first == stats.first_unparseable.end() ? std::string() : first->second) + "')");
        }
        // Duplicates are reported only under "keep", the mode in which they stay in the data; the
        // message points to the other modes.
        if (stats.duplicate_timestamps > 0 && content.duplicates == "keep") {
            duplicates.push_back(stats.ticker + ": " + std::to_string(stats.duplicate_timestamps));
        }
    }
    if (!unparseable.empty()) {
        warn("Cells that are not numbers were read as NaN (ticker column: count): " +
             vt::listed_for_message(unparseable));
    }
    if (!duplicates.empty()) {
        std::string message = "Rows with the same timestamp as the row before (ticker: count): " +
                              vt::listed_for_message(duplicates);
        // Names the first recorded duplicate as a place and a time to make it easy to find, but
        // only when the report holds one.
        if (!report.duplicate_times.empty()) {
            message += "; the first in " + report.duplicate_times.front().first + ": " +
                       report.duplicate_times.front().second +
                       "; duplicates='first', 'last' or 'fail' keeps one row per time or refuses "
                       "them";
        }
        warn(message);
    }
    // Missing values kept as NaN, once per build: the columns with the most of them first.
    if (content.missing == "keep") {
        // std::map orders the columns by name. The stable sort below then orders them by count,
        // most first, and keeps name order among ties. For example, close 5, open 5 and volume 9
        // list as volume: 9, close: 5, open: 5.
        std::map<std::string, std::uint64_t> by_column;
        std::uint64_t tickers = 0;
        for (const vt::TickerStats& stats : content.ticker_stats) {
            // Counts tickers that have at least one missing value, not the number of missing
            // values.
            tickers += stats.missing_values.empty() ? 0 : 1;
            for (const auto& [column, count] : stats.missing_values) {
                by_column[column] += count;
            }
        }
        if (!by_column.empty()) {
            std::vector<std::pair<std::string, std::uint64_t>> worst(by_column.begin(),
                                                                     by_column.end());
            std::stable_sort(worst.begin(), worst.end(),
                             [](const auto& a, const auto& b) { return a.second > b.second; });
            std::vector<std::string> listed;
            for (const auto& [column, count] : worst) {
                listed.push_back(column + ": " + std::to_string(count));
            }
            // The noun is singular only when exactly one ticker is affected.
            warn("Missing values were kept as NaN in " + std::to_string(tickers) +
                 (tickers == 1 ? " ticker" : " tickers") + " (column: values, most first): " +
                 vt::listed_for_message(listed) +
                 "; missing='drop_windows', 'ffill' or 'fail' leaves them out, fills or "
                 "refuses them");
        }
    }
    // The initializer scopes the vector to this check.
    if (std::vector<std::string> without = vt::tickers_without_windows(content);
        !without.empty()) {
        warn("Tickers without a window (ticker: rows): " + vt::listed_for_message(without));
    }
    // A column the build reads never repeats (the build refuses it); one it does not read may.
    std::vector<std::string> repeated;
    for (const vt::TickerStats& stats : content.ticker_stats) {
        std::vector<std::string> names;
        for (const vt::FeatureScalerParams& scaler : stats.feature_scalers) {
            names.push_back(scaler.feature);
        }
        // Sorting makes equal names adjacent, so each run of repeats can be found in one pass.
        std::sort(names.begin(), names.end());
        for (std::size_t i = 1; i < names.size(); ++i) {
            // A name is reported only at the last position of its run, so it appears once however
            // often it repeats. For example, in [a, b, b, b, c] only i = 3 matches.
            if (names[i] == names[i - 1] && (i + 1 == names.size() || names[i + 1] != names[i])) {
                repeated.push_back(stats.ticker + ": " + names[i]);
            }
        }
    }
    if (!repeated.empty()) {
        warn("Columns that appear more than once in the header were not read (ticker: column): " +
             vt::listed_for_message(repeated));
    }
    if (!report.ignored_files.empty()) {
        warn("Entries of the input directory that are not ticker CSV files were not read: " +
             vt::listed_for_message(report.ignored_files));
    }
    // Each skipped ticker is listed with its reason, e.g. "XYZ (reason)".
    if (!content.skipped_tickers.empty()) {
        std::vector<std::string> skipped;
        for (const auto& [ticker, reason] : content.skipped_tickers) {
            skipped.push_back(ticker + " (" + reason + ")");
        }
        warn("Tickers skipped because they failed: " + vt::listed_for_message(skipped));
    }
}

// A Ctrl-C that came after the build's last check for one, while it committed or later: the
// commit went through, so the interrupt is raised only now, saying what the directory holds.
void raise_interrupt_after_commit(const vt::ManifestContent& content) {
    // Runs any pending Python signal handlers. A zero result means none raised, so there is
    // nothing to report.
    if (PyErr_CheckSignals() == 0) {
        return;
    }
    // Captures the exception the handler raised and clears it from the interpreter, so the message
    // can be built before it is raised again.
    py::error_already_set raised;
    const std::string what =
        content.shard_id.empty()
            ? "the new dataset is in place in " + content.output_dir.string()
            : "the shard's files are staged in " + content.output_dir.string() +
                  " for merge_manifests";
    const std::string message = "Build interrupted after its commit: " + what;
    if (raised.matches(PyExc_KeyboardInterrupt)) {
        // The KeyboardInterrupt is replaced by a new one that carries the message; the captured
        // one is dropped.
        PyErr_SetString(PyExc_KeyboardInterrupt, message.c_str());
        throw py::error_already_set();
    }
    // Another exception from a signal handler stays itself, with the same news as a note.
    raised.value().attr("add_note")(message);
    // Any other exception is rethrown as captured, now with the note attached.
    throw std::move(raised);
}

vt::OnError on_error_from_python(const std::string& text) {
    const std::optional<vt::OnError> on_error = vt::on_error_from_string(text);
    // Example: "retry" raises ValueError("on_error must be 'fail' or 'skip', not 'retry'") before
    // any work starts.
    if (!on_error) {
        throw py::value_error("on_error must be 'fail' or 'skip', not '" + text + "'");
    }
    return *on_error;
}

void bind_build_dataset(py::module_& m) {
    m.def(
        "build_dataset",
        [](const vt::DatasetConfig& config, std::uint32_t thread_count, bool verbose,
           const std::optional<py::function>& progress,
           std::optional<std::vector<std::string>> tickers, bool write_manifest,
           const std::string& on_error, const py::object& source,
           const std::optional<std::string>& ticker_column, const py::object& static_table,
           const py::object& static_default, const std::string& static_ticker_column) {
            // A private copy: `config` lives inside a Python object, and another Python thread
            // may change it while the lock is released.
            const vt::DatasetConfig build_config = config;
            vt::BuildOptions options;
            options.thread_count = thread_count;
            options.verbose = verbose;
            options.tickers = std::move(tickers);
            options.write_manifest = write_manifest;
            options.on_error = on_error_from_python(on_error);
            // The static table is read whole here, with the lock held (a stream's producer may
            // need it); the build only reads it.
            const std::optional<vt::StaticTable> statics =
                static_table_from_python(static_table, static_ticker_column, "build_dataset");
            const std::optional<vt::StaticDefaults> defaults =
                static_default_from_python(static_default);
            // A default has no effect without a table to complete, so giving one alone is refused.
            if (defaults && !statics) {
                throw py::value_error("static_default applies with a static table");
            }
            // The options point into the local optionals. These outlive every build call below
            // because both branches return before this frame ends.
            options.static_table = statics ? &*statics : nullptr;
            options.static_default = defaults ? &*defaults : nullptr;
            vt::BuildReport report;
            // Table branch: the rows come from Python objects instead of the CSV files in
            // config.input_dir.
            if (!source.is_none()) {
                // The streams are taken and their rows grouped by ticker with the lock held
                // (their producers may need it); the workers copy each ticker's rows out of the
                // batches without it; the tables are released here, with it held again.
                vt::CsvReadOptions read =
                    unwrap(vt::make_csv_read_options(build_config), "build_dataset");
                // The tables live in this frame until the return, after the build and the warnings
                // have finished with them.
                const std::vector<vt::TableRows> tables =
                    tables_from_source(source, ticker_column, read);
                vt::ManifestContent content = call_interruptible(
                    "build_dataset",
                    [&](const vt::RunControl& control) {
                        // control is assigned inside the callback so the build sees the RunControl
                        // that call_interruptible created for this run.
                        options.control = control;
                        return vt::build_dataset_from_tables(build_config, tables, options,
                                                             &report);
                    },
                    callable_or_none(progress));
                // The interrupt check comes before the warnings. If a late Ctrl-C is raised, the
                // build's warnings are not shown.
                raise_interrupt_after_commit(content);
                warn_about_build(content, report);
                return content;
            }
            if (ticker_column) {
                // ticker_column names a column of a combined table, so without source it has
                // nothing to apply to and is refused.
                throw py::value_error("ticker_column applies to a table given as source");
            }
            vt::ManifestContent content =
                call_interruptible(
                    "build_dataset",
                    [&](const vt::RunControl& control) {
                        options.control = control;
                        // CSV branch: the same run control and report, with the rows read from
                        // config.input_dir.
                        return vt::build_dataset(build_config, options, &report);
                    },
                    callable_or_none(progress));
            raise_interrupt_after_commit(content);
            warn_about_build(content, report);
            return content;
        },
        py::arg("config"), py::arg("thread_count") = 0, py::arg("verbose") = true,
        py::arg("progress") = py::none(), py::arg("tickers") = py::none(),
        py::arg("write_manifest") = true, py::arg("on_error") = "fail",
        py::arg("source") = py::none(), py::arg("ticker_column") = py::none(),
        py::arg("static") = py::none(), py::arg("static_default") = py::none(),
        py::arg("static_ticker_column") = "ticker",
        "Run the dataset build pipeline and return the manifest; progress(done, total) is called "
        "with the tickers processed, at most every 100 ms and once at the end. With tickers, "
        "only those are built (a shard: shards of one dataset can run at the same time); with "
        "write_manifest=False manifest.json is left alone, the files wait under names of their "
        "own (with the manifest's shard_id) until merge_manifests moves them into place, and "
        "the manifest returned describes the tickers built. on_error='skip' leaves out a ticker that fails instead of failing the "
        "build; the manifest lists it in skipped_tickers with its reason. With source, the rows "
        "come from tables instead of the CSV files of config.input_dir (which may then be None): "
        "an object with __arrow_c_stream__ (a pyarrow Table or RecordBatchReader, a polars or "
        "pandas DataFrame) whose ticker_column names each row's ticker; a mapping of ticker to "
        "such tables; the path of a Parquet file (with ticker_column) or of a directory of "
        "per-ticker Parquet files (ticker = file stem), read by pyarrow, else polars. The date "
        "column is config.date_column or 'Date' (timestamps, dates, integer epochs or text); "
        "every other column is a value column of an integer or floating type, nulls read as "
        "NaN. Tickers are built in name order and the manifest's source is 'table'. With static, "
        "per-ticker attributes recorded in the manifest and loaded as Dataset.static: the path "
        "of a CSV file, a dict {ticker: {column: value}} or an object with __arrow_c_stream__, "
        "one row per ticker, its ticker column named static_ticker_column; numeric columns are "
        "standard-scaled and text columns become codes, both fitted on every row of the table. "
        "A built ticker without a row fails the build unless static_default {column: value} "
        "gives its values");
}

// One get_dataset overload: `Source` is the manifest as an object or as the path of its file,
// whose argument is called `source_name`.
template <class Source>
void def_get_dataset(py::module_& m, const char* source_name, const char* doc) {
    m.def(
        "get_dataset",
        [](const Source& source, double percentage, unsigned thread_count,
           std::optional<std::uint64_t> seed, const py::object& time_range,
           const std::optional<py::function>& progress,
           const std::optional<std::vector<std::string>>& tickers, bool shuffle,
           const py::object& static_table, const std::string& static_ticker_column) {
            // load_options validates and packs the shared load arguments. load_from applies the
            // static table and progress callback and calls the lambda, which is the only part that
            // differs by Source.
            return load_from(
                "get_dataset", source,
                load_options(percentage, thread_count, seed, time_range, tickers, shuffle),
                static_table, static_ticker_column, progress,
                [](const Source& owned, const vt::LoadOptions& options) {
                    return vt::get_dataset(owned, options);
                });
        },
        py::arg(source_name), py::arg("percentage") = 1.0, py::arg("thread_count") = 0,
        py::kw_only(), py::arg("seed") = py::none(), py::arg("time_range") = py::none(),
        py::arg("progress") = py::none(), py::arg("tickers") = py::none(),
        py::arg("shuffle") = true, py::arg("static") = py::none(),
        py::arg("static_ticker_column") = "ticker", doc);
}

// get_dataset and get_feature_scaler, object overload first, then the path overload.
void bind_loading(py::module_& m) {
    // pybind11 tries overloads in the order they are registered, so a manifest object is matched
    // here before any conversion to a path is attempted.
    def_get_dataset<vt::ManifestContent>(
        m, "manifest",
        "Load dataset tensors from a manifest object, optionally specifying a percentage of data "
        "to load; with tickers, only the windows of those tickers. Tickers come in manifest "
        "order; within a ticker the windows are in drawn (random) order, or with shuffle=False "
        "in time order (by start row). With static, a static table (as build_dataset takes) "
        "whose rows replace the recorded attributes of their tickers, encoded with the build's "
        "scalers and vocabularies (a category the build did not see gets code 0)");
    def_get_dataset<std::filesystem::path>(
        m, "manifest_path",
        "Load dataset tensors from a manifest file path, optionally specifying a percentage of "
        "data to load; with tickers, only the windows of those tickers. Tickers come in "
        "manifest order; within a ticker the windows are in drawn (random) order, or with "
        "shuffle=False in time order (by start row); static as for the manifest overload");
    m.def(
        "get_feature_scaler",
        [](const vt::ManifestContent& manifest, const std::string& ticker,
           const std::string& feature) {
            // unwrap raises a failed status labelled "get_feature_scaler"; otherwise the fitted
            // scaler is returned.
            return unwrap(vt::get_feature_scaler(manifest, ticker, feature), "get_feature_scaler");
        },
        py::arg("manifest"), py::arg("ticker"), py::arg("feature"),
        "Fetch a fitted scaler for a ticker/feature pair from an in-memory manifest");
    m.def(
        "get_feature_scaler",
        [](const std::filesystem::path& manifest_path, const std::string& ticker,
           const std::string& feature) {
            // Same as the object overload, but the manifest is read from the file at manifest_path
            // on every call.
            return unwrap(vt::get_feature_scaler(manifest_path, ticker, feature),
                          "get_feature_scaler");
        },
        py::arg("manifest_path"), py::arg("ticker"), py::arg("feature"),
        "Fetch a fitted scaler for a ticker/feature pair by reading manifest.json");
}

} // namespace

void register_functions(py::module_& m) {
    // build_dataset is registered before the loaders; the two groups share no state.
    bind_build_dataset(m);
    bind_loading(m);
}

} // namespace quarnel_bindings
