// The prediction set: quarnel.get_prediction_windows, WindowDataset.get_prediction_windows and
// the PredictionSet they return.

#include "common.hpp"
#include "meta_columns.hpp"
#include "static_covariates.hpp"

#include <pybind11/numpy.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantrel/manifest.hpp"
#include "vantrel/prediction.hpp"
#include "vantrel/window_dataset.hpp"

namespace quarnel_bindings {

namespace {

// The prediction set as Python sees it: arrays that own their memory.
struct PredictionSet {
    // Float32 (windows, seq_length, n_features), its buffer owned through a capsule that
    // owning_tensor makes.
    py::array X;
    // Int32 codes, one per window, indexing tickers.
    py::array ticker;
    py::list tickers;
    // Datetime64[ns], one per window, written through its int64 view in to_python.
    py::array last_time;
    py::array end_row;
    // Ticker name mapped to its row count, for each ticker with too few rows for a window.
    py::dict short_tickers;
    // Known future values after each window, or an empty (0, 0, 0) array.
    py::array X_future;
    // The static covariates of each window's ticker (a Static), or None.
    py::object statics = py::none();
};

// A float32 array of `shape` over the tensor's elements, which it takes over.
py::array owning_tensor(vt::Tensor3&& tensor) {
    // The shape comes from the tensor's three dims even when it has no data, so dims (0, 20, 5)
    // still give a (0, 20, 5) array.
    const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(tensor.dim0),
                                         static_cast<py::ssize_t>(tensor.dim1),
                                         static_cast<py::ssize_t>(tensor.dim2)};
    // With no elements there is nothing to take over: the array allocates its own buffer of that
    // shape and needs no capsule.
    if (tensor.data.empty()) {
        return py::array_t<float>(shape);
    }
    // The elements move into a heap object, and the array points at owned->data(); the capsule's
    // destructor deletes that object once numpy drops the array, so the buffer lives exactly as
    // long as the array.
    auto* owned = new vt::TensorData(std::move(tensor.data));
    py::capsule owner(owned, [](void* p) { delete static_cast<vt::TensorData*>(p); });
    return py::array_t<float>(shape, owned->data(), owner);
}

// Consumes the library's windows, moving the tensors and static covariates out. The window count n
// is the size of windows.tickers, and ticker_codes, end_row and last_time are indexed by that same
// window number.
PredictionSet to_python(vt::PredictionWindows&& windows) {
    const auto n = static_cast<py::ssize_t>(windows.tickers.size());
    PredictionSet out;
    // The code table that the int32 codes index, not one name per window.
    out.tickers = py::cast(windows.ticker_table);
    py::array_t<std::int32_t> codes(n);
    py::array_t<std::int64_t> end_row(n);
    py::array last_time = datetime_ns_array(n);
    auto* times = static_cast<std::int64_t*>(last_time.mutable_data());
    // Copied element by element; last_time's int64 nanoseconds go unchanged into the
    // datetime64[ns] buffer, so a library value of 0 reads as the epoch.
    for (py::ssize_t i = 0; i < n; ++i) {
        const auto w = static_cast<std::size_t>(i);
        codes.mutable_data()[i] = windows.ticker_codes[w];
        end_row.mutable_data()[i] = windows.end_row[w];
        times[i] = windows.last_time[w];
    }
    out.ticker = std::move(codes);
    out.end_row = std::move(end_row);
    out.last_time = std::move(last_time);
    // Keyed by Python str: a ticker with 12 rows maps to 12.
    for (const vt::ShortTicker& ticker : windows.short_tickers) {
        out.short_tickers[py::str(ticker.ticker)] = ticker.rows;
    }
    out.X = owning_tensor(std::move(windows.X));
    out.X_future = owning_tensor(std::move(windows.X_future));
    out.statics = static_to_python(std::move(windows.static_covariates));
    return out;
}

// Builds the options shared by both get_prediction_windows overloads and the WindowDataset method.
// statics is only borrowed, so the table it points to must outlive the call that uses these
// options.
vt::PredictionOptions prediction_options(const py::object& as_of, unsigned thread_count,
                                         const std::optional<std::vector<std::string>>& tickers,
                                         const vt::StaticTable* statics = nullptr) {
    vt::PredictionOptions options;
    options.static_table = statics;
    // Converted here, while the lock is still held and before the work runs unlocked.
    options.as_of = time_to_ns(as_of, "as_of");
    options.thread_count = thread_count;
    options.tickers = tickers;
    return options;
}

// Runs `call(options)` without the interpreter lock, as get_dataset does, and converts its set.
template <class F>
PredictionSet predict(vt::PredictionOptions options, const std::optional<py::function>& progress,
                      F call) {
    // call_interruptible runs the lambda without the interpreter lock and gets the progress
    // callable if one was given. The RunControl it hands in is stored in options before call sees
    // them. The set is converted to Python objects only after call_interruptible returns.
    return to_python(call_interruptible(
        "get_prediction_windows",
        [&](const vt::RunControl& control) {
            options.control = control;
            return call(options);
        },
        callable_or_none(progress)));
}

// Shape as text for __repr__: (3, 20, 5) prints as "(3, 20, 5)", and a one-dimensional (3) prints
// with no trailing comma.
std::string shape_text(const py::array& a) {
    std::string text = "(";
    for (py::ssize_t i = 0; i < a.ndim(); ++i) {
        text += (i == 0 ? "" : ", ") + std::to_string(a.shape(i));
    }
    return text + ")";
}

constexpr const char* prediction_set_doc =
    "The newest window of every ticker, to forecast from: X float32 (windows, seq_length, "
    "n_features) scaled as get_dataset scales, bit for bit; ticker, int32 codes into tickers "
    "(the dataset's ticker code table: every ticker of its manifest in sorted order, as "
    "Dataset.tickers); last_time, the datetime64[ns] time of each window's last row; "
    "end_row, its int64 row (inclusive); short_tickers, the tickers with fewer than seq_length "
    "rows at or before as_of, mapped to the rows they have; X_future, with known columns or "
    "calendar features and targets after the window, their values in the future_horizon rows "
    "after each window (NaN for rows the data does not have yet), else (0, 0, 0); static, the "
    "static covariates of each window's ticker or None. Windows come in manifest order";

constexpr const char* function_doc =
    "The prediction set: for every ticker (in manifest order; with tickers, only those) the "
    "seq_length rows that end on its last row at or before as_of (default: its last row), scaled "
    "with its fitted scalers exactly as get_dataset scales X. as_of takes a datetime (naive is "
    "UTC), a date, numpy.datetime64, pandas.Timestamp, text or integer nanoseconds. max_gap, "
    "window_stride and the target play no part. Tickers with too few rows are listed in "
    "short_tickers, not dropped silently; none with a window gives an empty X. static replaces "
    "the recorded static covariates of the tickers it has rows for, as for get_dataset";

} // namespace
} // namespace quarnel_bindings

