#include "common.hpp"

#include <dlfcn.h>

using namespace quarnel_bindings;

namespace {

// The directory of Python modules installed beside this extension (`quarnel/`, holding
// quarnel.torch), found from the path of the loaded extension file itself.
std::filesystem::path python_part_directory() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&python_part_directory), &info) == 0 ||
        info.dli_fname == nullptr) {
        return {};
    }
    return std::filesystem::path(info.dli_fname).parent_path() / "quarnel";
}

} // namespace

// PYBIND11_MODULE provides the entry point: the interpreter version check with its
// ImportError, single-phase module creation, and the translation of failures in the body.
//
// Each area is registered after the ones whose classes its signatures mention, so that
// docstrings name those classes by their Python names.
PYBIND11_MODULE(quarnel, m) {
    m.doc() = "Python bindings for the Quarnel dataset preparation library";
    // The package version, which `quarnel --version` prints too (set by CMakeLists.txt).
    m.attr("__version__") = QUARNEL_VERSION;
    // A module with __path__ is a package: `import quarnel.torch` finds the adapter in the
    // directory installed beside the extension, which this module never imports by itself.
    py::list path;
    if (const std::filesystem::path dir = python_part_directory(); !dir.empty()) {
        path.append(py::str(dir.string()));
    }
    m.attr("__path__") = path;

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
