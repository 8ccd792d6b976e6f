/*
 * Exposes the library's manifest merge to Python as merge_manifests, taking a list of shard
 * manifests and an optional output directory. The merge runs through call_interruptible under the
 * name merge_manifests, and a None directory is passed on as an empty path.
 */
#include "common.hpp"

#include <filesystem>
#include <optional>
#include <vector>

#include "vantrel/manifest.hpp"
#include "vantrel/merge.hpp"

namespace quarnel_bindings {

void register_shards(py::module_& m) {
    m.def(
        "merge_manifests",
        [](std::vector<vt::ManifestContent> shards,
           const std::optional<std::filesystem::path>& output_dir) {
            // `shards` holds copies made by the argument caster, out of reach of Python threads.
            const std::filesystem::path dir = output_dir.value_or(std::filesystem::path());
            // The run control given to the lambda is not used, so the merge itself receives none.
            return call_interruptible("merge_manifests", [&](const vt::RunControl&) {
                return vt::merge_manifests(shards, dir);
            });
        },
        py::arg("shards"), py::arg("output_dir") = py::none(),
        "Combine the manifests of shard builds of one configuration (build_dataset with tickers "
        "and write_manifest=False) into the manifest of the whole dataset, tickers in the order "
        "a build of all of them lists them, and move the shards' staged files and it, as "
        "manifest.json, into place in one commit (manifest.json into output_dir; default: the "
        "shards' output directory)");
}

} // namespace quarnel_bindings
