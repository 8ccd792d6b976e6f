/*
 * Validates a dataset configuration and turns it into a ready one. create_config sorts the
 * per-column scaler kinds by name and runs check_config; only when every check passes does it
 * create the output directory and return the config. check_config tests the scalar settings in a
 * fixed order, then hands off to three helpers for targets, known-future inputs and per-column
 * scalers, and returns the first failure it meets. The string parsers at the end map policy and
 * alignment names to their enums, and the checks also use them to refuse unknown names.
 */
#include "vantrel/config.hpp"

#include "vantrel/calendar.hpp"
#include "vantrel/date_format.hpp"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace vantrel {

namespace fs = std::filesystem;

namespace {

// Shorthand for the InvalidArgument failures that make up most checks; only a missing input
// directory is reported as NotFound and a directory creation error as IO.
Status failed(std::string message) {
    return Status::failure(ErrorCode::InvalidArgument, std::move(message));
}

// A range test on the underlying integer, so a ScalerKind made by casting an arbitrary number is
// refused: values from None through Robust, both ends included, pass.
bool is_known_kind(ScalerKind kind) {
    const auto value = static_cast<std::int32_t>(kind);
    return value >= static_cast<std::int32_t>(ScalerKind::None) &&
           value <= static_cast<std::int32_t>(ScalerKind::Robust);
}

// Each column named once, with a known kind, and a feature or the target column: a scaler of
// any other column is never applied, so naming one is a mistake to report now, not to record.
Status column_scaler_kinds_problem(const DatasetConfig& config) {
    // Views into the config's own strings, which outlive this call, so no names are copied;
    // insert's second member is false for a name already seen, which is how a repeat is caught.
    std::set<std::string_view> seen;
    for (const auto& [column, kind] : config.column_scaler_kinds) {
        if (!seen.insert(column).second) {
            return failed("scaler_kind names column '" + column + "' twice");
        }
        if (!is_known_kind(kind)) {
            return failed("scaler_kind for column '" + column + "' is not a known kind (" +
                          std::to_string(static_cast<std::int32_t>(kind)) + ")");
        }
        // A column is accepted when it is a feature, a known column or one of the names
        // target_names gives; each lookup is a linear scan of its list.
        const bool feature = std::find(config.feature_columns.begin(),
                                       config.feature_columns.end(),
                                       column) != config.feature_columns.end();
        const std::vector<std::string> targets = target_names(config);
        const bool known = std::find(config.known_columns.begin(), config.known_columns.end(),
                                     column) != config.known_columns.end();
        if (!feature && !known &&
            std::find(targets.begin(), targets.end(), column) == targets.end()) {
            // The wording follows the config: with known columns it lists three roles, otherwise
            // it says 'the target column' when target_columns is empty and 'a target column' when
            // it is not.
            if (!config.known_columns.empty()) {
                return failed("scaler_kind names column '" + column +
                              "', which is neither a feature, a known nor a target column");
            }
            return failed("scaler_kind names column '" + column + "', which is neither a feature " +
                          (config.target_columns.empty() ? "column nor the target column"
                                                         : "column nor a target column"));
        }
    }
    // An empty Status is success; a config with no per-column scaler kinds passes without any
    // lookup.
    return {};
}

// Y's target columns: one form at a time, each column once, and scaling only of targets there are.
Status targets_problem(const DatasetConfig& config) {
    // Refused before the duplicate and scale checks, so those later checks see at most one of the
    // two forms.
    if (config.target_column && !config.target_columns.empty()) {
        return failed("target_column and target_columns cannot both be given: name one target "
                      "with target_column or several with target_columns");
    }
    std::set<std::string_view> seen;
    for (const std::string& column : config.target_columns) {
        if (!seen.insert(column).second) {
            return failed("target_columns names column '" + column + "' twice");
        }
    }
    // E.g. scale_targets true with neither target_column nor target_columns set fails here;
    // scale_targets false never fails, whatever the targets.
    if (config.scale_targets && !config.target_column && config.target_columns.empty()) {
        return failed("scale_targets needs a target: give target_column or target_columns");
    }
    return {};
}

// Known columns each once and in no other role; known calendar features, each once.
Status known_future_problem(const DatasetConfig& config) {
    std::set<std::string_view> seen;
    // Computed once before the loop; a known column that is also a target is refused, since a
    // target cannot be an input known ahead.
    const std::vector<std::string> targets = target_names(config);
    for (const std::string& column : config.known_columns) {
        if (!seen.insert(column).second) {
            return failed("known_columns names column '" + column + "' twice");
        }
        if (std::find(config.feature_columns.begin(), config.feature_columns.end(), column) !=
            config.feature_columns.end()) {
            return failed("Column '" + column +
                          "' is both a feature and a known column: features are past-only "
                          "inputs, so name it in one of feature_columns and known_columns");
        }
        if (std::find(targets.begin(), targets.end(), column) != targets.end()) {
            return failed("Column '" + column +
                          "' is both a target and a known column: a target is what the model "
                          "predicts, so it cannot be known ahead");
        }
    }
    // calendar_names_problem reports through its return: an empty string means the names pass, and
    // any other text is passed on as the message.
    if (std::string problem = calendar_names_problem(config.calendar); !problem.empty()) {
        return failed(std::move(problem));
    }
    // Inclusive bounds: an offset equal to max_utc_offset_minutes or its negative passes, one
    // minute beyond fails.
    if (config.utc_offset_minutes < -max_utc_offset_minutes ||
        config.utc_offset_minutes > max_utc_offset_minutes) {
        return failed("utc_offset_minutes must lie within a day either way (-1439 .. 1439), got " +
                      std::to_string(config.utc_offset_minutes));
    }
    // An offset with no calendar features would shift nothing, so it is refused; a zero offset
    // passes without a calendar.
    if (config.utc_offset_minutes != 0 && config.calendar.empty()) {
        return failed("utc_offset_minutes shifts the calendar features: give calendar too");
    }
    // The same parsers that later turn these strings into enums decide here, so a name passes
    // exactly when it parses; matching is exact and case-sensitive, e.g. 'Keep' fails.
    if (!missing_policy_from_string(config.missing)) {
        return failed("missing must be 'keep', 'drop_windows', 'ffill' or 'fail', not '" +
                      config.missing + "'");
    }
    if (!duplicate_policy_from_string(config.duplicates)) {
        return failed("duplicates must be 'keep', 'first', 'last' or 'fail', not '" +
                      config.duplicates + "'");
    }
    return {};
}

} // namespace

