#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantrel/status.hpp"

namespace vantrel {

/// Time mode recorded in the dataset manifest.
enum class TimeMode : std::int32_t { UTC_NS = 0, ORDINAL = 1 };

/// Kind of scaler fitted for a value column.
enum class ScalerKind : std::int32_t {
    None = 0,
    Standard = 1,
    ZeroStandard = 2,
    LogStandard = 3,
    MinMax = 4,
    Robust = 5,
};

/// Where a window's target rows lie: the rows right after its last input row (a forecast), or
/// from its first input row on (the target overlaps the inputs; kept for datasets built so).
enum class TargetAlignment : std::int32_t { AfterWindow = 0, WindowStart = 1 };

/// The name of the manifest file (vantrel/manifest.hpp) a build writes in its output_dir.
inline constexpr const char* manifest_file_name = "manifest.json";

/// Validated build configuration; only create_config guarantees a valid one.
struct DatasetConfig {
    std::filesystem::path input_dir;
    std::filesystem::path output_dir;
    std::vector<std::string> feature_columns;
    std::optional<std::string> target_column;
    std::uint64_t seq_length = 0;
    std::uint64_t future_horizon = 0;
    TimeMode time_mode = TimeMode::UTC_NS;
    bool row_major = false;
    /// The kind of scaler of every value column that column_scaler_kinds does not name.
    ScalerKind scaler_kind = ScalerKind::Standard;
    TargetAlignment target_alignment = TargetAlignment::AfterWindow;
    /// When set, scalers are fitted only on rows whose timestamp is below it (nanoseconds).
    std::optional<std::int64_t> fit_end;
    /// An explicit layout for the date cells (see date_format.hpp); unset reads the usual forms.
    std::optional<std::string> date_format;
    /// The timestamp column's header, matched exactly at any position; unset: the first column
    /// must be `Date`.
    std::optional<std::string> date_column;
    /// Whether the build also writes each ticker's rows as a row store (vantrel/row_store.hpp),
    /// which loads then read instead of the CSV files.
    bool store_rows = false;
    /// Every `window_stride`-th window is kept, counted back from each ticker's newest (1: all).
    std::int64_t window_stride = 1;
    /// When set, no window spans two consecutive rows further apart than this (nanoseconds).
    std::optional<std::int64_t> max_gap;
    /// A kind of scaler per named column, overriding scaler_kind for it; each name is a feature
    /// column or the target column, at most once. create_config orders them by name.
    std::vector<std::pair<std::string, ScalerKind>> column_scaler_kinds;
    /// Several target columns, in the order of Y's last axis; target_column is then unset.
    std::vector<std::string> target_columns;
    /// Whether Y holds each target scaled by its own column's fitted scaler, the transform X
    /// applies to that column; false keeps the targets in raw units.
    bool scale_targets = false;
    /// Columns whose values are known ahead (planned events, scheduled announcements): scaled
    /// like features, they follow the features on X's last axis for the input rows and fill
    /// X_future for the target rows. Never a feature or a target column.
    std::vector<std::string> known_columns;
    /// Calendar features of each row's time (vantrel/calendar.hpp), by name: known ahead like
    /// known_columns, after them on X's last axis and in X_future, a sine/cosine pair each.
    std::vector<std::string> calendar;
    /// The fixed offset from UTC, in minutes, at which the calendar features read the times.
    std::int64_t utc_offset_minutes = 0;
    /// What the build does with missing values (empty, missing-value tokens, unparseable cells,
    /// LogStandard values at or below -1) in the columns it reads: "keep" (NaN, counted),
    /// "drop_windows" (no window holds one), "ffill" (forward-filled within a ticker, leading
    /// rows without a value dropped) or "fail".
    std::string missing = "keep";
    /// What the build does with rows whose time equals another row's: "keep" (all, counted),
    /// "first" or "last" (one row per time) or "fail".
    std::string duplicates = "keep";
};

/// The missing-value policies of DatasetConfig::missing.
enum class MissingPolicy : std::int32_t { Keep = 0, DropWindows = 1, Ffill = 2, Fail = 3 };

/// The duplicate-time policies of DatasetConfig::duplicates.
enum class DuplicatePolicy : std::int32_t { Keep = 0, First = 1, Last = 2, Fail = 3 };

/// Parses a missing-value policy ("keep", "drop_windows", "ffill", "fail"); absent if unknown.
std::optional<MissingPolicy> missing_policy_from_string(std::string_view text);

/// Parses a duplicate-time policy ("keep", "first", "last", "fail"); absent if unknown.
std::optional<DuplicatePolicy> duplicate_policy_from_string(std::string_view text);

/// Checks `config` (check_config), orders its column_scaler_kinds by name, creates its output
/// directory and returns it.
Result<DatasetConfig> create_config(DatasetConfig config);

/// create_config of the configuration with these fields (the rest left at their defaults).
Result<DatasetConfig> create_config(const std::filesystem::path& input_dir,
                                    const std::filesystem::path& output_dir,
                                    const std::vector<std::string>& feature_columns,
                                    std::uint64_t seq_length, std::uint64_t future_horizon,
                                    const std::optional<std::string>& target_column,
                                    TimeMode time_mode, bool row_major, ScalerKind scaler_kind,
                                    TargetAlignment target_alignment = TargetAlignment::AfterWindow,
                                    std::optional<std::int64_t> fit_end = std::nullopt,
                                    std::optional<std::string> date_format = std::nullopt,
                                    std::optional<std::string> date_column = std::nullopt,
                                    bool store_rows = false,
                                    std::int64_t window_stride = 1,
                                    std::optional<std::int64_t> max_gap = std::nullopt,
                                    std::vector<std::pair<std::string, ScalerKind>>
                                        column_scaler_kinds = {},
                                    std::vector<std::string> target_columns = {},
                                    bool scale_targets = false,
                                    std::vector<std::string> known_columns = {},
                                    std::vector<std::string> calendar = {},
                                    std::int64_t utc_offset_minutes = 0,
                                    std::string missing = "keep",
                                    std::string duplicates = "keep");

/// The target columns in the order of Y's last axis: `several` when it names any, else `single`
/// when set, else none.
inline std::vector<std::string> target_names(const std::optional<std::string>& single,
                                             const std::vector<std::string>& several) {
    if (!several.empty()) {
        return several;
    }
    return single ? std::vector<std::string>{*single} : std::vector<std::string>{};
}

/// The configuration's target columns, in the order of Y's last axis.
inline std::vector<std::string> target_names(const DatasetConfig& config) {
    return target_names(config.target_column, config.target_columns);
}

/// The value columns of X's last axis that come from the rows: the features, then the known
/// columns.
inline std::vector<std::string> input_columns(const std::vector<std::string>& features,
                                              const std::vector<std::string>& known) {
    std::vector<std::string> columns = features;
    columns.insert(columns.end(), known.begin(), known.end());
    return columns;
}

/// The kind of scaler the build fits for `column`: its entry in column_scaler_kinds, or else
/// scaler_kind.
ScalerKind scaler_kind_of(const DatasetConfig& config, std::string_view column);

/// Parses a duration: a positive decimal number directly followed by one of the units ns, us,
/// ms, s, min, h, D (days of 24 hours) or W (weeks of 7 days), as in "4D", "90min", "1.5h" or
/// "500ms". The number has digits, optionally a point and more digits; the duration must come
/// to a whole number of nanoseconds, at least one, that an int64 holds. Returns the nanoseconds,
/// or an InvalidArgument failure saying what is wrong with the text.
Result<std::int64_t> parse_duration(std::string_view text);

/// The text of a duration of `ns` nanoseconds in the largest unit of parse_duration that holds it
/// whole ("4D", "90min", "1500ms"), which parse_duration reads back to `ns`; "0ns" for zero and a
/// leading '-' for a negative one.
std::string format_duration(std::int64_t ns);

/// The checks create_config runs on its arguments, in the same order and with the same messages,
/// without touching the output directory; ok when the configuration can be built.
Status check_config(const DatasetConfig& config);

/// Text form of an alignment: "after_window" or "window_start".
const char* target_alignment_to_string(TargetAlignment alignment);

/// Parses the text form of an alignment; absent if unknown.
std::optional<TargetAlignment> target_alignment_from_string(std::string_view text);

} // namespace vantrel
