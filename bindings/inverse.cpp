// The conversion of the inverse functions of Dataset and WindowDataset: the caller's array is
// copied once into a fresh float64 array of its shape, unscaled there by the library.

#include "common.hpp"

#include <pybind11/numpy.h>

#include <string>
#include <utility>

namespace quarnel_bindings {

py::object unscaled_copy(const py::object& values, const py::object& index, std::size_t columns,
                         vt::ScaledValues part, const Unscale& unscale) {
    const char* shape_name = part == vt::ScaledValues::Targets ? "Y" : "X";
    if (columns == 0) {
        // Only Y can have no columns.
        throw StatusError(vt::ErrorCode::InvalidArgument, "The dataset has no target column");
    }
    const py::module_ numpy = py::module_::import("numpy");
    // A fresh C-contiguous float64 copy: the caller's array is neither kept nor changed.
    py::array_t<double> out = numpy.attr("array")(values, py::arg("dtype") = "float64",
                                                  py::arg("order") = "C", py::arg("copy") = true);
    const py::ssize_t ndim = out.ndim();
    if (ndim < 2 || static_cast<std::size_t>(out.shape(ndim - 1)) != columns) {
        std::string shape = "(";
        for (py::ssize_t d = 0; d < ndim; ++d) {
            shape += (d == 0 ? "" : ", ") + std::to_string(out.shape(d));
        }
        shape += ndim == 1 ? ",)" : ")";
        throw py::value_error("values must be shaped like " + std::string(shape_name) +
                              ": (windows, ..., " + std::to_string(columns) + "), got " + shape);
    }
    const auto n = static_cast<std::size_t>(out.shape(0));
    std::size_t steps = 1;
    for (py::ssize_t d = 1; d + 1 < ndim; ++d) {
        steps *= static_cast<std::size_t>(out.shape(d));
    }
    py::array_t<std::int64_t> positions;
    const std::int64_t* positions_data = nullptr;
    if (!index.is_none()) {
        py::array given = numpy.attr("asarray")(index);
        const char kind = given.dtype().kind();
        if (given.ndim() != 1 || (given.size() != 0 && kind != 'i' && kind != 'u')) {
            throw py::type_error("index must be a one-dimensional array of integers");
        }
        if (static_cast<std::size_t>(given.size()) != n) {
            throw py::value_error("index has " + std::to_string(given.size()) +
                                  " windows, values have " + std::to_string(n));
        }
        positions = given.attr("astype")("int64");
        positions_data = positions.data();
    }
    vt::Status status;
    {
        InterpreterUnlocked unlocked;
        status = unscale(positions_data, n, steps, out.mutable_data());
    }
    if (!status.ok()) {
        throw StatusError(status.code, status.message);
    }
    return out;
}

} // namespace quarnel_bindings
