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
    cls.def(py::init<>())
        .def_readwrite("ticker", &vt::TickerStats::ticker)
        .def_readwrite("input_rows", &vt::TickerStats::input_rows)
        .def_readwrite("processed_rows", &vt::TickerStats::processed_rows)
        .def_readwrite("windows_created", &vt::TickerStats::windows_created)
        .def_readwrite("was_sorted", &vt::TickerStats::was_sorted)
        .def_readwrite("scaler_kind", &vt::TickerStats::scaler_kind);
    def_record_list<vt::TickerStats, vt::FeatureScalerParams, &vt::TickerStats::feature_scalers>(
        cls, "feature_scalers");
    cls.def_readwrite("duplicate_timestamps", &vt::TickerStats::duplicate_timestamps);
    cls.def_readwrite("csv_size", &vt::TickerStats::csv_size);
    cls.def_readwrite("csv_mtime_ns", &vt::TickerStats::csv_mtime_ns);
    cls.def_readwrite("first_time", &vt::TickerStats::first_time);
    cls.def_readwrite("last_time", &vt::TickerStats::last_time);
    cls.def_readwrite("unparseable_cells", &vt::TickerStats::unparseable_cells);
    cls.def_readwrite("first_unparseable", &vt::TickerStats::first_unparseable);
    cls.def_readwrite("window_checksum", &vt::TickerStats::window_checksum);
    def_record_protocols(cls);
}

void bind_manifest_content(py::module_& m) {
    py::class_<vt::ManifestContent, std::shared_ptr<vt::ManifestContent>> cls(m,
                                                                              "ManifestContent");
    cls.def(py::init<>())
        .def_readwrite("version", &vt::ManifestContent::version)
        .def_readwrite("seq_length", &vt::ManifestContent::seq_length)
        .def_readwrite("future_horizon", &vt::ManifestContent::future_horizon)
        .def_readwrite("feature_columns", &vt::ManifestContent::feature_columns)
        .def_readwrite("target_column", &vt::ManifestContent::target_column)
        .def_readwrite("time_mode", &vt::ManifestContent::time_mode)
        .def_readwrite("row_major", &vt::ManifestContent::row_major)
        .def_readwrite("scaler_kind", &vt::ManifestContent::scaler_kind)
        .def_readwrite("total_tickers", &vt::ManifestContent::total_tickers)
        .def_readwrite("total_windows", &vt::ManifestContent::total_windows)
        .def_readwrite("total_input_rows", &vt::ManifestContent::total_input_rows);
    def_record_list<vt::ManifestContent, vt::TickerStats, &vt::ManifestContent::ticker_stats>(
        cls, "ticker_stats");
    cls.def_readwrite("ticker_index", &vt::ManifestContent::ticker_index)
        .def_readwrite("input_dir", &vt::ManifestContent::input_dir)
        .def_readwrite("output_dir", &vt::ManifestContent::output_dir)
        .def_readwrite("build_timestamp", &vt::ManifestContent::build_timestamp)
        .def_readwrite("target_alignment", &vt::ManifestContent::target_alignment)
        .def_readwrite("fit_end", &vt::ManifestContent::fit_end)
        .def_readwrite("input_dir_absolute", &vt::ManifestContent::input_dir_absolute)
        .def_readwrite("date_format", &vt::ManifestContent::date_format)
        .def_readwrite("date_column", &vt::ManifestContent::date_column)
        .def_readwrite("skipped_tickers", &vt::ManifestContent::skipped_tickers)
        .def("build_ticker_index", &vt::ManifestContent::build_ticker_index)
        .def(
            "find_stats",
            [](const vt::ManifestContent& content, const std::string& name) -> py::object {
                const vt::TickerStats* stats = content.find_stats(name);
                if (stats == nullptr) {
                    return py::none();
                }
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
