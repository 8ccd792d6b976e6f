/*
 * Exposes the library's plain records and the dataset to Python through pybind11, each record
 * getting a default constructor and its fields as read-write attributes. Two public entry points
 * register them in groups. register_leading_records binds the status, the scaling records and the
 * per-ticker stats. register_trailing_records binds the window metadata, the manifest content and
 * the dataset, so a caller decides where each group falls in the module's setup. The dataset's
 * tensors are not copied: its X and Y properties return NumPy views into the C++ buffers, kept
 * alive by the Python object that wraps the dataset.
 */
#include "common.hpp"

#include <pybind11/numpy.h>

#include <stdexcept>
#include <vector>

#include "vantrel/catalog.hpp"
#include "vantrel/dataset.hpp"
#include "vantrel/manifest.hpp"
#include "vantrel/scaling.hpp"

namespace quarnel_bindings {

namespace {

void bind_status(py::module_& m) {
    py::class_<vt::Status>(m, "Status")
        .def(py::init<>())
        .def_readwrite("ok", &vt::Status::ok)
        .def_readwrite("message", &vt::Status::message);
}

// ColumnStats, ScalerParams, FittedScaler, FeatureScalerParams.
void bind_scaling_records(py::module_& m) {
    py::class_<vt::ColumnStats>(m, "ColumnStats")
        .def(py::init<>())
        .def_readwrite("mean", &vt::ColumnStats::mean)
        .def_readwrite("std", &vt::ColumnStats::std)
        .def_readwrite("median", &vt::ColumnStats::median)
        .def_readwrite("iqr", &vt::ColumnStats::iqr)
        .def_readwrite("min", &vt::ColumnStats::min)
        .def_readwrite("max", &vt::ColumnStats::max)
        .def_readwrite("n_samples", &vt::ColumnStats::n_samples);

    // stats is a registered ColumnStats, so pybind11's def_readwrite getter returns it tied to
    // this ScalerParams object, and params.stats.mean = 0.0 changes this params rather than a
    // copy.
    py::class_<vt::ScalerParams>(m, "ScalerParams")
        .def(py::init<>())
        .def_readwrite("kind", &vt::ScalerParams::kind)
        .def_readwrite("stats", &vt::ScalerParams::stats)
        .def_readwrite("clip_lo", &vt::ScalerParams::clip_lo)
        .def_readwrite("clip_hi", &vt::ScalerParams::clip_hi);

    // Immutable: params hands out a copy, so changing it leaves the scaler as it was.
    py::class_<vt::FittedScaler>(m, "FittedScaler")
        .def(py::init<>())
        .def("transform", &vt::FittedScaler::transform, py::arg("value"))
        .def("inverse_transform", &vt::FittedScaler::inverse_transform, py::arg("value"))
        .def_property_readonly("params", &vt::FittedScaler::params,
                               py::return_value_policy::copy);

    // params holds a ScalerParams, so, like ScalerParams.stats, it is handed out as a reference
    // into this record and edits made through it stick.
    py::class_<vt::FeatureScalerParams>(m, "FeatureScalerParams")
        .def(py::init<>())
        .def_readwrite("feature", &vt::FeatureScalerParams::feature)
        .def_readwrite("params", &vt::FeatureScalerParams::params);
}

void bind_ticker_stats(py::module_& m) {
    py::class_<vt::TickerStats>(m, "TickerStats")
        .def(py::init<>())
        .def_readwrite("ticker", &vt::TickerStats::ticker)
        .def_readwrite("input_rows", &vt::TickerStats::input_rows)
        .def_readwrite("processed_rows", &vt::TickerStats::processed_rows)
        .def_readwrite("windows_created", &vt::TickerStats::windows_created)
        .def_readwrite("was_sorted", &vt::TickerStats::was_sorted)
        .def_readwrite("scaler_kind", &vt::TickerStats::scaler_kind)
        .def_readwrite("feature_scalers", &vt::TickerStats::feature_scalers);
}

void bind_window_meta(py::module_& m) {
    py::class_<vt::WindowMeta>(m, "WindowMeta")
        .def(py::init<>())
        .def_readwrite("ticker", &vt::WindowMeta::ticker)
        .def_readwrite("start_row", &vt::WindowMeta::start_row)
        .def_readwrite("end_row", &vt::WindowMeta::end_row)
        .def_readwrite("target_start", &vt::WindowMeta::target_start)
        .def_readwrite("target_end", &vt::WindowMeta::target_end);
}

void bind_manifest_content(py::module_& m) {
    // ticker_stats and ticker_index can both be written from Python, and build_ticker_index
    // recomputes the index on demand; nothing in these bindings rebuilds the index when
    // ticker_stats is assigned.
    py::class_<vt::ManifestContent>(m, "ManifestContent")
        .def(py::init<>())
        .def_readwrite("version", &vt::ManifestContent::version)
        .def_readwrite("seq_length", &vt::ManifestContent::seq_length)
        .def_readwrite("future_horizon", &vt::ManifestContent::future_horizon)
        .def_readwrite("feature_columns", &vt::ManifestContent::feature_columns)
        .def_readwrite("target_column", &vt::ManifestContent::target_column)
        .def_readwrite("time_mode", &vt::ManifestContent::time_mode)
        .def_readwrite("row_major", &vt::ManifestContent::row_major)
        .def_readwrite("scaler_kind", &vt::ManifestContent::scaler_kind)
        .def_readwrite("total_tickers", &vt::ManifestContent::total_tickers)
        .def_readwrite("total_windows", &vt::ManifestContent::total_windows)
        .def_readwrite("total_input_rows", &vt::ManifestContent::total_input_rows)
        .def_readwrite("ticker_stats", &vt::ManifestContent::ticker_stats)
        .def_readwrite("ticker_index", &vt::ManifestContent::ticker_index)
        .def_readwrite("input_dir", &vt::ManifestContent::input_dir)
        .def_readwrite("output_dir", &vt::ManifestContent::output_dir)
        .def_readwrite("build_timestamp", &vt::ManifestContent::build_timestamp)
        .def("build_ticker_index", &vt::ManifestContent::build_ticker_index)
        .def(
            "find_stats",
            [](const vt::ManifestContent& content, const std::string& name) -> py::object {
                // A null pointer means find_stats found nothing, which Python sees as None.
                const vt::TickerStats* stats = content.find_stats(name);
                if (stats == nullptr) {
                    return py::none();
                }
                // Copying detaches the result from the manifest: editing the returned stats does
                // not alter content, and a later change to ticker_stats cannot leave the Python
                // object pointing into the manifest's storage.
                return py::cast(*stats, py::return_value_policy::copy);
            },
            py::arg("name"));
}

// Dataset with the zero-copy views of its tensors.
void bind_dataset(py::module_& m) {
    // A float32 view of `tensor` kept alive by `owner`; a tensor without storage gives a fresh
    // empty array, since a view needs memory to point at.
    const auto tensor_view = [](vt::Tensor3& tensor, py::handle owner) -> py::array {
        // NumPy cannot describe a negative extent, so such a tensor is rejected before any stride
        // is computed.
        if (tensor.dim0 < 0 || tensor.dim1 < 0 || tensor.dim2 < 0) {
            throw std::invalid_argument("Tensor dimensions must be non-negative");
        }
        constexpr auto element = static_cast<py::ssize_t>(sizeof(float));
        // The strides are C order in bytes: one float for the innermost step, one row of dim2
        // floats for the middle step and one dim1-by-dim2 block for the outer step. For dims (8,
        // 30, 5) that is 4, 20 and 600 bytes, and each product is checked against the Py_ssize_t
        // range; dim0 only enters the shape, so it needs no check.
        py::ssize_t middle = 0;
        if (__builtin_mul_overflow(static_cast<py::ssize_t>(tensor.dim2), element, &middle)) {
            throw std::overflow_error("Tensor stride (sequence) exceeds Py_ssize_t range");
        }
        py::ssize_t outer = 0;
        if (__builtin_mul_overflow(static_cast<py::ssize_t>(tensor.dim1), middle, &outer)) {
            throw std::overflow_error("Tensor stride (window) exceeds Py_ssize_t range");
        }
        std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(tensor.dim0),
                                       static_cast<py::ssize_t>(tensor.dim1),
                                       static_cast<py::ssize_t>(tensor.dim2)};
        std::vector<py::ssize_t> strides{outer, middle, element};
        // With a null data pointer, pybind11 allocates a buffer of the given shape and strides
        // itself, so this array does not refer to the tensor at all.
        if (tensor.data.data() == nullptr) {
            return py::array(py::dtype::of<float>(), shape, strides);
        }
        // The array borrows the tensor's memory and holds a reference to owner, so the dataset
        // lives at least as long as the array, and writes through the array land in the tensor.
        return py::array(py::dtype::of<float>(), shape, strides, tensor.data.data(), owner);
    };
    py::class_<vt::Dataset>(m, "Dataset")
        .def(py::init<>())
        .def_property_readonly("X",
                               [tensor_view](vt::Dataset& dataset) {
                                   // The dataset here is already wrapped by the Python object
                                   // whose property is being read, so casting its address with the
                                   // reference policy finds that existing wrapper instead of
                                   // making a new one; that wrapper becomes the owner keeping the
                                   // buffer alive.
                                   py::object self =
                                       py::cast(&dataset, py::return_value_policy::reference);
                                   return tensor_view(dataset.X, self);
                               })
        .def_property_readonly("Y",
                               [tensor_view](vt::Dataset& dataset) {
                                   py::object self =
                                       py::cast(&dataset, py::return_value_policy::reference);
                                   return tensor_view(dataset.Y, self);
                               })
        .def_readwrite("meta", &vt::Dataset::meta)
        .def("n_windows", &vt::Dataset::n_windows)
        .def("seq_length", &vt::Dataset::seq_length)
        .def("n_features", &vt::Dataset::n_features)
        .def("n_target_features", &vt::Dataset::n_target_features)
        .def("aligned_by_window_and_time", &vt::Dataset::aligned_by_window_and_time);
}

} // namespace

void register_leading_records(py::module_& m) {
    bind_status(m);
    bind_scaling_records(m);
    bind_ticker_stats(m);
}

// ManifestContent's ticker_stats holds TickerStats objects, whose class is bound in the leading
// group.
void register_trailing_records(py::module_& m) {
    bind_window_meta(m);
    bind_manifest_content(m);
    bind_dataset(m);
}

} // namespace quarnel_bindings
