/*
 * Registers TickerStats and ManifestContent as Python classes held by std::shared_ptr, so the
 * element objects of their record lists can keep the owning record alive. Each class gets a
 * default constructor, the library's fields and the record protocols. ManifestContent also exposes
 * build_ticker_index and a find_stats lookup by name. register_manifest binds TickerStats before
 * ManifestContent.
 */
#include "common.hpp"
#include "record_lists.hpp"
#include "records.hpp"

#include <memory>
#include <string>

#include "vantrel/manifest.hpp"
#include "vantrel/ticker_stats.hpp"

namespace quarnel_bindings {

namespace {

// Both classes hand out references into their record lists, hence the shared holders
// (record_lists.hpp).
void bind_ticker_stats(py::module_& m) {
    py::class_<vt::TickerStats, std::shared_ptr<vt::TickerStats>> cls(m, "TickerStats");
    cls.def(py::init<>());
    def_library_fields<vt::TickerStats>(cls);
    def_record_protocols(cls);
}

void bind_manifest_content(py::module_& m) {
    py::class_<vt::ManifestContent, std::shared_ptr<vt::ManifestContent>> cls(m,
                                                                              "ManifestContent");
    cls.def(py::init<>());
    def_library_fields<vt::ManifestContent>(cls);
    cls.def("build_ticker_index", &vt::ManifestContent::build_ticker_index)
        .def(
            "find_stats",
            [](const vt::ManifestContent& content, const std::string& name) -> py::object {
                const vt::TickerStats* stats = content.find_stats(name);
                if (stats == nullptr) {
                    // A name with no stats gives None rather than raising.
                    return py::none();
                }
                // The copy policy makes a new object that does not point into the content, so it
                // stays valid if the content's ticker stats are later reassigned or the content is
                // destroyed.
                return py::cast(*stats, py::return_value_policy::copy);
            },
            py::arg("name"));
    def_record_protocols(cls);
}

} // namespace

void register_manifest(py::module_& m) {
    bind_ticker_stats(m);
    bind_manifest_content(m);
}

} // namespace quarnel_bindings