// Returns the first problem found in the order below, so a config with several faults reports only
// the earliest; the cheap scalar checks run before the helpers that scan column lists.
Status check_config(const DatasetConfig& config) {
    // An empty input directory is a configuration for tables given to the build; a build of
    // CSV files refuses it. The throwing status query: a failure other than "not found" is
    // unexpected and propagates.
    if (!config.input_dir.empty()) {
        const fs::file_status input_status = fs::status(config.input_dir);
        if (!fs::exists(input_status)) {
            return Status::failure(ErrorCode::NotFound,
                                   "Input directory does not exist: " + config.input_dir.string());
        }
        if (!fs::is_directory(input_status)) {
            return failed("Input path is not a directory: " + config.input_dir.string());
        }
    }
    if (config.feature_columns.empty()) {
        return failed("Feature columns list cannot be empty");
    }
    // seq_length and future_horizon are unsigned, so zero is the only value refused here.
    if (config.seq_length == 0) {
        return failed("Sequence length must be greater than 0");
    }
    if (config.future_horizon == 0) {
        return failed("Future horizon must be greater than 0");
    }
    // The layout is compiled only to validate it and the compiled form is dropped; its error
    // message is passed on unchanged.
    if (config.date_format) {
        if (Result<DateFormat> format = compile_date_format(*config.date_format);
            !format.is_ok()) {
            return failed(std::move(format.status.message));
        }
    }
    // An absent date_column is allowed; one that is present but empty is not.
    if (config.date_column && config.date_column->empty()) {
        return failed("date_column cannot be empty");
    }
    // window_stride is signed, so both zero and negative strides fail here.
    if (config.window_stride < 1) {
        return failed("window_stride must be at least 1 (1 keeps every window), got " +
                      std::to_string(config.window_stride));
    }
    // max_gap is in nanoseconds; an absent gap skips the check, and zero or a negative value
    // fails.
    if (config.max_gap && *config.max_gap <= 0) {
        return failed("max_gap must be a positive duration, got " + std::to_string(*config.max_gap) +
                      " ns");
    }
    // targets_problem runs first, so the two later helpers, which compare columns against
    // target_names, see targets already checked for form and repeats.
    VANTREL_RETURN_NOT_OK(targets_problem(config));
    VANTREL_RETURN_NOT_OK(known_future_problem(config));
    return column_scaler_kinds_problem(config);
}

// Returns the per-column entry for `column` if there is one, else the config-wide scaler_kind;
// after check_config a name has at most one entry, so the first match is the only one.
ScalerKind scaler_kind_of(const DatasetConfig& config, std::string_view column) {
    for (const auto& [name, kind] : config.column_scaler_kinds) {
        if (name == column) {
            return kind;
        }
    }
    return config.scaler_kind;
}

