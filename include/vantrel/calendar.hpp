#pragma once

// Calendar features of a row's timestamp, each as a sine/cosine pair, so that the end of a cycle
// sits next to its start (23:00 next to 00:00, Sunday next to Monday, 31 December next to
// 1 January). Computed at load time from the rows' times; nothing of them is stored.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/status.hpp"

namespace vantrel {

/// A calendar feature of a timestamp, read in UTC shifted by a fixed offset. Each is a position
/// v in a cycle of P steps, written as sin(2 pi v / P), cos(2 pi v / P):
/// - MinuteOfHour: v = minute 0..59, P = 60;
/// - HourOfDay: v = hour 0..23, P = 24;
/// - DayOfWeek: v = 0 (Monday) .. 6 (Sunday), P = 7;
/// - DayOfMonth: v = day - 1, P = the days of that month (28..31);
/// - DayOfYear: v = day of the year - 1, P = the days of that year (365 or 366);
/// - WeekOfYear: v = ISO 8601 week - 1, P = the ISO weeks of that ISO year (52 or 53);
/// - MonthOfYear: v = month - 1, P = 12.
enum class CalendarFeature : std::int32_t {
    MinuteOfHour = 0,
    HourOfDay = 1,
    DayOfWeek = 2,
    DayOfMonth = 3,
    DayOfYear = 4,
    WeekOfYear = 5,
    MonthOfYear = 6,
};

/// The names of the features, in enum order: "minute_of_hour", "hour_of_day", "day_of_week",
/// "day_of_month", "day_of_year", "week_of_year", "month_of_year".
inline constexpr std::array<std::string_view, 7> calendar_feature_names = {
    "minute_of_hour", "hour_of_day",  "day_of_week",  "day_of_month",
    "day_of_year",    "week_of_year", "month_of_year"};

/// The feature named `name`; absent for any other text.
std::optional<CalendarFeature> calendar_feature_from_string(std::string_view name);

/// Why `names` cannot be a list of calendar features (an unknown name, a name given twice), or "".
std::string calendar_names_problem(const std::vector<std::string>& names);

/// The largest offset from UTC, in minutes either way, that calendar features accept.
inline constexpr std::int64_t max_utc_offset_minutes = 24 * 60 - 1;

/// The values of the features that depend on the day alone (all but minute_of_hour and
/// hour_of_day) for a range of consecutive days, so that a row on one of them looks its values
/// up instead of working out its date.
struct CalendarDays {
    /// Days since 1970-01-01 (after the offset from UTC) of the first day held.
    std::int64_t first_day = 0;
    std::int64_t day_count = 0;
    /// Per day, the width() values of a row in the settings' order: each day-level feature's
    /// sine and cosine, and 0 for the time-of-day features, which each row fills in itself.
    std::vector<float> values;
};

/// What a load computes for each row: the features in order and the offset from UTC.
struct CalendarSettings {
    std::vector<CalendarFeature> features;
    /// Added to each timestamp before it is read as a date and time.
    std::int64_t utc_offset_minutes = 0;
    /// The day-level values of the days the load's rows fall on, when they were tabled
    /// (table_calendar_days); rows on other days have theirs computed. Shared by copies.
    std::shared_ptr<const CalendarDays> days;

    /// Floats per row: two per feature.
    std::size_t width() const { return 2 * features.size(); }
};

/// The most days table_calendar_days tables (about 360 years); a longer span is computed row by
/// row instead, so that a stray far-off time cannot make the table large.
inline constexpr std::int64_t max_tabled_calendar_days = std::int64_t{1} << 17;

/// The settings of the features `names` read at `utc_offset_minutes` (each name must be a
/// feature's, as calendar_names_problem checks).
CalendarSettings calendar_settings(const std::vector<std::string>& names,
                                   std::int64_t utc_offset_minutes);

/// Tables the day-level values of every day from that of `first_time` to that of `last_time`
/// (nanoseconds since the epoch) in `settings.days`; nothing when no feature is day-level or the
/// span is longer than max_tabled_calendar_days. The values written do not change: a tabled
/// value is the one the row would have computed.
void table_calendar_days(CalendarSettings& settings, std::int64_t first_time,
                         std::int64_t last_time);

/// Writes the calendar values of `times.size()` rows: row r's width() floats at
/// `out + r * out_stride`, the sine then the cosine of each feature in the order `settings`
/// lists them, each
/// computed in double and converted to float.
void write_calendar_values(const CalendarSettings& settings,
                           std::span<const std::int64_t> times, float* out,
                           std::size_t out_stride);

} // namespace vantrel
