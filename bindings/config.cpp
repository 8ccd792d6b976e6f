/*
 * Registers with the Python module the TimeMode, ScalerKind and TargetAlignment enums, the Status
 * record, DatasetConfig and create_config. register_config runs the binders in that order, and the
 * enums must come first because create_config's keyword defaults are enum values that pybind11
 * casts when the function is defined. create_config turns its Python-only arguments into library
 * forms: scaler_kind into a default kind plus per-column kinds, and fit_end and max_gap into
 * nanoseconds. It then hands everything to vt::create_config, whose failed Result unwrap raises as
 * the quarnel exception class of its code.
 */
#include "common.hpp"
#include "records.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/config.hpp"
#include "vantrel/config_fields.hpp"
#include "vantrel/status.hpp"

namespace quarnel_bindings {

/// create_config's scaler_kind as given: a ScalerKind or a mapping of column names to kinds,
/// told apart and checked by scaler_kinds_of so that a wrong entry gets its own message.
struct ScalerKindArgument {
    // The object exactly as the caller passed it, unchecked; scaler_kinds_of decides later whether
    // it is a ScalerKind or a dict.
    py::object value;
};

} // namespace quarnel_bindings

namespace pybind11::detail {

// Its load accepts any object, so pybind11's overload matching never rejects scaler_kind with a
// generic signature error; the real check and its message come from scaler_kinds_of.
template <> struct type_caster<quarnel_bindings::ScalerKindArgument> {
    // The const_name text is the type shown for scaler_kind in the generated signature and
    // docstring.
    PYBIND11_TYPE_CASTER(quarnel_bindings::ScalerKindArgument,
                         const_name("quarnel.ScalerKind | dict[str, quarnel.ScalerKind]"));
    bool load(handle source, bool) {
        // A borrowed reference turned into an owning object raises the refcount, so the argument
        // stays alive for the whole call.
        value.value = reinterpret_borrow<object>(source);
        return true;
    }
};

} // namespace pybind11::detail

