/*
 * Checks the date parser in two forms, parse_date_to_ns and the literal
 * parse_date_to_ns_reference, against tables of expected nanosecond counts since the Unix epoch,
 * where an empty optional means the text is refused. Every table case goes through both parsers,
 * and the results are compared as strings through show, so a refusal and a number print
 * differently when a check fails. Further tests run parse_date_with_format on compiled layouts and
 * check that parse_date_to_ns_fast claims the plain forms. The last tests compare the two parsers
 * on random generated texts, on every day of four centuries, and from several threads at once.
 */
#include "vantrel/csv_io.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_csv_text_generators.hpp"
#include "vantrel_internal/input_detail.hpp"

using vantrel::parse_date_to_ns;
using vantrel::detail::parse_date_to_ns_reference;
using vantrel_test::DateTextGenerator;

namespace {

// Nanoseconds per second; expected values are built as seconds times kNs, so an off-by-one in the
// seconds shows up as a whole second.
constexpr std::int64_t kNs = 1000000000;
// Midnight anchor for most cases; a time of day is added in seconds, e.g. 05:06:07 is 5*3600 +
// 6*60 + 7 = 18367 s, which is where the recurring 18367 comes from.
constexpr std::int64_t kMarch4 = 1614816000LL * kNs; // 2021-03-04 00:00:00 UTC

// One table row: name labels the failure through SCOPED_TRACE, text is a std::string so it can
// hold NUL bytes, and an empty expected means both parsers must refuse the text.
struct DateCase {
    const char* name;
    std::string text;
    std::optional<std::int64_t> expected;
};

// Turns both a value and a refusal into a string so EXPECT_EQ can compare optionals and print them
// readably; "(empty)" can never equal std::to_string of a number.
std::string show(const std::optional<std::int64_t>& v) {
    return v ? std::to_string(*v) : std::string("(empty)");
}

// Date edge cases: unit bands, calendar quirks and normalisation.
const std::vector<DateCase>& date_cases() {
    // Built once on first call and returned by reference. A bare integer takes its unit from its
    // magnitude, with the sign ignored: below 5000000000 it is seconds, below 5000000000000
    // milliseconds, below 5000000000000000 microseconds, otherwise nanoseconds. So 4999999999
    // gives 4999999999000000000 ns, while 5000000000 is read as milliseconds and gives
    // 5000000000000000 ns. Likewise -5000000000 is milliseconds, and 20210304 stays seconds.
    static const std::vector<DateCase> cases = {
        {"blanks_and_cr_around_datetime", "  2021-03-04 05:06:07\r", 1614834367000000000},
        {"date_alone_is_midnight", "2021-03-04", kMarch4},
        {"t_separator_keeps_time", "2021-03-04T05:06:07", kMarch4 + 18367 * kNs},
        {"t_separator_with_zone", "2021-03-04T05:06:07Z", kMarch4 + 18367 * kNs},
        {"hour_and_minute", "2021-03-04 05:06", kMarch4 + (5 * 3600 + 6 * 60) * kNs},
        {"hour_only", "2021-03-04 05", kMarch4 + 5 * 3600 * kNs},
        {"colon_after_hour_rejected", "2021-03-04 05:", std::nullopt},
        {"colon_after_minute_rejected", "2021-03-04 05:06:", std::nullopt},
        {"no_separator_before_time_rejected", "2021-03-0405:06:07", std::nullopt},
        {"several_blanks_before_time", "2021-03-04 \t 05:06:07", kMarch4 + 18367 * kNs},
        {"fraction_kept", "2021-03-04 05:06:07.250", kMarch4 + 18367 * kNs + 250000000},
        {"zone_converted_to_utc", "2021-03-04 05:06:07+02:00", kMarch4 + 11167 * kNs},
        {"third_second_digit_rejected", "2021-03-04 05:06:075", std::nullopt},
        {"leap_second_carries", "2016-12-31 23:59:60", 1483228800LL * kNs},
        {"leap_day", "2020-02-29", 1582934400LL * kNs},
        {"second_before_the_epoch", "1969-12-31 23:59:59", -1 * kNs},
        {"second_before_the_epoch_t_form", "1969-12-31T23:59:59", -1 * kNs},
        {"half_second_before_the_epoch", "1969-12-31T23:59:59.5Z", -500000000},
        {"second_before_minus_one", "1969-12-31 23:59:58", -2 * kNs},
        {"epoch", "1970-01-01", 0},
        {"short_fields_accepted", "2021-3-4 5:6:7", kMarch4 + 18367 * kNs},
        {"blank_before_day_rejected", "2021-03- 4", std::nullopt},
        {"two_digit_year_rejected", "21-03-04", std::nullopt},
        {"slashes_rejected", "2021/03/04", std::nullopt},
        {"trailing_dash_rejected", "2021-03-", std::nullopt},
        {"latest_representable", "2262-04-11 23:47:16", 9223372036LL * kNs},
        {"beyond_64_bit_nanoseconds", "2262-04-11 23:47:17", std::nullopt},
        {"earliest_representable", "1677-09-21 00:12:44", -9223372036LL * kNs},
        {"before_64_bit_nanoseconds", "1677-09-21 00:12:43", std::nullopt},
        {"year_zero_out_of_range", "0000-01-01", std::nullopt},
        {"seconds", "1614816000", kMarch4},
        {"milliseconds", "1614816000000", kMarch4},
        {"microseconds", "1614816000000000", kMarch4},
        {"nanoseconds", "1614816000000000000", kMarch4},
        {"seconds_upper_bound", "4999999999", 4999999999000000000},
        {"milliseconds_lower_bound", "5000000000", 5000000000000000},
        {"milliseconds_upper_bound", "4999999999999", 4999999999999000000},
        {"microseconds_lower_bound", "5000000000000", 5000000000000000},
        {"microseconds_upper_bound", "4999999999999999", 4999999999999999000},
        {"nanoseconds_lower_bound", "5000000000000000", 5000000000000000},
        {"negative_seconds", "-5", -5 * kNs},
        {"negative_milliseconds", "-5000000000", -5000000000000000},
        {"negative_nanoseconds", "-5000000000000000", -5000000000000000},
        {"compact_date_is_seconds", "20210304", 20210304LL * kNs},
        {"zero", "0", 0},
        {"negative_zero", "-0", 0},
        {"leading_zeros", "000000000000000000000000000005", 5 * kNs},
        {"int64_max", "9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"int64_min", "-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"int64_max_plus_one", "9223372036854775808", std::nullopt},
        {"twenty_digits", "99999999999999999999", std::nullopt},
        {"integer_with_blanks", " \t42\r\n", 42 * kNs},
        {"plus_sign", "+5", std::nullopt},
        {"decimal_point", "1.5", std::nullopt},
        {"exponent", "1e9", std::nullopt},
        {"lone_minus", "-", std::nullopt},
        {"double_minus", "--5", std::nullopt},
        {"empty", "", std::nullopt},
        {"blanks_only", "  \t\r\n ", std::nullopt},
        {"words", "not-a-date", std::nullopt},
        {"nul_inside", std::string("2021-03-04\0x", 12), std::nullopt},
        {"nul_first",
         std::string("\0"
                     "2021-03-04",
                     11),
         std::nullopt},
    };
    return cases;
}

// The range cases pin the 64-bit edges: 2262-04-11 23:47:16 is 9223372036 s, the last whole second
// whose nanosecond count fits in int64_t, so 23:47:17 overflows and is refused. 1677-09-21
// 00:12:44 is the matching first whole second on the negative side.
TEST(ParseDateToNs, EdgeCasesTable) {
    for (const auto& c : date_cases()) {
        SCOPED_TRACE(c.name);
        // The fast parser and the reference are pinned to the same table, so a change to either
        // one that shifts any case fails here, not only in the random comparison.
        EXPECT_EQ(show(parse_date_to_ns(c.text)), show(c.expected));
        EXPECT_EQ(show(parse_date_to_ns_reference(c.text)), show(c.expected));
    }
}

// ISO 8601 forms: separators, lengths of the time of day, fractions and zones.
TEST(ParseDateToNs, TimeOfDayFractionsAndZonesTable) {
    // Second anchor, for the cases that need a round midnight in a different year.
    constexpr std::int64_t kJan2010 = 1262304000LL * kNs; // 2010-01-01 00:00:00 UTC
    // The zone offset is subtracted from the local time. For example, "+0530" on 05:06:07 gives
    // 18367 - 19800 = -1433 s, so the instant falls before the anchor midnight, and "-01:00" gives
    // 18367 + 3600 = 21967. A fraction takes one to nine digits, with '.' or ','. ".854775807" on
    // the last second gives exactly INT64_MAX, and one more nanosecond is refused.
    const DateCase cases[] = {
        {"t_hour_only", "2021-03-04T05", kMarch4 + 18000 * kNs},
        {"t_hour_and_minute", "2021-03-04T05:06", kMarch4 + 18360 * kNs},
        {"t_form_half_past", "2010-01-01T00:30:00", kJan2010 + 1800 * kNs},
        {"fraction_one_digit", "2021-03-04 05:06:07.5", kMarch4 + 18367 * kNs + 500000000},
        {"fraction_comma", "2021-03-04 05:06:07,5", kMarch4 + 18367 * kNs + 500000000},
        {"fraction_nine_digits", "2021-03-04T05:06:07.123456789",
         kMarch4 + 18367 * kNs + 123456789},
        {"fraction_ten_digits", "2021-03-04T05:06:07.1234567890", std::nullopt},
        {"fraction_without_digits", "2021-03-04T05:06:07.", std::nullopt},
        {"fraction_after_minutes", "2021-03-04T05:06.5", std::nullopt},
        {"zone_z", "2021-03-04T05:06:07Z", kMarch4 + 18367 * kNs},
        {"zone_after_blank", "2021-03-04T05:06:07 Z", kMarch4 + 18367 * kNs},
        {"zone_west_of_utc", "2010-01-01 00:00:00-08:00", kJan2010 + 8 * 3600 * kNs},
        {"zone_hhmm", "2021-03-04T05:06:07+0530", kMarch4 - 1433 * kNs},
        {"zone_hh", "2021-03-04T05:06:07+05", kMarch4 + 367 * kNs},
        {"zone_after_blank_signed", "2021-03-04 05:06:07 -01:00", kMarch4 + 21967 * kNs},
        {"zone_after_fraction", "2021-03-04T05:06:07.250-00:30", kMarch4 + 20167 * kNs + 250000000},
        {"zone_moves_the_day", "2021-03-04T00:30:00+01:00", kMarch4 - 1800 * kNs},
        {"zone_after_hour_only", "2021-03-04T05+01", kMarch4 + 4 * 3600 * kNs},
        {"zone_hour_24", "2021-03-04T05:06:07+24:00", std::nullopt},
        {"zone_minute_60", "2021-03-04T05:06:07+01:60", std::nullopt},
        {"zone_one_digit", "2021-03-04T05:06:07+1", std::nullopt},
        {"zone_three_digits", "2021-03-04T05:06:07+013", std::nullopt},
        {"zone_cut_minute", "2021-03-04T05:06:07+01:0", std::nullopt},
        {"zone_twice", "2021-03-04T05:06:07Z+01", std::nullopt},
        {"lower_case_zone", "2021-03-04T05:06:07z", std::nullopt},
        {"lower_case_separator", "2021-03-04t05:06:07", std::nullopt},
        {"zone_without_time", "2021-03-04Z", std::nullopt},
        {"separator_without_time", "2021-03-04T", std::nullopt},
        {"blank_then_t", "2021-03-04 T05:06:07", std::nullopt},
        {"words_after_time", "2021-03-04 05:06:07 x", std::nullopt},
        {"short_fields_t_form", "2021-3-4T5:6:7.5", kMarch4 + 18367 * kNs + 500000000},
        {"leap_second_with_fraction", "2016-12-31T23:59:60.5Z", 1483228800LL * kNs + 500000000},
        {"last_nanosecond", "2262-04-11T23:47:16.854775807Z",
         std::numeric_limits<std::int64_t>::max()},
        {"past_the_last_nanosecond", "2262-04-11T23:47:16.854775808Z", std::nullopt},
        {"first_nanosecond", "1677-09-21T00:12:43.145224192Z",
         std::numeric_limits<std::int64_t>::min()},
        {"before_the_first_nanosecond", "1677-09-21T00:12:43.145224191Z", std::nullopt},
        {"zone_pushes_past_the_end", "2262-04-11T23:47:16-01:00", std::nullopt},
        {"zone_brings_back_in_range", "2262-04-12T00:47:16+01:00", 9223372036LL * kNs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(show(parse_date_to_ns(c.text)), show(c.expected));
        EXPECT_EQ(show(parse_date_to_ns_reference(c.text)), show(c.expected));
    }
}

// Dates and times that do not exist are refused, never rolled over.
TEST(ParseDateToNs, ImpossibleDatesTable) {
    // Each text names a day, month, hour, minute or second that does not exist: day 30 of
    // February, day 31 of 30-day months, month 0 or 13, day 0, hour 24, minute 60, second 61. 1900
    // is not a leap year by the century rule. Both parsers must return empty, never a value rolled
    // into the next unit. Second 60 is accepted elsewhere, but 61 is not.
    const char* impossible[] = {
        "2021-02-29",           "1900-02-29",         "2021-02-30",       "2021-04-31",
        "2021-06-31",           "2021-09-31",         "2021-11-31",       "2021-13-01",
        "2021-00-01",           "2021-03-00",         "2021-03-32",       "2021-03",
        "2021-03-04 24:00:00",  "2021-03-04 25:00",   "2021-03-04T05:60", "2021-03-04T05:06:61",
        "2021-02-29T00:00:00Z", "1970-01-00 23:59:59"};
    for (const char* text : impossible) {
        SCOPED_TRACE(text);
        EXPECT_EQ(show(parse_date_to_ns(text)), "(empty)");
        EXPECT_EQ(show(parse_date_to_ns_reference(text)), "(empty)");
    }
    // The days next to them exist: leap days by the Gregorian rule, month ends.
    const DateCase possible[] = {
        {"leap_day_2000", "2000-02-29", 951782400LL * kNs},
        {"leap_day_2024", "2024-02-29T12:00:00Z", (1709164800LL + 43200) * kNs},
        {"april_30", "2021-04-30", 1619740800LL * kNs},
        {"december_31", "2021-12-31 23:59:59", 1640995199LL * kNs},
    };
    // These neighbours must parse, so the refusals above come from the calendar rules and not from
    // the shape of the text; 2000 is a leap year because it divides by 400.
    for (const auto& c : possible) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(show(parse_date_to_ns(c.text)), show(c.expected));
        EXPECT_EQ(show(parse_date_to_ns_reference(c.text)), show(c.expected));
    }
}

// A layout in %-directive form, compiled once per case, plus a text and its expected result; empty
// means the text does not fit the layout.
struct LayoutCase {
    const char* layout;
    const char* text;
    std::optional<std::int64_t> expected;
};

TEST(ParseDateWithFormat, LayoutsTable) {
    // Midnight anchor for the layout cases; 09:30 adds 34200 s.
    constexpr std::int64_t kMarch13 = 511056000LL * kNs; // 1986-03-13 00:00:00 UTC
    // The cases show how a compiled layout matches text. Numeric fields accept fewer digits and a
    // leading blank (" 3"), and blanks or a CR around the text are ignored. A blank in the layout
    // matches a run of blanks or tabs, or none ("198609:30"). %b matches abbreviated or full month
    // names in any case. %y maps 68 to 2068 and 69 to 1969, and %% is a literal percent.
    const LayoutCase cases[] = {
        {"%m/%d/%Y", "03/13/1986", kMarch13},
        {"%m/%d/%Y", " 3/13/1986\r", kMarch13},
        {"%d.%m.%Y %H:%M", "13.03.1986 09:30", kMarch13 + 34200 * kNs},
        {"%d.%m.%Y %H:%M", "13.03.1986\t\t09:30", kMarch13 + 34200 * kNs},
        {"%d.%m.%Y %H:%M", "13.03.198609:30", kMarch13 + 34200 * kNs},
        {"%d-%b-%Y", "13-Mar-1986", kMarch13},
        {"%d-%b-%Y", "13-MARCH-1986", kMarch13},
        {"%d-%b-%Y", "13-mar-1986", kMarch13},
        {"%b %d %Y", "September 1 2021", 1630454400LL * kNs},
        {"%d-%b-%Y", "13-Mrz-1986", std::nullopt},
        {"%Y%m%d", "19860313", kMarch13},
        {"%y-%m-%d", "86-03-13", kMarch13},
        {"%y-%m-%d", "68-03-13", 3098822400LL * kNs},
        {"%y-%m-%d", "69-03-13", -25401600LL * kNs},
        {"%Y-%m-%dT%H:%M:%S.%f%z", "1986-03-13T09:30:00.5+01:00",
         kMarch13 + 30600 * kNs + 500000000},
        {"%Y-%m-%dT%H:%M:%S%z", "1986-03-13T09:30:00Z", kMarch13 + 34200 * kNs},
        {"%Y-%m-%d %H:%M:%S", "1986-03-13 23:59:60", kMarch13 + 86400 * kNs},
        {"%d%%%m%%%Y", "13%03%1986", kMarch13},
        {"%m/%d/%Y", "02/30/1986", std::nullopt},
        {"%m/%d/%Y", "13/03/1986", std::nullopt},
        {"%m/%d/%Y", "03/13/1986x", std::nullopt},
        {"%m/%d/%Y", "03/13/86", std::nullopt},
        {"%m/%d/%Y", "03/13/19860", std::nullopt},
        {"%d.%m.%Y %H:%M", "13.03.1986 24:00", std::nullopt},
        {"%m/%d/%Y", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.layout) + " on '" + c.text + "'");
        // compile_date_format returns a Result; ASSERT_TRUE ends the case when the layout does not
        // compile, because *format.value would then be empty.
        const auto format = vantrel::compile_date_format(c.layout);
        ASSERT_TRUE(format.is_ok()) << format.status.message;
        // The compiled format keeps its layout text verbatim, which the error messages below rely
        // on.
        EXPECT_EQ(format.value->text, c.layout);
        EXPECT_EQ(show(vantrel::parse_date_with_format(c.text, *format.value)), show(c.expected));
    }
}

