/*
 * Exposes the library's windowed dataset to Python as a WindowMeta record type and a Dataset
 * class. The X, Y and X_future properties are NumPy arrays that point straight into the C++
 * tensors, and each array keeps the Python Dataset alive. meta_arrays turns the per-window
 * metadata into typed columns plus the ticker code table. inverse_targets and inverse_features
 * come from one lambda factory, which picks the scaled part and its column count and then hands
 * the work to unscaled_copy. register_dataset binds WindowMeta first, then Dataset, then publishes
 * the record-list type.
 */
#include "common.hpp"
#include "record_lists.hpp"
#include "meta_columns.hpp"
#include "records.hpp"
#include "static_covariates.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "vantrel/dataset.hpp"
#include "vantrel/tensor.hpp"
#include "vantrel/windows.hpp"

namespace quarnel_bindings {

namespace {

// WindowMeta and Dataset have shared holders for the references of Dataset.meta
// (record_lists.hpp).
void bind_window_meta(py::module_& m) {
    py::class_<vt::WindowMeta, std::shared_ptr<vt::WindowMeta>> cls(m, "WindowMeta");
    cls.def(py::init<>())
        .def_readwrite("ticker", &vt::WindowMeta::ticker)
        .def_readwrite("start_row", &vt::WindowMeta::start_row)
        .def_readwrite("end_row", &vt::WindowMeta::end_row)
        .def_readwrite("target_start", &vt::WindowMeta::target_start)
        .def_readwrite("target_end", &vt::WindowMeta::target_end);
    def_record_protocols(cls);
}

// The window metadata as columns in X order: int32 ticker codes indexing `tickers` (the
// dataset's ticker code table), int64 rows with -1 for an absent target bound, and the times of
// the window's bounding rows.
py::dict meta_arrays(const vt::Dataset& dataset) {
    const std::vector<vt::WindowMeta>& meta = dataset.meta;
    const auto n = static_cast<py::ssize_t>(meta.size());
    // One slot per window in each column; with no windows every array has length zero.
    MetaColumns columns(n);
    const MetaColumns::RowColumns rows = columns.row_columns();
    // Fills rows.ticker with each window's code and returns the table those codes index. It runs
    // before the loop because the loop reads rows.ticker[i] back.
    const std::vector<std::string> table = vt::window_ticker_codes(dataset, rows.ticker);
    for (py::ssize_t i = 0; i < n; ++i) {
        // Writes row i's bounds from meta[i] and passes back the code already computed for it, so
        // the window's ticker is not looked up a second time.
        rows.set(i, rows.ticker[i], meta[static_cast<std::size_t>(i)]);
    }
    // The time columns are filled from the dataset after the row columns, as a separate pass.
    vt::window_times(dataset, columns.time_columns());
    // The code table goes into the result together with the columns, so the dict carries the table
    // that its codes index.
    return columns.into_dict(py::cast(table));
}

// Example: dims 100, 30 and 5 give "(100, 30, 5)". Used only by __repr__.
std::string shape_text(const vt::Tensor3& tensor) {
    return "(" + std::to_string(tensor.dim0) + ", " + std::to_string(tensor.dim1) + ", " +
           std::to_string(tensor.dim2) + ")";
}

// Dataset.inverse_targets or Dataset.inverse_features, as `part` says.
auto dataset_inverse(vt::ScaledValues part) {
    // part is captured by value because the returned callable is bound as a method and outlives
    // this call.
    return [part](const vt::Dataset& dataset, const py::object& pred, const py::object& index) {
        // The number of scaled columns is Y's last dimension for targets and X's for features. For
        // example, Y of shape (N, 5, 2) gives 2 columns.
        const auto columns = static_cast<std::size_t>(
            part == vt::ScaledValues::Targets ? dataset.Y.dim2 : dataset.X.dim2);
        return unscaled_copy(pred, index, columns, part,
                             [&](const std::int64_t* idx, std::size_t n, std::size_t steps,
                                 double* values) {
                                 // The callback captures dataset by reference, so it may only run
                                 // while unscaled_copy is executing, which is the case here.
                                 return vt::inverse_scale(dataset, part, idx, n, steps, values);
                             });
    };
}

// Dataset with the zero-copy views of its tensors.
void bind_dataset(py::module_& m) {
    // A float32 view of `tensor` kept alive by `owner`; a tensor without storage gives a fresh
    // empty array, since a view needs memory to point at.
    const auto tensor_view = [](vt::Tensor3& tensor, py::handle owner) -> py::array {
        // Negative dimensions are refused before they are cast to Py_ssize_t and multiplied into
        // strides.
        if (tensor.dim0 < 0 || tensor.dim1 < 0 || tensor.dim2 < 0) {
            throw std::invalid_argument("Tensor dimensions must be non-negative");
        }
        constexpr auto element = static_cast<py::ssize_t>(sizeof(float));
        py::ssize_t middle = 0;
        // The stride of the step axis in bytes is dim2 * 4. For example, dim2 = 5 gives 20.
        if (__builtin_mul_overflow(static_cast<py::ssize_t>(tensor.dim2), element, &middle)) {
            throw std::overflow_error("Tensor stride (sequence) exceeds Py_ssize_t range");
        }
        py::ssize_t outer = 0;
        // The stride of the window axis is dim1 times the step stride. For example, dim1 = 30
        // gives 600, so the layout is row-major and contiguous.
        if (__builtin_mul_overflow(static_cast<py::ssize_t>(tensor.dim1), middle, &outer)) {
            throw std::overflow_error("Tensor stride (window) exceeds Py_ssize_t range");
        }
        std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(tensor.dim0),
                                       static_cast<py::ssize_t>(tensor.dim1),
                                       static_cast<py::ssize_t>(tensor.dim2)};
        std::vector<py::ssize_t> strides{outer, middle, element};
        if (tensor.data.data() == nullptr) {
            return py::array(py::dtype::of<float>(), shape, strides);
        }
        // owner becomes the array's base, so the Dataset cannot be freed while a view of its
        // storage exists.
        return py::array(py::dtype::of<float>(), shape, strides, tensor.data.data(), owner);
    };
    py::class_<vt::Dataset, std::shared_ptr<vt::Dataset>> cls(m, "Dataset");
    cls.def(py::init<>())
        .def_property_readonly("X",
                               [tensor_view](py::object self) {
                                   // self is taken as a py::object rather than a reference so that
                                   // it can serve as the view's owner.
                                   return tensor_view(self.cast<vt::Dataset&>().X, self);
                               })
        .def_property_readonly("Y",
                               [tensor_view](py::object self) {
                                   return tensor_view(self.cast<vt::Dataset&>().Y, self);
                               })
        .def_property_readonly(
            "X_future",
            [tensor_view](py::object self) {
                return tensor_view(self.cast<vt::Dataset&>().X_future, self);
            },
            "The known-ahead values (known columns, then the calendar pairs) of each window's "
            "target rows, (windows, horizon, n_known), when the targets lie after the window; "
            "else (0, 0, 0), as Y is without a target");
    def_record_list<vt::Dataset, vt::WindowMeta, &vt::Dataset::meta>(cls, "meta");
    cls.def_readonly("tickers", &vt::Dataset::tickers,
                     "The ticker code table: every ticker name of the dataset's manifest in "
                     "sorted order, whichever tickers this load holds; a ticker's code "
                     "(meta_arrays()['ticker']) is its position here");
    cls.def_property_readonly(
        "static",
        [](const vt::Dataset& dataset) {
            return static_to_python(std::optional<vt::StaticCovariates>(dataset.static_covariates));
        },
        "The static covariates of each window's ticker (a Static, one row per window in X "
        "order), or None when the dataset has none");
    cls.def(
           "meta_arrays",
           &meta_arrays,
           "The window metadata as NumPy arrays, one entry per window in X order: 'ticker' "
           "(int32 codes into 'tickers', the dataset's ticker code table as Dataset.tickers), "
           "'start_row', 'end_row' (inclusive), 'target_start' and 'target_end' (exclusive; "
           "int64, -1 where the window has no target), and as datetime64[ns] the times of rows "
           "start_row ('start_time'), end_row ('end_time'), target_start ('target_start_time') "
           "and target_end - 1 ('target_end_time'; NaT where the window has no target). Rows "
           "count in the ticker's time order")
        .def("inverse_targets", dataset_inverse(vt::ScaledValues::Targets), py::arg("pred"),
             py::arg("index") = py::none(),
             "Maps an array shaped like Y, (windows, steps, targets), or like a batch's Y back to "
             "raw units by each window's own ticker's target scalers; index gives the window of "
             "each row (None: row k is window k). A float64 copy; targets the dataset holds raw "
             "come back unchanged")
        .def("inverse_features", dataset_inverse(vt::ScaledValues::Features), py::arg("pred"),
             py::arg("index") = py::none(),
             "Maps an array shaped like X, (windows, steps, features), back to raw units by each "
             "window's own ticker's feature scalers; index as for inverse_targets. A float64 copy")
        .def("__repr__",
             [](const vt::Dataset& dataset) {
                 // Example: "Dataset(n_windows=100, X=(100, 30, 5), Y=(100, 5, 2), meta=<100
                 // items>)".
                 return "Dataset(n_windows=" + std::to_string(dataset.n_windows()) +
                        ", X=" + shape_text(dataset.X) + ", Y=" + shape_text(dataset.Y) +
                        ", meta=<" + std::to_string(dataset.meta.size()) + " items>)";
             })
        .def("__len__", &vt::Dataset::n_windows)
        .def("n_windows", &vt::Dataset::n_windows)
        .def("seq_length", &vt::Dataset::seq_length)
        .def("n_features", &vt::Dataset::n_features)
        .def("n_target_features", &vt::Dataset::n_target_features)
        .def("horizon", &vt::Dataset::horizon)
        .def("aligned_by_window_and_time", &vt::Dataset::aligned_by_window_and_time);
}

} // namespace

void register_dataset(py::module_& m) {
    // WindowMeta is registered ahead of Dataset, whose meta member holds WindowMeta records.
    bind_window_meta(m);
    bind_dataset(m);
    // The type of the lists read from record-list members, reachable by the name it reports.
    m.attr("_RecordList") = record_list_type();
}

} // namespace quarnel_bindings
