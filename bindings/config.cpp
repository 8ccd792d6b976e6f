#include "common.hpp"
#include "records.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/config.hpp"
#include "vantrel/status.hpp"

namespace quarnel_bindings {

namespace {

namespace fs = std::filesystem;

void bind_enums(py::module_& m) {
    py::enum_<vt::TimeMode>(m, "TimeMode")
        .value("UTC_NS", vt::TimeMode::UTC_NS)
        .value("ORDINAL", vt::TimeMode::ORDINAL)
        .export_values();

    py::enum_<vt::ScalerKind>(m, "ScalerKind")
        .value("None", vt::ScalerKind::None)
        .value("Standard", vt::ScalerKind::Standard)
        .value("ZeroStandard", vt::ScalerKind::ZeroStandard)
        .value("LogStandard", vt::ScalerKind::LogStandard)
        .value("MinMax", vt::ScalerKind::MinMax)
        .value("Robust", vt::ScalerKind::Robust)
        .export_values();

    py::enum_<vt::TargetAlignment>(m, "TargetAlignment")
        .value("AfterWindow", vt::TargetAlignment::AfterWindow)
        .value("WindowStart", vt::TargetAlignment::WindowStart);
}

void bind_status(py::module_& m) {
    py::class_<vt::Status> cls(m, "Status");
    cls.def(py::init<>())
        .def_readwrite("ok", &vt::Status::ok)
        .def_readwrite("message", &vt::Status::message);
    def_record_protocols(cls);
}

void bind_dataset_config(py::module_& m) {
    py::class_<vt::DatasetConfig> cls(m, "DatasetConfig");
    cls.def(py::init<>())
        .def_readwrite("input_dir", &vt::DatasetConfig::input_dir)
        .def_readwrite("output_dir", &vt::DatasetConfig::output_dir)
        .def_readwrite("feature_columns", &vt::DatasetConfig::feature_columns)
        .def_readwrite("target_column", &vt::DatasetConfig::target_column)
        .def_readwrite("seq_length", &vt::DatasetConfig::seq_length)
        .def_readwrite("future_horizon", &vt::DatasetConfig::future_horizon)
        .def_readwrite("time_mode", &vt::DatasetConfig::time_mode)
        .def_readwrite("row_major", &vt::DatasetConfig::row_major)
        .def_readwrite("scaler_kind", &vt::DatasetConfig::scaler_kind)
        .def_readwrite("target_alignment", &vt::DatasetConfig::target_alignment)
        .def_readwrite("fit_end", &vt::DatasetConfig::fit_end)
        .def_readwrite("date_format", &vt::DatasetConfig::date_format)
        .def_readwrite("date_column", &vt::DatasetConfig::date_column)
        .def_readwrite("store_rows", &vt::DatasetConfig::store_rows)
        .def_readwrite("window_stride", &vt::DatasetConfig::window_stride)
        .def_readwrite("max_gap", &vt::DatasetConfig::max_gap);
    def_record_protocols(cls);
}

void bind_create_config(py::module_& m) {
    m.def(
        "create_config",
        [](const std::optional<fs::path>& input_dir, const fs::path& output_dir,
           const std::vector<std::string>& feature_columns, std::uint64_t seq_length,
           std::uint64_t future_horizon, const std::optional<std::string>& target_column,
           vt::TimeMode time_mode, bool row_major, vt::ScalerKind scaler_kind,
           vt::TargetAlignment target_alignment, const py::object& fit_end,
           const std::optional<std::string>& date_format,
           const std::optional<std::string>& date_column, bool store_rows,
           std::int64_t window_stride, const py::object& max_gap) {
            // None: no input directory, for a build whose rows come from tables (source=).
            return unwrap(vt::create_config(input_dir.value_or(fs::path()), output_dir,
                                            feature_columns, seq_length,
                                            future_horizon, target_column, time_mode, row_major,
                                            scaler_kind, target_alignment,
                                            time_to_ns(fit_end, "fit_end"), date_format,
                                            date_column, store_rows, window_stride,
                                            duration_to_ns(max_gap, "max_gap")),
                          "create_config");
        },
        py::arg("input_dir"), py::arg("output_dir"), py::arg("feature_columns"),
        py::arg("seq_length"), py::arg("future_horizon"), py::arg("target_column") = py::none(),
        py::arg("time_mode") = vt::TimeMode::UTC_NS, py::arg("row_major") = false,
        py::arg("scaler_kind") = vt::ScalerKind::Standard,
        py::arg("target_alignment") = vt::TargetAlignment::AfterWindow,
        py::arg("fit_end") = py::none(), py::arg("date_format") = py::none(),
        py::arg("date_column") = py::none(), py::arg("store_rows") = false,
        py::arg("window_stride") = 1, py::arg("max_gap") = py::none(),
        // input_dir may be None for a build whose rows come from tables (build_dataset with
        // source=); the build says so when it finds neither.
        "Create a dataset configuration with validation");
}

} // namespace

void register_config(py::module_& m) {
    bind_enums(m);
    bind_status(m);
    bind_dataset_config(m);
    bind_create_config(m);
}

} // namespace quarnel_bindings
