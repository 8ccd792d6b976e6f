#include "vantrel/csv_io.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vantrel_internal/input_detail.hpp"
#include "test_csv_text_generators.hpp"

using vantrel::parse_date_to_ns;
using vantrel::detail::parse_date_to_ns_reference;
using vantrel_test::DateTextGenerator;

namespace {

constexpr std::int64_t kNs = 1000000000;
constexpr std::int64_t kMarch4 = 1614816000LL * kNs; // 2021-03-04 00:00:00 UTC

struct DateCase {
    const char* name;
    std::string text;
    std::optional<std::int64_t> expected;
};

std::string show(const std::optional<std::int64_t>& v) {
    return v ? std::to_string(*v) : std::string("(empty)");
}

// Date edge cases: unit bands, calendar quirks and normalisation.
const std::vector<DateCase>& date_cases() {
    static const std::vector<DateCase> cases = {
        {"blanks_and_cr_around_datetime", "  2021-03-04 05:06:07\r", 1614834367000000000},
        {"date_alone_is_midnight", "2021-03-04", kMarch4},
        {"t_separator_drops_time", "2021-03-04T05:06:07", kMarch4},
        {"t_separator_with_zone", "2021-03-04T05:06:07Z", kMarch4},
        {"hour_and_minute", "2021-03-04 05:06", kMarch4 + (5 * 3600 + 6 * 60) * kNs},
        {"hour_only", "2021-03-04 05", kMarch4 + 5 * 3600 * kNs},
        {"colon_after_hour_keeps_hour", "2021-03-04 05:", kMarch4 + 5 * 3600 * kNs},
        {"colon_after_minute_keeps_both", "2021-03-04 05:06:", kMarch4 + (5 * 3600 + 6 * 60) * kNs},
        {"no_blank_before_time", "2021-03-0405:06:07", kMarch4 + 18367 * kNs},
        {"several_blanks_before_time", "2021-03-04 \t 05:06:07", kMarch4 + 18367 * kNs},
        {"fraction_ignored", "2021-03-04 05:06:07.250", kMarch4 + 18367 * kNs},
        {"zone_suffix_ignored", "2021-03-04 05:06:07+02:00", kMarch4 + 18367 * kNs},
        {"third_second_digit_ignored", "2021-03-04 05:06:075", kMarch4 + 18367 * kNs},
        {"feb_30_normalised", "2021-02-30", 1614643200LL * kNs},
        {"april_31_normalised", "2021-04-31", 1619827200LL * kNs},
        {"year_month_only_day_zero", "2021-03", 1614470400LL * kNs},
        {"leap_second_carries", "2016-12-31 23:59:60", 1483228800LL * kNs},
        {"leap_day", "2020-02-29", 1582934400LL * kNs},
        {"minus_one_rule", "1969-12-31 23:59:59", std::nullopt},
        {"minus_one_rule_through_day_zero", "1970-01-00 23:59:59", std::nullopt},
        {"second_before_minus_one", "1969-12-31 23:59:58", -2 * kNs},
        {"epoch", "1970-01-01", 0},
        {"short_fields_accepted", "2021-3-4 5:6:7", kMarch4 + 18367 * kNs},
        {"blank_before_day_accepted", "2021-03- 4", kMarch4},
        {"month_13_rejected", "2021-13-01", std::nullopt},
        {"month_00_rejected", "2021-00-01", std::nullopt},
        {"day_32_rejected", "2021-03-32", std::nullopt},
        {"hour_24_keeps_date", "2021-03-04 24:00:00", kMarch4},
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
        {"nul_inside", std::string("2021-03-04\0x", 12), kMarch4},
        {"nul_first",
         std::string("\0"
                     "2021-03-04",
                     11),
         std::nullopt},
    };
    return cases;
}

TEST(ParseDateToNs, EdgeCasesTable) {
    for (const auto& c : date_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(show(parse_date_to_ns(c.text)), show(c.expected));
        EXPECT_EQ(show(parse_date_to_ns_reference(c.text)), show(c.expected));
    }
}

TEST(ParseDateToNs, FastPathTakesThePlainForms) {
    const char* plain[] = {"2021-03-04", "2021-03-04 05:06:07", "2021-03-04T05:06:07.5Z",
                           "1614816000", "-5"};
    for (const char* text : plain) {
        SCOPED_TRACE(text);
        bool handled = false;
        vantrel::detail::parse_date_to_ns_fast(text, handled);
        EXPECT_TRUE(handled);
    }
}

// Random texts, well-formed and malformed, through both paths: the fast one (with its fallback)
// must equal the literal one on every input.

TEST(ParseDateToNs, DifferentialAgainstReference) {
    constexpr std::uint64_t kSeed = 20240304;
    constexpr int kCount = 60000;
    DateTextGenerator generator(kSeed);
    int handled = 0;
    int mismatches = 0;
    for (int i = 0; i < kCount; ++i) {
        const std::string text = generator.next();
        const auto fast = parse_date_to_ns(text);
        const auto reference = parse_date_to_ns_reference(text);
        bool took = false;
        vantrel::detail::parse_date_to_ns_fast(vantrel::detail::trim(text), took);
        handled += took ? 1 : 0;
        if (fast != reference && ++mismatches <= 20)
            ADD_FAILURE() << "text '" << text << "' (case " << i << ", seed " << kSeed << "): fast "
                          << show(fast) << ", reference " << show(reference);
    }
    EXPECT_EQ(mismatches, 0);
    // The comparison only means something if the fast path itself answered most texts.
    EXPECT_GT(handled, kCount / 4);
}

TEST(ParseDateToNs, EveryDayOfFourCenturiesMatchesReference) {
    // Exhaustive over the plain forms' calendar: 1800-01-01 .. 2199-12-31 (and day 29-31 of
    // every month, normalised), with a time of day derived from the day.
    for (int year = 1800; year < 2200; ++year) {
        for (int month = 1; month <= 12; ++month) {
            for (int day = 1; day <= 31; ++day) {
                char text[32];
                std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day,
                              (day * 7) % 24, (day * 13) % 60, (month * 11) % 61);
                const auto fast = parse_date_to_ns(text);
                const auto reference = parse_date_to_ns_reference(text);
                if (fast != reference) {
                    ADD_FAILURE() << text << ": fast " << show(fast) << ", reference "
                                  << show(reference);
                    return;
                }
            }
        }
    }
}

TEST(ParseDateToNs, ConcurrentCallsAgree) {
    std::vector<std::string> texts;
    DateTextGenerator generator(99);
    for (int i = 0; i < 2000; ++i) texts.push_back(generator.next());
    std::vector<std::optional<std::int64_t>> expected;
    for (const auto& t : texts) expected.push_back(parse_date_to_ns_reference(t));
    std::vector<int> failures(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t i = 0; i < texts.size(); ++i) {
                const bool same =
                    (t % 2 == 0 ? parse_date_to_ns(texts[i])
                                : parse_date_to_ns_reference(texts[i])) == expected[i];
                failures[t] += same ? 0 : 1;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

} // namespace