namespace quarnel_bindings {

namespace {

namespace fs = std::filesystem;

using ColumnKinds = std::vector<std::pair<std::string, vt::ScalerKind>>;

// scaler_kind as create_config takes it: one ScalerKind for every column, or a mapping from
// column name to ScalerKind whose columns get their own kind and the rest Standard. The pairs
// keep the mapping's order; create_config checks and orders them.
std::pair<vt::ScalerKind, ColumnKinds> scaler_kinds_of(const py::object& value) {
    // A single ScalerKind applies to every column, so the per-column list stays empty.
    if (py::isinstance<vt::ScalerKind>(value)) {
        return {value.cast<vt::ScalerKind>(), {}};
    }
    // Only a real dict is accepted here; any other type, including other mapping types, raises
    // TypeError naming its Python type.
    if (!py::isinstance<py::dict>(value)) {
        throw py::type_error("scaler_kind must be a ScalerKind or a mapping from column name to "
                             "ScalerKind, not " +
                             std::string(py::str(py::type::of(value).attr("__name__"))));
    }
    ColumnKinds kinds;
    // Dict keys are unique, so each column appears at most once, in the dict's insertion order.
    for (const auto& [key, kind] : value.cast<py::dict>()) {
        if (!py::isinstance<py::str>(key)) {
            // A bad key or kind raises a StatusError with code InvalidArgument, which reaches
            // Python as that code's exception class rather than as TypeError.
            throw StatusError(vt::ErrorCode::InvalidArgument,
                              "scaler_kind: a column name must be a str, not " +
                                  std::string(py::str(py::repr(key))));
        }
        if (!py::isinstance<vt::ScalerKind>(kind)) {
            throw StatusError(vt::ErrorCode::InvalidArgument,
                              "scaler_kind: the kind of column '" + key.cast<std::string>() +
                                  "' must be a ScalerKind, not " +
                                  std::string(py::str(py::repr(kind))));
        }
        kinds.emplace_back(key.cast<std::string>(), kind.cast<vt::ScalerKind>());
    }
    // With a mapping, every column it does not name gets Standard.
    return {vt::ScalerKind::Standard, std::move(kinds)};
}

// export_values also places the TimeMode and ScalerKind members at module level; TargetAlignment's
// members are reached only through the enum.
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
    // A plain record of ok and message, both writable from Python, so a caller can build any
    // Status it likes.
    py::class_<StatusRecord> cls(m, "Status");
    cls.def(py::init<>())
        .def_readwrite("ok", &StatusRecord::ok)
        .def_readwrite("message", &StatusRecord::message);
    def_record_protocols(cls);
}

void bind_dataset_config(py::module_& m) {
    py::class_<vt::DatasetConfig> cls(m, "DatasetConfig");
    cls.def(py::init<>());
    // for_each_config_field calls the lambda once per DatasetConfig field with its name and member
    // pointer. Each field thus becomes a read-write attribute, and a field listed there appears
    // here with no further binding code.
    vt::for_each_config_field(
        [&](const auto& field) { cls.def_readwrite(field.name, field.member); });
    def_record_protocols(cls);
}

void bind_create_config(py::module_& m) {
    m.def(
        "create_config",
        [](const std::optional<fs::path>& input_dir, const fs::path& output_dir,
           const std::vector<std::string>& feature_columns, std::uint64_t seq_length,
           std::uint64_t future_horizon, const std::optional<std::string>& target_column,
           vt::TimeMode time_mode, bool row_major, const ScalerKindArgument& scaler_kind,
           vt::TargetAlignment target_alignment, const py::object& fit_end,
           const std::optional<std::string>& date_format,
           const std::optional<std::string>& date_column, bool store_rows,
           std::int64_t window_stride, const py::object& max_gap,
           const std::optional<std::vector<std::string>>& target_columns, bool scale_targets,
           const std::optional<std::vector<std::string>>& known_columns,
           const std::optional<std::vector<std::string>>& calendar,
           std::int64_t utc_offset_minutes, const std::string& missing,
           const std::string& duplicates) {
            // For a dict, default_kind is Standard and column_kinds carries the named columns; a
            // wrong entry has already raised before the library is called.
            auto [default_kind, column_kinds] = scaler_kinds_of(scaler_kind.value);
            // None: no input directory, for a build whose rows come from tables (source=).
            return unwrap(vt::create_config(input_dir.value_or(fs::path()), output_dir,
                                            feature_columns, seq_length,
                                            future_horizon, target_column, time_mode, row_major,
                                            default_kind, target_alignment,
                                            time_to_ns(fit_end, "fit_end"), date_format,
                                            date_column, store_rows, window_stride,
                                            duration_to_ns(max_gap, "max_gap"),
                                            std::move(column_kinds),
                                            target_columns.value_or(std::vector<std::string>{}),
                                            scale_targets,
                                            known_columns.value_or(std::vector<std::string>{}),
                                            calendar.value_or(std::vector<std::string>{}),
                                            utc_offset_minutes, missing, duplicates),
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
        py::arg("target_columns") = py::none(), py::arg("scale_targets") = false,
        py::arg("known_columns") = py::none(), py::arg("calendar") = py::none(),
        py::arg("utc_offset_minutes") = 0, py::arg("missing") = "keep",
        py::arg("duplicates") = "keep",
        // input_dir may be None for a build whose rows come from tables (build_dataset with
        // source=); the build says so when it finds neither.
        "Create a dataset configuration with validation");
}

} // namespace

// bind_enums must run before bind_create_config, whose enum defaults would otherwise fail to cast
// when it is defined.
void register_config(py::module_& m) {
    bind_enums(m);
    bind_status(m);
    bind_dataset_config(m);
    bind_create_config(m);
}

} // namespace quarnel_bindings
