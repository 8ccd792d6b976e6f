#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "vantrel/config.hpp"

namespace py = pybind11;
namespace vt = vantrel;

namespace quarnel_bindings {

/// Moves the value out of a successful Result, or throws its message (or "<function> failed").
template <class T> T unwrap(vt::Result<T>&& result, const char* function_name) {
    if (result.status.ok && result.value.has_value()) {
        return std::move(*result.value);
    }
    if (result.status.message.empty()) {
        throw std::runtime_error(std::string(function_name) + " failed");
    }
    throw std::runtime_error(result.status.message);
}

/// Registers Status, ColumnStats, ScalerParams, FittedScaler, FeatureScalerParams, TickerStats.
void register_leading_records(py::module_& m);
/// Registers WindowMeta, ManifestContent and Dataset (with its array views).
void register_trailing_records(py::module_& m);
/// Registers build_dataset, get_dataset, get_feature_scaler and inverse_transform_value.
void register_functions(py::module_& m);

} // namespace quarnel_bindings
