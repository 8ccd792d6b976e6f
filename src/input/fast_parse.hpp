#pragma once

// The hand-written primitives of the fast path, inline for the reader's row loop.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

#include <fast_float/fast_float.h>

namespace vantrel::detail {

inline bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

/// Two ASCII digits at `p` as a number, or a value above 99 when either is not a digit.
inline unsigned two_digits(const char* p) {
    const unsigned tens = static_cast<unsigned char>(p[0]) - unsigned{'0'};
    const unsigned ones = static_cast<unsigned char>(p[1]) - unsigned{'0'};
    return (tens > 9 || ones > 9) ? 1000 : tens * 10 + ones;
}

/// Days from 1970-01-01 to year-month-day of the proleptic Gregorian calendar; linear in the
/// day, so a day beyond the month's length carries into the next month as timegm does.
inline std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto year_of_era = static_cast<unsigned>(year - era * 400);
    const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

/// The integer date path on [first, last): an optional '-', then digits only, within 64
/// bits, scaled to nanoseconds by its magnitude band. False when the text is not such an
/// integer (the caller then tries the calendar path).
inline bool epoch_integer_ns(const char* first, const char* last, std::int64_t& ns) {
    const bool negative = first != last && *first == '-';
    const char* p = first + (negative ? 1 : 0);
    if (p == last) return false;
    while (last - p > 1 && *p == '0') ++p;
    // More than 19 significant digits are either not digits or beyond 64 bits: both fail.
    if (last - p > 19) return false;
    std::uint64_t magnitude = 0;
    for (; p < last; ++p) {
        const unsigned digit = static_cast<unsigned char>(*p) - unsigned{'0'};
        if (digit > 9) return false;
        magnitude = magnitude * 10 + digit; // 19 digits cannot wrap 64 unsigned bits
    }
    if (magnitude > std::uint64_t{INT64_MAX} + (negative ? 1 : 0)) return false;
    const auto value =
        static_cast<std::int64_t>(negative ? std::uint64_t{0} - magnitude : magnitude);
    if (magnitude <= 4999999999ULL) {
        ns = value * 1000000000;
    } else if (magnitude <= 4999999999999ULL) {
        ns = value * 1000000;
    } else if (magnitude <= 4999999999999999ULL) {
        ns = value * 1000;
    } else {
        ns = value;
    }
    return true;
}

/// Days of a month of the Gregorian calendar (month 1-12).
inline unsigned days_in_month(std::int64_t year, unsigned month) {
    if (month == 2) return (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) ? 29 : 28;
    // 31 days in odd months up to July, in even months from August.
    return 30 + ((month + (month >> 3)) & 1);
}

/// "YYYY-MM-DD" in the 10 bytes at `s`, a date that exists: seconds of its midnight.
inline bool plain_date_seconds(const char* s, std::int64_t& seconds) {
    if (s[4] != '-' || s[7] != '-') return false;
    const unsigned century = two_digits(s);
    const unsigned year_in_century = two_digits(s + 2);
    const unsigned month = two_digits(s + 5);
    const unsigned day = two_digits(s + 8);
    if (century > 99 || year_in_century > 99 || month - 1 > 11 || day - 1 > 30) return false;
    const std::int64_t year = century * 100 + year_in_century;
    if (day > 28 && day > days_in_month(year, month)) return false;
    seconds = days_from_civil(year, month, day) * 86400;
    return true;
}

/// "HH:MM:SS" in the 8 bytes at `s`, with hour 00-23, minute 00-59, second 00-60 (a leap
/// second, which carries into the next minute): seconds.
inline bool plain_time_seconds(const char* s, std::int64_t& seconds) {
    if (s[2] != ':' || s[5] != ':') return false;
    const unsigned hour = two_digits(s);
    const unsigned minute = two_digits(s + 3);
    const unsigned second = two_digits(s + 6);
    if (hour > 23 || minute > 59 || second > 60) return false;
    seconds = hour * 3600 + minute * 60 + second;
    return true;
}

/// Seconds since the epoch plus a fraction of a second (0 to 999999999 ns) as nanoseconds;
/// false when the instant lies outside 64-bit nanoseconds.
inline bool instant_ns(std::int64_t seconds, std::int64_t fraction_ns, std::int64_t& ns) {
    constexpr std::int64_t kMax = INT64_MAX / 1000000000;
    constexpr std::int64_t kMin = INT64_MIN / 1000000000;
    if (seconds >= kMin && seconds < kMax) { // cannot overflow: the common case
        ns = seconds * 1000000000 + fraction_ns;
        return true;
    }
    const __int128 wide = static_cast<__int128>(seconds) * 1000000000 + fraction_ns;
    if (wide > INT64_MAX || wide < INT64_MIN) return false;
    ns = static_cast<std::int64_t>(wide);
    return true;
}

/// Whole seconds since the epoch to nanoseconds, within 64 bits.
inline bool calendar_seconds_to_ns(std::int64_t seconds, std::int64_t& ns) {
    return instant_ns(seconds, 0, ns);
}

/// A zone offset at [p, last) after its sign: HH, HH:MM or HHMM with hour 00-23 and minute
/// 00-59. Returns the end of the offset with its seconds in `seconds`; nullptr otherwise.
inline const char* zone_offset_seconds(const char* p, const char* last, std::int64_t& seconds) {
    if (last - p < 2) return nullptr;
    const unsigned hour = two_digits(p);
    if (hour > 23) return nullptr;
    p += 2;
    unsigned minute = 0;
    if (p != last && *p == ':') {
        if (last - p < 3) return nullptr;
        minute = two_digits(p + 1);
        if (minute > 59) return nullptr;
        p += 3;
    } else if (last - p >= 2 && is_digit(p[0]) && is_digit(p[1])) {
        minute = two_digits(p);
        if (minute > 59) return nullptr;
        p += 2;
    }
    seconds = hour * 3600 + minute * 60;
    return p;
}

/// The common calendar forms at [p, last): YYYY-MM-DD, optionally followed by a blank or 'T'
/// and HH:MM:SS, then optionally '.' and 1 to 9 fraction digits, then optionally a zone (Z,
/// +HH:MM, +HHMM, +HH, or '-' likewise). Returns the end of the form with the UTC instant in
/// `ns`; nullptr when the text starts otherwise, names an impossible date, or lies outside
/// 64-bit nanoseconds, so that the general parser decides. What follows the form is the
/// caller's to check.
inline const char* common_calendar_ns(const char* p, const char* last, std::int64_t& ns) {
    std::int64_t seconds = 0;
    if (last - p < 10 || !plain_date_seconds(p, seconds)) return nullptr;
    p += 10;
    if (p == last || (*p != ' ' && *p != 'T'))
        return calendar_seconds_to_ns(seconds, ns) ? p : nullptr;
    std::int64_t time_of_day = 0;
    if (last - p < 9 || !plain_time_seconds(p + 1, time_of_day)) return nullptr;
    seconds += time_of_day;
    p += 9;
    if (p == last) return calendar_seconds_to_ns(seconds, ns) ? p : nullptr;
    std::int64_t fraction = 0;
    if (*p == '.') {
        static constexpr std::int64_t kScale[] = {0,     100000000, 10000000, 1000000, 100000,
                                                  10000, 1000,      100,      10,      1};
        const char* const digits = ++p;
        while (p != last && is_digit(*p) && p - digits < 10)
            fraction = fraction * 10 + (*p++ - '0');
        const auto count = p - digits;
        if (count == 0 || count > 9) return nullptr;
        fraction *= kScale[count];
    }
    if (p != last) {
        if (*p == 'Z') {
            ++p;
        } else if (*p == '+' || *p == '-') {
            std::int64_t offset = 0;
            const char* end = zone_offset_seconds(p + 1, last, offset);
            if (end == nullptr) return nullptr;
            seconds += *p == '+' ? -offset : offset;
            p = end;
        }
    }
    return instant_ns(seconds, fraction, ns) ? p : nullptr;
}

/// A plain decimal number at `first` (an optional '-', digits with an optional point, an
/// optional exponent): the end of the number, with its value in `value`; nullptr when the
/// text is not of that form or its value lies where strtod might report a range error (at or
/// near zero or the ends of the double range), so that the caller asks strtod. `first < last`.
inline const char* plain_value(const char* first, const char* last, double& value) {
    // Exact powers of ten: a mantissa below 2^53 divided by one of them is a single correctly
    // rounded operation on exact operands, hence the correctly rounded value (Clinger).
    static constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                              1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                              1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const char* p = first;
    const bool negative = *p == '-';
    p += negative ? 1 : 0;
    std::uint64_t mantissa = 0;
    const char* const digits_start = p;
    while (p < last && is_digit(*p)) mantissa = mantissa * 10 + static_cast<unsigned>(*p++ - '0');
    std::size_t digit_count = static_cast<std::size_t>(p - digits_start);
    std::size_t fraction_digits = 0;
    if (p < last && *p == '.') {
        const char* const fraction_start = ++p;
        while (p < last && is_digit(*p))
            mantissa = mantissa * 10 + static_cast<unsigned>(*p++ - '0');
        fraction_digits = static_cast<std::size_t>(p - fraction_start);
        digit_count += fraction_digits;
    }
    // Up to 19 digits fit the 64-bit mantissa without wrapping; 2^53 and below are exact.
    if (digit_count <= 19 && fraction_digits <= 22 && mantissa <= (std::uint64_t{1} << 53) &&
        !(p < last && (*p == 'e' || *p == 'E'))) {
        if (digit_count == 0) return nullptr;
        const double magnitude = static_cast<double>(mantissa) / kPowersOfTen[fraction_digits];
        value = negative ? -magnitude : magnitude;
        return p;
    }
    const bool decimal_start =
        is_digit(first[0]) || first[0] == '.' ||
        (first[0] == '-' && last - first > 1 && (is_digit(first[1]) || first[1] == '.'));
    if (!decimal_start) return nullptr;
    const auto result = fast_float::from_chars(first, last, value);
    if (result.ec != std::errc()) return nullptr;
    const double magnitude = std::fabs(value);
    // Far from the ends of the double range strtod reports no range error and rounds alike.
    if (magnitude >= 1e-300 && magnitude <= 1e300) return result.ptr;
    if (value != 0.0) return nullptr;
    // A zero is exact (no underflow) when its digits are all zeros and no exponent follows.
    for (const char* q = first; q < result.ptr; ++q)
        if (*q != '0' && *q != '.' && *q != '-') return nullptr;
    return result.ptr;
}

} // namespace vantrel::detail
