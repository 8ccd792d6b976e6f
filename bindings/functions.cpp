#include "common.hpp"

#include "vantrel/dataset.hpp"
#include "vantrel/driver.hpp"
#include "vantrel/manifest.hpp"
#include "vantrel/scaling.hpp"

namespace quarnel_bindings {

namespace {

void bind_build_dataset(py::module_& m) { (void)m; }

// get_dataset and get_feature_scaler, object overload first, then the path overload.
void bind_loading(py::module_& m) { (void)m; }

void bind_inverse_transform_value(py::module_& m) { (void)m; }

} // namespace

void register_functions(py::module_& m) {
    bind_build_dataset(m);
    bind_loading(m);
    bind_inverse_transform_value(m);
}

} // namespace quarnel_bindings