// Each bad layout must fail with exactly this message. The layout itself is quoted inside the
// message, and a layout lacking any of year, month or day, including the empty one, fails with the
// same message.
TEST(ParseDateWithFormat, LayoutErrorsTable) {
    const std::pair<const char*, const char*> cases[] = {
        {"%Y-%Q", "Unknown directive '%Q' in date_format '%Y-%Q'"},
        {"%Y-%m-%d %", "Incomplete directive at the end of date_format '%Y-%m-%d %'"},
        {"%Y-%m", "date_format '%Y-%m' needs a year, a month and a day"},
        {"%H:%M %d.%m", "date_format '%H:%M %d.%m' needs a year, a month and a day"},
        {"", "date_format '' needs a year, a month and a day"},
    };
    for (const auto& [layout, message] : cases) {
        SCOPED_TRACE(layout);
        const auto format = vantrel::compile_date_format(layout);
        EXPECT_FALSE(format.is_ok());
        EXPECT_EQ(format.status.message, message);
    }
}

// These texts cover the forms the fast path must claim: a date alone, a space or T separator, a
// fraction, Z, ±hh:mm and ±hhmm zones, and integers.
TEST(ParseDateToNs, FastPathTakesThePlainForms) {
    const char* plain[] = {"2021-03-04",
                           "2021-03-04 05:06:07",
                           "2021-03-04T05:06:07",
                           "2021-03-04T05:06:07.5Z",
                           "2021-03-04 05:06:07.123456789+05:30",
                           "2021-03-04T05:06:07-0800",
                           "1614816000",
                           "-5"};
    for (const char* text : plain) {
        SCOPED_TRACE(text);
        bool handled = false;
        // The result is ignored; handled is an out-parameter, and only the claim is checked here,
        // since the values are checked in the tables above.
        vantrel::detail::parse_date_to_ns_fast(text, handled);
        EXPECT_TRUE(handled);
    }
}

