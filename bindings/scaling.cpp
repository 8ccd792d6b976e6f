/*
 * Adds array forms of a fitted scaler's forward and inverse transforms next to the scalar forms,
 * and binds the scaling records with equality, repr and pickling from the record protocols of
 * records.hpp. An array call passes through map_array, which accepts only native-order float32 or
 * float64 arrays. map_typed then allocates a C-ordered result of the same shape and hands raw
 * pointers, shape and strides to the library's strided mapper. Large arrays are mapped with the
 * interpreter lock released. FittedScaler gets hand-written equality, repr and pickling, all built
 * on its params().
 */
#include "common.hpp"
#include "records.hpp"

#include <pybind11/numpy.h>

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "vantrel/scaling.hpp"

namespace quarnel_bindings {

namespace {

// Arrays of at least this many elements are mapped with the interpreter lock released.
constexpr py::ssize_t release_lock_from = 1 << 15;

// The input keeps its own strides, whatever they are, while the output is C-contiguous because it
// is created from the shape alone with default strides.
template <class Scalar>
py::array map_typed(const vt::ScalerParams& params, vt::ScaleDirection direction,
                    const py::array& values) {
    // The spans view NumPy's Py_ssize_t shape and stride buffers directly as ptrdiff_t, which is
    // valid only because the two types are the same; the assertion stops the build otherwise.
    static_assert(std::is_same_v<py::ssize_t, std::ptrdiff_t>);
    const std::span<const std::ptrdiff_t> shape(values.shape(), values.ndim());
    const std::span<const std::ptrdiff_t> strides(values.strides(), values.ndim());
    py::array_t<Scalar> result(std::vector<py::ssize_t>(shape.begin(), shape.end()));
    Scalar* dst = result.mutable_data();
    const auto run = [&] {
        vt::map_strided_values(params, direction, values.data(), shape, strides, dst);
    };
    // Only arrays of 32768 elements or more release the lock. The library call receives only raw
    // buffers and C++ values, which values and result keep alive for the whole call.
    if (values.size() >= release_lock_from) {
        InterpreterUnlocked unlocked;
        run();
    } else {
        run();
    }
    return result;
}

// A new array of the shape and dtype of `values` (float32 or float64, native byte order, any
// strides) holding each element scaled or unscaled with `params`.
py::array map_array(const vt::ScalerParams& params, vt::ScaleDirection direction,
                    const py::array& values) {
    const py::dtype dtype = values.dtype();
    const char order = dtype.byteorder();
    // A dtype reports '=' for native order, '|' when order does not apply, or '<' or '>'
    // explicitly. On a little-endian build '<' counts as native, so '<f8' is accepted there and
    // '>f8' falls through to the type error.
    constexpr char native_order = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? '<' : '>';
    const bool native = order == '=' || order == '|' || order == native_order;
    // Arrays are never converted: integer, complex or float16 arrays (kind 'f' but itemsize 2) all
    // reach the type error.
    if (dtype.kind() == 'f' && native) {
        if (dtype.itemsize() == 4) {
            return map_typed<float>(params, direction, values);
        }
        if (dtype.itemsize() == 8) {
            return map_typed<double>(params, direction, values);
        }
    }
    throw py::type_error("expected a float32 or float64 array in native byte order, got dtype " +
                         std::string(py::str(py::handle(dtype))));
}

void bind_scaling_records(py::module_& m) {
    py::class_<vt::ColumnStats> column_stats(m, "ColumnStats");
    column_stats.def(py::init<>())
        .def_readwrite("mean", &vt::ColumnStats::mean)
        .def_readwrite("std", &vt::ColumnStats::std)
        .def_readwrite("median", &vt::ColumnStats::median)
        .def_readwrite("iqr", &vt::ColumnStats::iqr)
        .def_readwrite("min", &vt::ColumnStats::min)
        .def_readwrite("max", &vt::ColumnStats::max)
        .def_readwrite("n_samples", &vt::ColumnStats::n_samples);
    def_record_protocols(column_stats);

    py::class_<vt::ScalerParams> scaler_params(m, "ScalerParams");
    scaler_params.def(py::init<>())
        .def_readwrite("kind", &vt::ScalerParams::kind)
        .def_readwrite("stats", &vt::ScalerParams::stats)
        .def_readwrite("clip_lo", &vt::ScalerParams::clip_lo)
        .def_readwrite("clip_hi", &vt::ScalerParams::clip_hi);
    def_record_protocols(scaler_params);

    // Immutable: params hands out a copy, so changing it leaves the scaler as it was. The array
    // forms come after the scalar ones, so Python numbers keep the scalar forms.
    py::class_<vt::FittedScaler>(m, "FittedScaler")
        .def(py::init<>())
        .def("transform", &vt::FittedScaler::transform, py::arg("value"))
        .def(
            "transform",
            [](const vt::FittedScaler& scaler, const py::array& value) {
                return map_array(scaler.params(), vt::ScaleDirection::Scale, value);
            },
            py::arg("value"))
        .def("inverse_transform", &vt::FittedScaler::inverse_transform, py::arg("value"))
        .def(
            "inverse_transform",
            [](const vt::FittedScaler& scaler, const py::array& value) {
                return map_array(scaler.params(), vt::ScaleDirection::Unscale, value);
            },
            py::arg("value"))
        .def_property_readonly("params", &vt::FittedScaler::params,
                               py::return_value_policy::copy)
        .def(
            "__eq__",
            [](const vt::FittedScaler& self, py::object other) -> py::object {
                // Anything other than a FittedScaler returns NotImplemented, letting Python try
                // the other operand and fall back to identity comparison.
                if (!py::isinstance<vt::FittedScaler>(other)) {
                    return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                }
                // Two scalers are equal when their parameters are equal field by field through the
                // record tables, with a NaN statistic equal to a NaN.
                return py::bool_(
                    values_equal(self.params(), other.cast<const vt::FittedScaler&>().params()));
            },
            py::is_operator())
        .def("__repr__",
             [](const vt::FittedScaler& self) {
                 return "FittedScaler(params=" + value_repr(self.params(), Shown::Value) + ")";
             })
        .def(py::pickle(
            [](const vt::FittedScaler& self) {
                py::dict state;
                // The params are stored as their own field dict nested under "params", so a field
                // later added to ScalerParams still restores from older pickles with its default.
                state["params"] = record_state(self.params());
                return state;
            },
            [](const py::dict& state) {
                // A state without a "params" key raises on lookup; the scaler is rebuilt from the
                // stored parameters, not fitted again.
                return vt::FittedScaler(
                    record_from_state<vt::ScalerParams>(state["params"].cast<py::dict>()));
            }));

    py::class_<vt::FeatureScalerParams, std::shared_ptr<vt::FeatureScalerParams>>
        feature_scaler_params(m, "FeatureScalerParams");
    feature_scaler_params.def(py::init<>())
        .def_readwrite("feature", &vt::FeatureScalerParams::feature)
        .def_readwrite("params", &vt::FeatureScalerParams::params);
    def_record_protocols(feature_scaler_params);
}

void bind_inverse_transform_value(py::module_& m) {
    // Scalar overload first, array overload second: pybind11 tries overloads in registration
    // order, so a Python number resolves to the scalar function and only an ndarray reaches the
    // array form.
    m.def("inverse_transform_value", &vt::inverse_transform_value,
          "Invert a scaled value using the fitted scaler", py::arg("scaler"), py::arg("value"));
    m.def(
        "inverse_transform_value",
        [](const vt::FittedScaler& scaler, const py::array& value) {
            // The result is a new array of the input's shape and dtype, never a view of value.
            return map_array(scaler.params(), vt::ScaleDirection::Unscale, value);
        },
        "Invert every scaled value of a float32 or float64 array using the fitted scaler; a new "
        "array of the same shape and dtype",
        py::arg("scaler"), py::arg("value"));
}

} // namespace

void register_scaling(py::module_& m) {
    bind_scaling_records(m);
    bind_inverse_transform_value(m);
}

} // namespace quarnel_bindings
