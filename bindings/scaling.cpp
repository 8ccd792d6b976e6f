#include "common.hpp"

#include "vantrel/scaling.hpp"

namespace quarnel_bindings {

namespace {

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

    py::class_<vt::FeatureScalerParams>(m, "FeatureScalerParams")
        .def(py::init<>())
        .def_readwrite("feature", &vt::FeatureScalerParams::feature)
        .def_readwrite("params", &vt::FeatureScalerParams::params);
}

void bind_inverse_transform_value(py::module_& m) {
    m.def("inverse_transform_value", &vt::inverse_transform_value,
          "Invert a scaled value using the fitted scaler", py::arg("scaler"), py::arg("value"));
}

} // namespace

void register_scaling(py::module_& m) {
    bind_scaling_records(m);
    bind_inverse_transform_value(m);
}

} // namespace quarnel_bindings