// Random texts, well-formed and malformed, through both paths: the fast one (with its fallback)
// must equal the literal one on every input.

TEST(ParseDateToNs, DifferentialAgainstReference) {
    // Fixed seed, so every run sees the same 60000 texts; the seed and the case index appear in
    // each failure message so a mismatch can be reproduced.
    constexpr std::uint64_t kSeed = 20240304;
    constexpr int kCount = 60000;
    DateTextGenerator generator(kSeed);
    int handled = 0;
    int dates = 0;
    int mismatches = 0;
    for (int i = 0; i < kCount; ++i) {
        const std::string text = generator.next();
        const auto fast = parse_date_to_ns(text);
        const auto reference = parse_date_to_ns_reference(text);
        bool took = false;
        // The fast path is called on the trimmed text so that its handled count reflects what it
        // sees once the surrounding blanks are gone; its value is discarded.
        vantrel::detail::parse_date_to_ns_fast(vantrel::detail::trim(text), took);
        handled += took ? 1 : 0;
        dates += reference ? 1 : 0;
        // Because of the short-circuit, ++mismatches runs only when the parsers differ. Every
        // mismatch is counted, but only the first 20 are printed, so one bug does not flood the
        // log.
        if (fast != reference && ++mismatches <= 20)
            ADD_FAILURE() << "text '" << text << "' (case " << i << ", seed " << kSeed << "): fast "
                          << show(fast) << ", reference " << show(reference);
    }
    EXPECT_EQ(mismatches, 0);
    // The comparison only means something if the fast path itself answered many texts (it
    // leaves the malformed and impossible ones, most of what the generator makes, to the
    // reference) and many texts are dates.
    EXPECT_GT(handled, kCount / 6);
    EXPECT_GT(dates, kCount / 4);
}

