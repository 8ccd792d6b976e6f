#include "vantrel/calendar.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using vantrel::CalendarFeature;

namespace {

constexpr std::int64_t ns_per_minute = 60'000'000'000;

// Nanoseconds of a UTC date and time, from days since 1970-01-01 counted by hand below.
std::int64_t at(std::int64_t days, std::int64_t hour = 0, std::int64_t minute = 0) {
    return ((days * 24 + hour) * 60 + minute) * ns_per_minute;
}

// The pair a feature at position v of a cycle of P steps is written as.
std::pair<float, float> expected(std::int64_t v, std::int64_t period) {
    const double angle = 2.0 * std::numbers::pi * static_cast<double>(v) /
                         static_cast<double>(period);
    return {static_cast<float>(std::sin(angle)), static_cast<float>(std::cos(angle))};
}

struct Case {
    const char* what;
    std::int64_t time;
    std::int64_t offset_minutes;
    CalendarFeature feature;
    std::int64_t v;
    std::int64_t period;
};

} // namespace

TEST(Calendar, EachFeatureIsItsPositionInItsOwnCycle) {
    // Days since the epoch: 2019-12-30 is 18260, 2020-01-01 is 18262, 2020-02-29 is 18321,
    // 2020-12-31 is 18627, 2021-01-03 is 18630, 2021-02-28 is 18686, 1969-12-31 is -1.
    const std::vector<Case> cases = {
        {"minute 59", at(0, 0, 59), 0, CalendarFeature::MinuteOfHour, 59, 60},
        {"23:00", at(0, 23), 0, CalendarFeature::HourOfDay, 23, 24},
        {"midnight", at(1), 0, CalendarFeature::HourOfDay, 0, 24},
        {"before the epoch", at(-1, 23, 30), 0, CalendarFeature::HourOfDay, 23, 24},
        {"a Wednesday before the epoch", at(-1, 12), 0, CalendarFeature::DayOfWeek, 2, 7},
        {"the epoch, a Thursday", at(0), 0, CalendarFeature::DayOfWeek, 3, 7},
        {"a Monday", at(18260), 0, CalendarFeature::DayOfWeek, 0, 7},
        {"leap day of month", at(18321), 0, CalendarFeature::DayOfMonth, 28, 29},
        {"leap day of year", at(18321), 0, CalendarFeature::DayOfYear, 59, 366},
        {"last day of a leap year", at(18627), 0, CalendarFeature::DayOfYear, 365, 366},
        {"last day of February 2021", at(18686), 0, CalendarFeature::DayOfMonth, 27, 28},
        {"New Year", at(18262), 0, CalendarFeature::DayOfYear, 0, 366},
        {"December", at(18627), 0, CalendarFeature::MonthOfYear, 11, 12},
        {"January", at(18262), 0, CalendarFeature::MonthOfYear, 0, 12},
        // 2019-12-30 opens ISO week 1 of 2020; 2020 has 53 ISO weeks, and 2021-01-03 is in the
        // last of them.
        {"ISO week 1 in December", at(18260), 0, CalendarFeature::WeekOfYear, 0, 53},
        {"ISO week 53", at(18627), 0, CalendarFeature::WeekOfYear, 52, 53},
        {"ISO week 53 in January", at(18630), 0, CalendarFeature::WeekOfYear, 52, 53},
        {"ISO week 1 of 2021", at(18631), 0, CalendarFeature::WeekOfYear, 0, 52},
        // An offset moves the clock, and with it the day.
        {"offset back across midnight", at(18262, 2), -300, CalendarFeature::HourOfDay, 21, 24},
        {"offset back across New Year", at(18262, 2), -300, CalendarFeature::DayOfYear, 364,
         365},
        {"offset forward", at(0, 23, 30), 45, CalendarFeature::MinuteOfHour, 15, 60},
    };
    for (const Case& c : cases) {
        // Computed, then looked up in a table of the days around it.
        for (const bool tabled : {false, true}) {
            vantrel::CalendarSettings settings;
            settings.features = {c.feature};
            settings.utc_offset_minutes = c.offset_minutes;
            if (tabled) {
                vantrel::table_calendar_days(settings, c.time - at(3), c.time + at(3));
            }
            const std::vector<std::int64_t> times = {c.time};
            float out[2] = {};
            vantrel::write_calendar_values(settings, times, out, 2);
            const auto [sine, cosine] = expected(c.v, c.period);
            EXPECT_EQ(out[0], sine) << c.what << (tabled ? ", tabled" : "");
            EXPECT_EQ(out[1], cosine) << c.what << (tabled ? ", tabled" : "");
        }
    }
}

