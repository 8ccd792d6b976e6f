#include "common.hpp"

#include "vantrel/dataset.hpp"
#include "vantrel/driver.hpp"
#include "vantrel/manifest.hpp"
#include "vantrel/scaling.hpp"

namespace quarnel_bindings {

namespace {

void bind_build_dataset(py::module_& m) {
    m.def(
        "build_dataset",
        [](const vt::DatasetConfig& config, std::uint32_t thread_count) {
            // A private copy: another Python thread may change the object while the lock is
            // released.
            const vt::DatasetConfig build_config = config;
            vt::Result<vt::ManifestContent> result;
            {
                py::gil_scoped_release release;
                result = vt::build_dataset(build_config, thread_count);
            }
            return unwrap(std::move(result), "build_dataset");
        },
        py::arg("config"), py::arg("thread_count") = 0,
        "Run the dataset build pipeline and return the manifest");
}

// get_dataset and get_feature_scaler, object overload first, then the path overload.
void bind_loading(py::module_& m) {
    // The manifest is copied while the interpreter lock is held, so that no Python thread can
    // change what the loader reads.
    m.def(
        "get_dataset",
        [](const vt::ManifestContent& manifest, double percentage, unsigned thread_count,
           std::optional<std::uint64_t> seed) {
            const vt::ManifestContent content = manifest;
            vt::Result<vt::Dataset> result;
            {
                py::gil_scoped_release release;
                result = vt::get_dataset(content, percentage, thread_count, seed);
            }
            return unwrap(std::move(result), "get_dataset");
        },
        py::arg("manifest"), py::arg("percentage") = 1.0, py::arg("thread_count") = 0,
        py::arg("seed") = py::none(),
        "Load dataset tensors from a manifest object, optionally specifying a percentage of data "
        "to load");
    m.def(
        "get_dataset",
        [](const std::filesystem::path& manifest_path, double percentage, unsigned thread_count,
           std::optional<std::uint64_t> seed) {
            const std::filesystem::path path = manifest_path;
            vt::Result<vt::Dataset> result;
            {
                py::gil_scoped_release release;
                result = vt::get_dataset(path, percentage, thread_count, seed);
            }
            return unwrap(std::move(result), "get_dataset");
        },
        py::arg("manifest_path"), py::arg("percentage") = 1.0, py::arg("thread_count") = 0,
        py::arg("seed") = py::none(),
        "Load dataset tensors from a manifest file path, optionally specifying a percentage of "
        "data to load");
    m.def(
        "get_feature_scaler",
        [](const vt::ManifestContent& manifest, const std::string& ticker,
           const std::string& feature) {
            return unwrap(vt::get_feature_scaler(manifest, ticker, feature), "get_feature_scaler");
        },
        py::arg("manifest"), py::arg("ticker"), py::arg("feature"),
        "Fetch a fitted scaler for a ticker/feature pair from an in-memory manifest");
    m.def(
        "get_feature_scaler",
        [](const std::filesystem::path& manifest_path, const std::string& ticker,
           const std::string& feature) {
            return unwrap(vt::get_feature_scaler(manifest_path, ticker, feature),
                          "get_feature_scaler");
        },
        py::arg("manifest_path"), py::arg("ticker"), py::arg("feature"),
        "Fetch a fitted scaler for a ticker/feature pair by reading manifest.json");
}

void bind_inverse_transform_value(py::module_& m) {
    m.def("inverse_transform_value", &vt::inverse_transform_value,
          "Invert a scaled value using the fitted scaler", py::arg("scaler"), py::arg("value"));
}

} // namespace

void register_functions(py::module_& m) {
    bind_build_dataset(m);
    bind_loading(m);
    bind_inverse_transform_value(m);
}

} // namespace quarnel_bindings
