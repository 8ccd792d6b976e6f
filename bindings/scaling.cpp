#include "common.hpp"
#include "records.hpp"

#include <pybind11/numpy.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vantrel/scaling.hpp"

namespace quarnel_bindings {

namespace {

// Arrays of at least this many elements are mapped with the interpreter lock released.
constexpr py::ssize_t release_lock_from = 1 << 15;

enum class Direction { Scale, Unscale };

template <vt::ScalerKind K, Direction D> double map_one(const vt::PreparedScaler& p, double v) {
    if constexpr (D == Direction::Scale) {
        return p.apply_as<K>(v);
    } else {
        return p.inverse_as<K>(v);
    }
}

// One pass over `count` elements `stride` bytes apart from `src`, written contiguously to `dst`;
// float32 values are widened, mapped in double and rounded once.
template <class Scalar, vt::ScalerKind K, Direction D>
void map_run(const vt::PreparedScaler& p, const char* src, py::ssize_t stride, Scalar* dst,
             py::ssize_t count) {
    if (stride == static_cast<py::ssize_t>(sizeof(Scalar)) &&
        reinterpret_cast<std::uintptr_t>(src) % alignof(Scalar) == 0) {
        const auto* in = reinterpret_cast<const Scalar*>(src);
        for (py::ssize_t i = 0; i < count; ++i) {
            dst[i] = static_cast<Scalar>(map_one<K, D>(p, static_cast<double>(in[i])));
        }
        return;
    }
    for (py::ssize_t i = 0; i < count; ++i) {
        Scalar value;
        std::memcpy(&value, src + i * stride, sizeof(Scalar));
        dst[i] = static_cast<Scalar>(map_one<K, D>(p, static_cast<double>(value)));
    }
}

// Maps every element of an array of any shape and strides, in C order, into `dst`.
template <class Scalar, vt::ScalerKind K, Direction D>
void map_strided(const vt::PreparedScaler& p, const char* src,
                 const std::vector<py::ssize_t>& shape, const std::vector<py::ssize_t>& strides,
                 Scalar* dst) {
    const std::size_t ndim = shape.size();
    if (ndim == 0) {
        map_run<Scalar, K, D>(p, src, sizeof(Scalar), dst, 1);
        return;
    }
    for (py::ssize_t extent : shape) {
        if (extent == 0) {
            return;
        }
    }
    // The last axis is one run; an odometer walks the outer axes.
    const py::ssize_t run = shape[ndim - 1];
    const py::ssize_t run_stride = strides[ndim - 1];
    std::vector<py::ssize_t> index(ndim, 0);
    for (;;) {
        map_run<Scalar, K, D>(p, src, run_stride, dst, run);
        dst += run;
        std::size_t axis = ndim - 1;
        for (;;) {
            if (axis == 0) {
                return;
            }
            --axis;
            src += strides[axis];
            if (++index[axis] < shape[axis]) {
                break;
            }
            src -= strides[axis] * shape[axis];
            index[axis] = 0;
        }
    }
}

// True when the array's elements can be walked as one contiguous run in C order.
bool c_contiguous(const py::array& values) {
    return (values.flags() & py::array::c_style) != 0;
}

template <class Scalar, Direction D>
py::array map_typed(const vt::ScalerParams& params, const py::array& values) {
    std::vector<py::ssize_t> shape(values.shape(), values.shape() + values.ndim());
    std::vector<py::ssize_t> strides(values.strides(), values.strides() + values.ndim());
    py::array_t<Scalar> result(shape);
    Scalar* dst = result.mutable_data();
    const char* src = static_cast<const char*>(values.data());
    const py::ssize_t size = values.size();
    if (c_contiguous(values)) {
        shape.assign(1, size);
        strides.assign(1, static_cast<py::ssize_t>(sizeof(Scalar)));
    }
    const vt::PreparedScaler prepared = vt::prepare_scaler(params);
    const auto run = [&] {
        const bool known = vt::visit_scaler_kind(prepared.kind, false, [&](auto k) {
            map_strided<Scalar, decltype(k)::value, D>(prepared, src, shape, strides, dst);
            return true;
        });
        if (!known) {
            // An unknown kind maps every value to itself, as the scalar functions do.
            map_strided<Scalar, vt::ScalerKind::None, D>(vt::PreparedScaler{}, src, shape,
                                                         strides, dst);
        }
    };
    if (size >= release_lock_from) {
        py::gil_scoped_release release;
        run();
    } else {
        run();
    }
    return result;
}

// A new array of the shape and dtype of `values` (float32 or float64, native byte order, any
// strides) holding each element scaled or unscaled with `params`.
template <Direction D>
py::array map_array(const vt::ScalerParams& params, const py::array& values) {
    const py::dtype dtype = values.dtype();
    const char order = dtype.byteorder();
    constexpr char native_order = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? '<' : '>';
    const bool native = order == '=' || order == '|' || order == native_order;
    if (dtype.kind() == 'f' && native) {
        if (dtype.itemsize() == 4) {
            return map_typed<float, D>(params, values);
        }
        if (dtype.itemsize() == 8) {
            return map_typed<double, D>(params, values);
        }
    }
    throw py::type_error("expected a float32 or float64 array in native byte order, got dtype " +
                         std::string(py::str(py::handle(dtype))));
}

// ColumnStats, ScalerParams, FittedScaler, FeatureScalerParams.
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
                return map_array<Direction::Scale>(scaler.params(), value);
            },
            py::arg("value"))
        .def("inverse_transform", &vt::FittedScaler::inverse_transform, py::arg("value"))
        .def(
            "inverse_transform",
            [](const vt::FittedScaler& scaler, const py::array& value) {
                return map_array<Direction::Unscale>(scaler.params(), value);
            },
            py::arg("value"))
        .def_property_readonly("params", &vt::FittedScaler::params,
                               py::return_value_policy::copy)
        .def(
            "__eq__",
            [](const vt::FittedScaler& self, py::object other) -> py::object {
                if (!py::isinstance<vt::FittedScaler>(other)) {
                    return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                }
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
                state["params"] = record_state(self.params());
                return state;
            },
            [](const py::dict& state) {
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
    m.def("inverse_transform_value", &vt::inverse_transform_value,
          "Invert a scaled value using the fitted scaler", py::arg("scaler"), py::arg("value"));
    m.def(
        "inverse_transform_value",
        [](const vt::FittedScaler& scaler, const py::array& value) {
            return map_array<Direction::Unscale>(scaler.params(), value);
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