QUARNEL_CONSTRUCTED_ONLY(quarnel_bindings::PredictionSet)

namespace quarnel_bindings {
namespace {

void bind_prediction_set(py::module_& m) {
    // Read-only attributes hand out the set's own array objects, so writing into an array's
    // elements changes the set; __len__ counts windows by the ticker column.
    py::class_<PredictionSet>(m, "PredictionSet", prediction_set_doc)
        .def_readonly("X", &PredictionSet::X)
        .def_readonly("ticker", &PredictionSet::ticker)
        .def_readonly("tickers", &PredictionSet::tickers)
        .def_readonly("last_time", &PredictionSet::last_time)
        .def_readonly("end_row", &PredictionSet::end_row)
        .def_readonly("short_tickers", &PredictionSet::short_tickers)
        .def_readonly("X_future", &PredictionSet::X_future)
        .def_readonly("static", &PredictionSet::statics,
                      "The static covariates of each window's ticker (a Static, one row per "
                      "window), or None when the dataset has none")
        .def("__len__", [](const PredictionSet& set) { return set.ticker.size(); })
        .def("__repr__",
             [](const PredictionSet& set) {
                 // Gives, for example, PredictionSet(n_windows=3, X=(3, 20, 5), short_tickers=<1
                 // items>).
                 return "PredictionSet(n_windows=" + std::to_string(set.ticker.size()) +
                        ", X=" + shape_text(set.X) + ", short_tickers=<" +
                        std::to_string(set.short_tickers.size()) + " items>)";
             })
        .def(py::pickle(
            [](const PredictionSet& set) {
                // Eight fields, in the member order of PredictionSet.
                return py::make_tuple(set.X, set.ticker, set.tickers, set.last_time, set.end_row,
                                      set.short_tickers, set.X_future, set.statics);
            },
            [](const py::tuple& state) {
                // Six fields, through short_tickers, is the shortest layout read; any other length
                // outside 6 to 8 is rejected.
                if (state.size() < 6 || state.size() > 8) {
                    throw std::runtime_error("Invalid PredictionSet state");
                }
                // A set pickled before it carried X_future: (0, 0, 0), as without one; before it
                // carried static covariates: none.
                py::array x_future = state.size() >= 7
                                         ? state[6].cast<py::array>()
                                         : py::array(py::array_t<float>(
                                               std::vector<py::ssize_t>{0, 0, 0}));
                // Aggregate initialisation follows the member order, so tuple positions must match
                // it. A seven-field tuple leaves statics None.
                return PredictionSet{state[0].cast<py::array>(), state[1].cast<py::array>(),
                                     state[2].cast<py::list>(),  state[3].cast<py::array>(),
                                     state[4].cast<py::array>(), state[5].cast<py::dict>(),
                                     std::move(x_future),
                                     state.size() == 8 ? py::object(state[7]) : py::none()};
            }));
}

// One get_prediction_windows overload: `Source` is the manifest as an object or as the path of
// its file, whose argument is called `source_name`.
template <class Source> void def_get_prediction_windows(py::module_& m, const char* source_name) {
    // Both overloads share one Python name, so pybind11 chooses between them by the first
    // argument's type.
    m.def(
        "get_prediction_windows",
        [](const Source& source, const py::object& as_of, unsigned thread_count,
           const std::optional<std::vector<std::string>>& tickers,
           const std::optional<py::function>& progress, const py::object& static_table,
           const std::string& static_ticker_column) {
            // A private copy: another Python thread may change a manifest object while the lock
            // is released.
            const Source owned = source;
            // Built while the lock is held and kept on this frame; the options hold only a pointer
            // to it.
            const std::optional<vt::StaticTable> statics = static_table_from_python(
                static_table, static_ticker_column, "get_prediction_windows");
            return predict(
                prediction_options(as_of, thread_count, tickers, statics ? &*statics : nullptr),
                progress, [&](const vt::PredictionOptions& options) {
                    // Reads the private copy, never the caller's object, while the lock is
                    // released.
                    return vt::get_prediction_windows(owned, options);
                });
        },
        py::arg(source_name), py::arg("as_of") = py::none(), py::arg("thread_count") = 0,
        py::arg("tickers") = py::none(), py::arg("progress") = py::none(),
        py::arg("static") = py::none(), py::arg("static_ticker_column") = "ticker", function_doc);
}

// The ManifestContent overload is registered before the path one.
void bind_get_prediction_windows(py::module_& m) {
    def_get_prediction_windows<vt::ManifestContent>(m, "manifest");
    def_get_prediction_windows<std::filesystem::path>(m, "manifest_path");

    // The same on a WindowDataset, over the manifest it was opened from (restricted to its
    // tickers when it was opened with some). Added to the class registered by window_dataset.cpp.
    py::object cls = m.attr("WindowDataset");
    // Attached to the already registered class, so register_window_dataset must run before
    // register_prediction; m.attr fails if WindowDataset is missing.
    cls.attr("get_prediction_windows") = py::cpp_function(
        [](const vt::WindowDataset& wd, const py::object& as_of,
           const std::optional<py::function>& progress, const py::object& static_table,
           const std::string& static_ticker_column) {
            const std::optional<vt::StaticTable> statics = static_table_from_python(
                static_table, static_ticker_column, "get_prediction_windows");
            // The dataset is immutable: its source manifest needs no copy. Its manifest may hold
            // some tickers only; the codes are those of its own table.
            vt::PredictionOptions options = prediction_options(
                as_of, wd.source().thread_count, std::nullopt, statics ? &*statics : nullptr);
            // Points at the dataset's own table rather than copying it. The bound wd stays alive
            // for the whole call, so the pointer stays valid.
            options.ticker_table = &wd.ticker_table();
            // No tickers argument is offered here: the set covers whatever tickers the source
            // manifest holds.
            return predict(options, progress, [&](const vt::PredictionOptions& given) {
                return vt::get_prediction_windows(wd.source().manifest, given);
            });
        },
        py::name("get_prediction_windows"), py::is_method(cls), py::arg("as_of") = py::none(),
        py::arg("progress") = py::none(), py::arg("static") = py::none(),
        py::arg("static_ticker_column") = "ticker",
        "The prediction set (see quarnel.get_prediction_windows) of the tickers of the manifest "
        "this dataset was opened from, read from its files again; static as for "
        "quarnel.get_prediction_windows");
}

} // namespace

// The class comes first, so the functions that return it name PredictionSet in their docstrings.
void register_prediction(py::module_& m) {
    bind_prediction_set(m);
    bind_get_prediction_windows(m);
}

} // namespace quarnel_bindings