TEST(Calendar, TabledDaysGiveTheValuesComputedRowByRow) {
    std::vector<std::string> every;
    for (const std::string_view name : vantrel::calendar_feature_names) {
        every.emplace_back(name);
    }
    // A few rows before the epoch and at the ends of the nanosecond range; business days
    // (gaps of 1 and 3 days), a gap of 10 days and a step back in time; then every 7 hours from
    // 2019-12-20 to 2021-01-10.
    constexpr std::int64_t far = std::numeric_limits<std::int64_t>::max();
    std::vector<std::int64_t> times = {at(-400, 5), at(-1, 23, 59), far, -far - 1, far - 1};
    for (std::int64_t day = 18263; day < 18300; ++day) {
        if ((day + 3) % 7 < 5) {
            times.push_back(at(day, 21, 30));
        }
    }
    for (const std::int64_t t : {at(18310, 0, 1), at(18305, 23, 59), at(18306)}) {
        times.push_back(t);
    }
    for (std::int64_t t = at(18250); t < at(18637); t += at(0, 7)) {
        times.push_back(t);
    }
    for (const std::int64_t offset : {0, -300, 330}) {
        const vantrel::CalendarSettings computed = vantrel::calendar_settings(every, offset);
        std::vector<float> want(times.size() * computed.width());
        vantrel::write_calendar_values(computed, times, want.data(), computed.width());
        // A table of the whole span, one of part of it (rows outside it are computed), and one
        // whose last day ends past the int64 range.
        for (const auto& [first, last] : {std::pair{times.front(), times.back()},
                                          std::pair{at(18300), at(18400)},
                                          std::pair{far - at(3), far}}) {
            vantrel::CalendarSettings tabled = computed;
            vantrel::table_calendar_days(tabled, first, last);
            ASSERT_NE(tabled.days, nullptr);
            std::vector<float> got(want.size(), -9.0f);
            vantrel::write_calendar_values(tabled, times, got.data(), tabled.width());
            EXPECT_EQ(got, want) << offset;
        }
    }
    // Nothing is tabled without a day-level feature, or for a span past the limit.
    vantrel::CalendarSettings hours = vantrel::calendar_settings({"hour_of_day"}, 0);
    vantrel::table_calendar_days(hours, at(0), at(10));
    EXPECT_EQ(hours.days, nullptr);
    vantrel::CalendarSettings months = vantrel::calendar_settings({"month_of_year"}, 0);
    // Nanosecond times reach about 292 years either side of the epoch.
    const std::int64_t first_day = -60'000;
    vantrel::table_calendar_days(months, at(first_day),
                                 at(first_day + vantrel::max_tabled_calendar_days));
    EXPECT_EQ(months.days, nullptr);
    vantrel::table_calendar_days(months, at(first_day),
                                 at(first_day + vantrel::max_tabled_calendar_days - 1));
    ASSERT_NE(months.days, nullptr);
    EXPECT_EQ(months.days->day_count, vantrel::max_tabled_calendar_days);
}

TEST(Calendar, RowsAreWrittenAtTheirStrideInTheListedOrder) {
    const vantrel::CalendarSettings settings =
        vantrel::calendar_settings({"month_of_year", "hour_of_day"}, 0);
    ASSERT_EQ(settings.width(), 4u);
    const std::vector<std::int64_t> times = {at(0, 6), at(18627, 18)};
    // Two rows of 6 floats: 4 calendar values after 2 columns left alone.
    std::vector<float> out(12, -7.0f);
    vantrel::write_calendar_values(settings, times, out.data() + 2, 6);
    EXPECT_EQ(out[0], -7.0f);
    EXPECT_EQ(out[1], -7.0f);
    EXPECT_EQ(out[2], expected(0, 12).first);
    EXPECT_EQ(out[4], expected(6, 24).first);
    EXPECT_EQ(out[5], expected(6, 24).second);
    EXPECT_EQ(out[6], -7.0f);
    EXPECT_EQ(out[8], expected(11, 12).first);
    EXPECT_EQ(out[11], expected(18, 24).second);
}

TEST(Calendar, NamesAreCheckedAndRead) {
    EXPECT_EQ(vantrel::calendar_names_problem({"day_of_week", "hour_of_day"}), "");
    EXPECT_EQ(vantrel::calendar_names_problem({"day_of_week", "day_of_week"}),
              "calendar names 'day_of_week' twice");
    EXPECT_NE(vantrel::calendar_names_problem({"weekday"}).find(
                  "calendar names 'weekday', which is not a calendar feature (one of "
                  "minute_of_hour,"),
              std::string::npos);
    EXPECT_EQ(vantrel::calendar_feature_from_string("week_of_year"), CalendarFeature::WeekOfYear);
    EXPECT_FALSE(vantrel::calendar_feature_from_string("Week_of_year"));
}
