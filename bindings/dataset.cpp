#include "common.hpp"

#include <pybind11/numpy.h>

#include <stdexcept>
#include <vector>

#include "vantrel/dataset.hpp"
#include "vantrel/tensor.hpp"
#include "vantrel/windows.hpp"

namespace quarnel_bindings {

namespace {

void bind_window_meta(py::module_& m) {
    py::class_<vt::WindowMeta>(m, "WindowMeta")
        .def(py::init<>())
        .def_readwrite("ticker", &vt::WindowMeta::ticker)
        .def_readwrite("start_row", &vt::WindowMeta::start_row)
        .def_readwrite("end_row", &vt::WindowMeta::end_row)
        .def_readwrite("target_start", &vt::WindowMeta::target_start)
        .def_readwrite("target_end", &vt::WindowMeta::target_end);
}

// Dataset with the zero-copy views of its tensors.
void bind_dataset(py::module_& m) {
    // A float32 view of `tensor` kept alive by `owner`; a tensor without storage gives a fresh
    // empty array, since a view needs memory to point at.
    const auto tensor_view = [](vt::Tensor3& tensor, py::handle owner) -> py::array {
        if (tensor.dim0 < 0 || tensor.dim1 < 0 || tensor.dim2 < 0) {
            throw std::invalid_argument("Tensor dimensions must be non-negative");
        }
        constexpr auto element = static_cast<py::ssize_t>(sizeof(float));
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
        if (tensor.data.data() == nullptr) {
            return py::array(py::dtype::of<float>(), shape, strides);
        }
        return py::array(py::dtype::of<float>(), shape, strides, tensor.data.data(), owner);
    };
    py::class_<vt::Dataset>(m, "Dataset")
        .def(py::init<>())
        .def_property_readonly("X",
                               [tensor_view](vt::Dataset& dataset) {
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

void register_dataset(py::module_& m) {
    bind_window_meta(m);
    bind_dataset(m);
}

} // namespace quarnel_bindings
