#include "common.hpp"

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
void bind_scaling_records(py::module_& m) { (void)m; }

void bind_ticker_stats(py::module_& m) { (void)m; }

void bind_window_meta(py::module_& m) { (void)m; }

void bind_manifest_content(py::module_& m) { (void)m; }

// Dataset with the zero-copy views of its tensors.
void bind_dataset(py::module_& m) { (void)m; }

} // namespace

void register_leading_records(py::module_& m) {
    bind_status(m);
    bind_scaling_records(m);
    bind_ticker_stats(m);
}

void register_trailing_records(py::module_& m) {
    bind_window_meta(m);
    bind_manifest_content(m);
    bind_dataset(m);
}

} // namespace quarnel_bindings
