#include "vantrel/calendar.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <set>

namespace vantrel {

namespace {

constexpr std::int64_t ns_per_second = 1'000'000'000;
constexpr std::int64_t seconds_per_day = 86'400;
// The longest cycle: the days of a leap year.
constexpr std::size_t max_period = 366;

constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
constexpr std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = floor_div(y, 400);
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

struct Civil {
    std::int64_t year;
    std::int64_t month;
    std::int64_t day;
};

constexpr Civil civil_from_days(std::int64_t days) {
    const std::int64_t z = days + 719468;
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

constexpr bool is_leap(std::int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

constexpr std::int64_t days_in_month(std::int64_t y, std::int64_t m) {
    constexpr std::int64_t days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

// Monday 0 .. Sunday 6; 1970-01-01 was a Thursday.
constexpr std::int64_t weekday(std::int64_t days) {
    return days + 3 - floor_div(days + 3, 7) * 7;
}

// The ISO 8601 week of the day, 1 .. 53, and the weeks of its ISO year (52 or 53): the week of a
// day is the week of its Thursday, and a year's last week is the week of its 28 December.
constexpr void iso_week(std::int64_t days, std::int64_t& week, std::int64_t& weeks) {
    const std::int64_t thursday = days - weekday(days) + 3;
    const std::int64_t year = civil_from_days(thursday).year;
    week = (thursday - days_from_civil(year, 1, 1)) / 7 + 1;
    const std::int64_t dec28 = days_from_civil(year, 12, 28);
    const std::int64_t dec28_thursday = dec28 - weekday(dec28) + 3;
    weeks = (dec28_thursday - days_from_civil(year, 1, 1)) / 7 + 1;
}

static_assert(civil_from_days(0).year == 1970 && civil_from_days(0).day == 1);
static_assert(days_from_civil(2000, 3, 1) == 11017);
static_assert(weekday(0) == 3);

// sin and cos of 2 pi v / P for every v < P and every P up to max_period, as floats: the values
// a row takes are looked up rather than computed.
struct CycleTables {
    // Pairs at offset(P) + 2 v.
    std::vector<float> values;

    static std::size_t offset(std::size_t period) { return period * (period - 1); }

    CycleTables() : values(offset(max_period + 1)) {
        // Only the cycles a feature has: filling the rest would only cost start-up time.
        for (const std::size_t period : {7, 12, 24, 28, 29, 30, 31, 52, 53, 60, 365, 366}) {
            for (std::size_t v = 0; v < period; ++v) {
                const double angle =
                    2.0 * std::numbers::pi * static_cast<double>(v) / static_cast<double>(period);
                values[offset(period) + 2 * v] = static_cast<float>(std::sin(angle));
                values[offset(period) + 2 * v + 1] = static_cast<float>(std::cos(angle));
            }
        }
    }

    const float* pair(std::int64_t v, std::int64_t period) const {
        return values.data() + offset(static_cast<std::size_t>(period)) +
               2 * static_cast<std::size_t>(v);
    }
};

const CycleTables& cycle_tables() {
    static const CycleTables tables;
    return tables;
}

} // namespace

std::optional<CalendarFeature> calendar_feature_from_string(std::string_view name) {
    for (std::size_t i = 0; i < calendar_feature_names.size(); ++i) {
        if (calendar_feature_names[i] == name) {
            return static_cast<CalendarFeature>(i);
        }
    }
    return std::nullopt;
}

std::string calendar_names_problem(const std::vector<std::string>& names) {
    std::set<std::string_view> seen;
    for (const std::string& name : names) {
        if (!calendar_feature_from_string(name)) {
            std::string known;
            for (const std::string_view feature : calendar_feature_names) {
                known += (known.empty() ? "" : ", ") + std::string(feature);
            }
            return "calendar names '" + name + "', which is not a calendar feature (one of " +
                   known + ")";
        }
        if (!seen.insert(name).second) {
            return "calendar names '" + name + "' twice";
        }
    }
    return {};
}

CalendarSettings calendar_settings(const std::vector<std::string>& names,
                           std::int64_t utc_offset_minutes) {
    CalendarSettings settings;
    settings.utc_offset_minutes = utc_offset_minutes;
    settings.features.reserve(names.size());
    for (const std::string& name : names) {
        settings.features.push_back(*calendar_feature_from_string(name));
    }
    return settings;
}

namespace {

bool is_day_level(CalendarFeature feature) {
    return feature != CalendarFeature::MinuteOfHour && feature != CalendarFeature::HourOfDay;
}

// The position v in its cycle of P steps of `feature` at second `second_of_day` of day `days`,
// whose date is `date`.
void cycle_position(CalendarFeature feature, std::int64_t days, std::int64_t second_of_day,
                    const Civil& date, std::int64_t& v, std::int64_t& period) {
    switch (feature) {
    case CalendarFeature::MinuteOfHour:
        v = second_of_day / 60 % 60;
        period = 60;
        return;
    case CalendarFeature::HourOfDay:
        v = second_of_day / 3600;
        period = 24;
        return;
    case CalendarFeature::DayOfWeek:
        v = weekday(days);
        period = 7;
        return;
    case CalendarFeature::DayOfMonth:
        v = date.day - 1;
        period = days_in_month(date.year, date.month);
        return;
    case CalendarFeature::DayOfYear:
        v = days - days_from_civil(date.year, 1, 1);
        period = is_leap(date.year) ? 366 : 365;
        return;
    case CalendarFeature::WeekOfYear:
        iso_week(days, v, period);
        v -= 1;
        return;
    case CalendarFeature::MonthOfYear:
        v = date.month - 1;
        period = 12;
        return;
    }
    v = 0;
    period = 1;
}

// The day of a time (nanoseconds since the epoch, shifted by `offset_seconds`) and its second.
void split_time(std::int64_t time, std::int64_t offset_seconds, std::int64_t& days,
                std::int64_t& second_of_day) {
    const std::int64_t seconds = floor_div(time, ns_per_second) + offset_seconds;
    days = floor_div(seconds, seconds_per_day);
    second_of_day = seconds - days * seconds_per_day;
}

} // namespace

void table_calendar_days(CalendarSettings& settings, std::int64_t first_time,
                         std::int64_t last_time) {
    settings.days.reset();
    if (std::none_of(settings.features.begin(), settings.features.end(), is_day_level) ||
        last_time < first_time) {
        return;
    }
    const std::int64_t offset_seconds = settings.utc_offset_minutes * 60;
    std::int64_t first_day = 0;
    std::int64_t last_day = 0;
    std::int64_t unused = 0;
    split_time(first_time, offset_seconds, first_day, unused);
    split_time(last_time, offset_seconds, last_day, unused);
    if (last_day - first_day >= max_tabled_calendar_days) {
        return;
    }
    const CycleTables& tables = cycle_tables();
    auto table = std::make_shared<CalendarDays>();
    table->first_day = first_day;
    table->day_count = last_day - first_day + 1;
    table->values.assign(static_cast<std::size_t>(table->day_count) * settings.width(), 0.0f);
    float* to = table->values.data();
    for (std::int64_t day = first_day; day <= last_day; ++day) {
        const Civil date = civil_from_days(day);
        for (const CalendarFeature feature : settings.features) {
            if (is_day_level(feature)) {
                std::int64_t v = 0;
                std::int64_t period = 1;
                cycle_position(feature, day, 0, date, v, period);
                const float* pair = tables.pair(v, period);
                to[0] = pair[0];
                to[1] = pair[1];
            }
            to += 2;
        }
    }
    settings.days = std::move(table);
}

namespace {

constexpr std::int64_t ns_per_day = seconds_per_day * ns_per_second;
constexpr std::uint64_t ns_per_hour = 3'600 * ns_per_second;
constexpr std::uint64_t ns_per_minute = 60 * ns_per_second;
constexpr std::size_t no_position = std::numeric_limits<std::size_t>::max();
static_assert(max_tabled_calendar_days <=
              std::numeric_limits<std::uint64_t>::max() / static_cast<std::uint64_t>(ns_per_day));

// A row's values worked out from its time.
void write_computed_row(const CalendarSettings& settings, std::int64_t time, float* to) {
    std::int64_t days = 0;
    std::int64_t second_of_day = 0;
    split_time(time, settings.utc_offset_minutes * 60, days, second_of_day);
    const CycleTables& tables = cycle_tables();
    const Civil date = civil_from_days(days);
    for (const CalendarFeature feature : settings.features) {
        std::int64_t v = 0;
        std::int64_t period = 1;
        cycle_position(feature, days, second_of_day, date, v, period);
        const float* pair = tables.pair(v, period);
        to[0] = pair[0];
        to[1] = pair[1];
        to += 2;
    }
}

// write_computed_row for rows off the table of days: kept out of line so that the tabled rows'
// loop keeps its pointers in registers.
[[gnu::noinline]] void write_untabled_row(const CalendarSettings& settings, std::int64_t time,
                                          float* to) {
    write_computed_row(settings, time, to);
}

// Rows with a table of days, `Width` floats each: a row on a tabled day copies the day's values
// whole and writes its time of day's pairs over theirs. The nanoseconds since the table's first
// day began give the day and the time of day by unsigned division by constants (multiplications),
// so that no row waits on the one before.
template <std::size_t Width>
void write_tabled_rows(const CalendarSettings& settings, const CalendarDays& table,
                       std::span<const std::int64_t> times, float* out, std::size_t out_stride) {
    const CycleTables& tables = cycle_tables();
    std::size_t minute_at = no_position;
    std::size_t hour_at = no_position;
    for (std::size_t k = 0; k < settings.features.size(); ++k) {
        if (settings.features[k] == CalendarFeature::MinuteOfHour) {
            minute_at = 2 * k;
        } else if (settings.features[k] == CalendarFeature::HourOfDay) {
            hour_at = 2 * k;
        }
    }
    // The table's days run from nanosecond `base` (its first day's first) for `span` nanoseconds.
    // When both ends fit an int64, the unsigned difference from `base` alone tells whether a time
    // lies in the table: a time before `base` wraps to at least `span`. Otherwise (a table of
    // more than about 292 years, or one within a day of an end of the int64 range) every row is
    // computed.
    const std::uint64_t span =
        static_cast<std::uint64_t>(table.day_count) * static_cast<std::uint64_t>(ns_per_day);
    std::int64_t first_second = 0;
    std::int64_t base = 0;
    std::int64_t end = 0;
    if (span > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
        __builtin_mul_overflow(table.first_day, seconds_per_day, &first_second) ||
        __builtin_sub_overflow(first_second, settings.utc_offset_minutes * 60, &first_second) ||
        __builtin_mul_overflow(first_second, ns_per_second, &base) ||
        __builtin_add_overflow(base, static_cast<std::int64_t>(span), &end)) {
        for (std::size_t r = 0; r < times.size(); ++r) {
            write_untabled_row(settings, times[r], out + r * out_stride);
        }
        return;
    }
    // Local copies: the rows' stores cannot change them, so they stay in registers.
    const float* const day_values = table.values.data();
    const float* const hour_pairs = tables.pair(0, 24);
    const float* const minute_pairs = tables.pair(0, 60);
    const std::int64_t* const time_of = times.data();
    const std::size_t count = times.size();
    for (std::size_t r = 0; r < count; ++r) {
        float* const to = out + r * out_stride;
        const std::uint64_t ns =
            static_cast<std::uint64_t>(time_of[r]) - static_cast<std::uint64_t>(base);
        if (ns >= span) [[unlikely]] {
            write_untabled_row(settings, time_of[r], to);
            continue;
        }
        const std::uint64_t day = ns / static_cast<std::uint64_t>(ns_per_day);
        const std::uint64_t into_day = ns - day * static_cast<std::uint64_t>(ns_per_day);
        std::memcpy(to, day_values + day * Width, Width * sizeof(float));
        if (hour_at != no_position) {
            const std::uint64_t hour = into_day / ns_per_hour;
            std::memcpy(to + hour_at, hour_pairs + 2 * hour, 2 * sizeof(float));
        }
        if (minute_at != no_position) {
            const std::uint64_t minute = into_day / ns_per_minute % 60;
            std::memcpy(to + minute_at, minute_pairs + 2 * minute, 2 * sizeof(float));
        }
    }
}

using TabledRowsWriter = void (*)(const CalendarSettings&, const CalendarDays&,
                                  std::span<const std::int64_t>, float*, std::size_t);

// write_tabled_rows for 1 .. 7 features: one copy of known size per row.
constexpr std::array<TabledRowsWriter, calendar_feature_names.size()> tabled_rows_writers = {
    write_tabled_rows<2>,  write_tabled_rows<4>,  write_tabled_rows<6>, write_tabled_rows<8>,
    write_tabled_rows<10>, write_tabled_rows<12>, write_tabled_rows<14>};

} // namespace

void write_calendar_values(const CalendarSettings& settings,
                           std::span<const std::int64_t> times, float* out,
                           std::size_t out_stride) {
    if (settings.days != nullptr && !settings.features.empty() &&
        settings.features.size() <= tabled_rows_writers.size()) {
        tabled_rows_writers[settings.features.size() - 1](settings, *settings.days, times, out,
                                                          out_stride);
        return;
    }
    for (std::size_t r = 0; r < times.size(); ++r) {
        write_computed_row(settings, times[r], out + r * out_stride);
    }
}

} // namespace vantrel
