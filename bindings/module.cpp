#include "common.hpp"

using namespace quarnel_bindings;

// PYBIND11_MODULE provides the entry point: the interpreter version check with its
// ImportError, single-phase module creation, and the translation of failures in the body.
//
// Each area is registered after the ones whose classes its signatures mention, so that
// docstrings name those classes by their Python names.
PYBIND11_MODULE(quarnel, m) {
    m.doc() = "Python bindings for the Quarnel dataset preparation library";
    // The package version, which `quarnel --version` prints too (set by CMakeLists.txt).
    m.attr("__version__") = QUARNEL_VERSION;

    register_errors(m);
    register_time_values(m);
    register_config(m);
    register_scaling(m);
    register_manifest(m);
    register_static_covariates(m);
    register_dataset(m);
    register_functions(m);
    register_window_dataset(m);
    register_prediction(m);
    register_shards(m);
}