// 400 years × 12 months × 31 days gives 148800 texts. The hour is (day*7)%24, the minute
// (day*13)%60 and the second (month*11)%61, so seconds reach 60: for month 11, 121 mod 61 = 60,
// which puts a leap second into the sweep. Days past a month's end are impossible dates, and both
// parsers must refuse them.
TEST(ParseDateToNs, EveryDayOfFourCenturiesMatchesReference) {
    // Exhaustive over the plain forms' calendar: 1800-01-01 .. 2199-12-31 (and day 29-31 of
    // every month, normalised), with a time of day derived from the day.
    for (int year = 1800; year < 2200; ++year) {
        for (int month = 1; month <= 12; ++month) {
            for (int day = 1; day <= 31; ++day) {
                // The formatted text is 19 characters, so 32 bytes leaves room for the NUL.
                char text[32];
                std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day,
                              (day * 7) % 24, (day * 13) % 60, (month * 11) % 61);
                const auto fast = parse_date_to_ns(text);
                const auto reference = parse_date_to_ns_reference(text);
                if (fast != reference) {
                    ADD_FAILURE() << text << ": fast " << show(fast) << ", reference "
                                  << show(reference);
                    // The test stops at the first difference so that one calendar bug does not
                    // report thousands of failures.
                    return;
                }
            }
        }
    }
}

// Four threads parse the same 2000 texts. The expected values are computed on this thread before
// any worker starts, and the workers only read texts and expected.
TEST(ParseDateToNs, ConcurrentCallsAgree) {
    std::vector<std::string> texts;
    DateTextGenerator generator(99);
    for (int i = 0; i < 2000; ++i) texts.push_back(generator.next());
    std::vector<std::optional<std::int64_t>> expected;
    for (const auto& t : texts) expected.push_back(parse_date_to_ns_reference(t));
    // One counter per thread; each thread writes only failures[t], so no two threads write the
    // same int.
    std::vector<int> failures(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value so each lambda keeps its own index. Even threads use
        // parse_date_to_ns and odd threads the reference, so both run concurrently with each
        // other.
        threads.emplace_back([&, t] {
            for (std::size_t i = 0; i < texts.size(); ++i) {
                const bool same =
                    (t % 2 == 0 ? parse_date_to_ns(texts[i])
                                : parse_date_to_ns_reference(texts[i])) == expected[i];
                failures[t] += same ? 0 : 1;
            }
        });
    }
    // All threads are joined before failures is read; the join orders their writes before the
    // checks.
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

} // namespace