// Takes the config by value so it can be sorted and returned without another copy; the order is
// sort, check, then create the directory, so a refused config creates nothing on disk.
Result<DatasetConfig> create_config(DatasetConfig config) {
    // By name, as the manifest records them, so that equal mappings compare equal.
    std::stable_sort(config.column_scaler_kinds.begin(), config.column_scaler_kinds.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // The checks see the sorted mapping, so a repeated name is reported the same way whatever
    // order it was given in.
    VANTREL_RETURN_NOT_OK(check_config(config));
    std::error_code ec;
    // The error_code form does not throw; an output directory that already exists is not an error,
    // only a failure to create it.
    fs::create_directories(config.output_dir, ec);
    if (ec) {
        return Result<DatasetConfig>::failure(ErrorCode::IO,
                                              "Failed to create output directory: " + ec.message());
    }
    return Result<DatasetConfig>::success(std::move(config));
}

// Builds the config from loose arguments and delegates to the other overload, so both go through
// the same sort, checks and directory creation.
Result<DatasetConfig> create_config(const fs::path& input_dir, const fs::path& output_dir,
                                    const std::vector<std::string>& feature_columns,
                                    std::uint64_t seq_length, std::uint64_t future_horizon,
                                    const std::optional<std::string>& target_column,
                                    TimeMode time_mode, bool row_major, ScalerKind scaler_kind,
                                    TargetAlignment target_alignment,
                                    std::optional<std::int64_t> fit_end,
                                    std::optional<std::string> date_format,
                                    std::optional<std::string> date_column, bool store_rows,
                                    std::int64_t window_stride,
                                    std::optional<std::int64_t> max_gap,
                                    std::vector<std::pair<std::string, ScalerKind>>
                                        column_scaler_kinds,
                                    std::vector<std::string> target_columns, bool scale_targets,
                                    std::vector<std::string> known_columns,
                                    std::vector<std::string> calendar,
                                    std::int64_t utc_offset_minutes, std::string missing,
                                    std::string duplicates) {
    return create_config(DatasetConfig{
        .input_dir = input_dir,
        .output_dir = output_dir,
        .feature_columns = feature_columns,
        .target_column = target_column,
        .seq_length = seq_length,
        .future_horizon = future_horizon,
        .time_mode = time_mode,
        .row_major = row_major,
        .scaler_kind = scaler_kind,
        .target_alignment = target_alignment,
        .fit_end = fit_end,
        .date_format = std::move(date_format),
        .date_column = std::move(date_column),
        .store_rows = store_rows,
        .window_stride = window_stride,
        .max_gap = max_gap,
        .column_scaler_kinds = std::move(column_scaler_kinds),
        .target_columns = std::move(target_columns),
        .scale_targets = scale_targets,
        .known_columns = std::move(known_columns),
        .calendar = std::move(calendar),
        .utc_offset_minutes = utc_offset_minutes,
        .missing = std::move(missing),
        .duplicates = std::move(duplicates),
    });
}

// Any value other than WindowStart maps to "after_window"; target_alignment_from_string reads both
// texts back.
const char* target_alignment_to_string(TargetAlignment alignment) {
    return alignment == TargetAlignment::WindowStart ? "window_start" : "after_window";
}

// Exact, case-sensitive match on the four names; anything else, including the empty text, gives
// nullopt, which known_future_problem turns into an error.
std::optional<MissingPolicy> missing_policy_from_string(std::string_view text) {
    if (text == "keep") return MissingPolicy::Keep;
    if (text == "drop_windows") return MissingPolicy::DropWindows;
    if (text == "ffill") return MissingPolicy::Ffill;
    if (text == "fail") return MissingPolicy::Fail;
    return std::nullopt;
}

// Same scheme as missing_policy_from_string; 'keep' and 'fail' appear in both, each mapped to its
// own enum.
std::optional<DuplicatePolicy> duplicate_policy_from_string(std::string_view text) {
    if (text == "keep") return DuplicatePolicy::Keep;
    if (text == "first") return DuplicatePolicy::First;
    if (text == "last") return DuplicatePolicy::Last;
    if (text == "fail") return DuplicatePolicy::Fail;
    return std::nullopt;
}

// Inverse of target_alignment_to_string; an unknown text gives nullopt for the caller to report.
std::optional<TargetAlignment> target_alignment_from_string(std::string_view text) {
    if (text == "after_window") {
        return TargetAlignment::AfterWindow;
    }
    if (text == "window_start") {
        return TargetAlignment::WindowStart;
    }
    return std::nullopt;
}

} // namespace vantrel
