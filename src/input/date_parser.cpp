#include <charconv>
#include <ctime>
#include <iomanip>
#include <limits>
#include <locale>
#include <sstream>
#include <string>
#include <system_error>

#include "fast_parse.hpp"
#include "vantrel_internal/input_detail.hpp"

namespace vantrel {
namespace detail {
namespace {

constexpr std::int64_t kNanosPerSecond = 1000000000;

/// The unit bands of the integer path: a value's magnitude picks its unit.
std::int64_t scale_epoch_integer(std::int64_t value) {
    const std::uint64_t magnitude = value < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(value)
                                              : static_cast<std::uint64_t>(value);
    if (magnitude <= 4999999999ULL) return value * 1000000000;
    if (magnitude <= 4999999999999ULL) return value * 1000000;
    if (magnitude <= 4999999999999999ULL) return value * 1000;
    return value;
}

/// Whether the integer path is tried: a digit first, or a hyphen-minus and at least two bytes.
bool integer_path_applies(std::string_view trimmed) {
    return !trimmed.empty() && (is_digit(trimmed[0]) || (trimmed[0] == '-' && trimmed.size() >= 2));
}

/// The integer path through std::from_chars: empty when the text is not a 64-bit integer.
std::optional<std::int64_t> integer_path_reference(std::string_view trimmed) {
    std::int64_t value = 0;
    const char* end = trimmed.data() + trimmed.size();
    const auto [ptr, ec] = std::from_chars(trimmed.data(), end, value);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return scale_epoch_integer(value);
}

/// Refuses -1 seconds (timegm's failure value) and converts the rest to nanoseconds.
std::optional<std::int64_t> finish_calendar(std::int64_t seconds) {
    if (seconds == -1) return std::nullopt;
    return seconds_to_ns(seconds);
}

} // namespace

std::optional<std::int64_t> seconds_to_ns(std::int64_t seconds) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / kNanosPerSecond;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min() / kNanosPerSecond;
    if (seconds > kMax || seconds < kMin) return std::nullopt;
    return seconds * kNanosPerSecond;
}

std::optional<std::int64_t> parse_date_to_ns_reference(std::string_view text) {
    const std::string_view trimmed = trim(text);
    if (integer_path_applies(trimmed)) {
        if (auto value = integer_path_reference(trimmed)) return value;
    }
    std::tm calendar{};
    const std::string copy(trimmed);
    {
        std::istringstream in(copy);
        in.imbue(std::locale::classic());
        in >> std::get_time(&calendar, "%Y-%m-%d %H:%M:%S");
        if (!in.fail()) return finish_calendar(::timegm(&calendar));
    }
    std::istringstream again(copy);
    again.imbue(std::locale::classic());
    again >> std::get_time(&calendar, "%Y-%m-%d");
    if (again.fail()) return std::nullopt;
    return finish_calendar(::timegm(&calendar));
}

std::optional<std::int64_t> parse_date_to_ns_fast(std::string_view s, bool& handled) {
    handled = true;
    std::int64_t ns = 0;
    if (integer_path_applies(s) && epoch_integer_ns(s.data(), s.data() + s.size(), ns)) return ns;
    handled = false;
    std::int64_t seconds = 0;
    if (s.size() < 10 || !plain_date_seconds(s.data(), seconds)) return std::nullopt;
    if (s.size() > 10 && (is_space(s[10]) || is_digit(s[10]))) {
        // Only the exact form "YYYY-MM-DD HH:MM:SS..." is taken here; the pattern is used up
        // after the seconds, so whatever follows them is ignored.
        std::int64_t time_of_day = 0;
        if (s.size() < 19 || s[10] != ' ' || !plain_time_seconds(s.data() + 11, time_of_day))
            return std::nullopt;
        seconds += time_of_day;
    }
    // Otherwise (another character after the day) the first pattern fails at the hour with
    // nothing stored, and the second matches the date and ignores the rest: midnight.
    handled = true;
    if (!calendar_seconds_to_ns(seconds, ns)) return std::nullopt;
    return ns;
}

} // namespace detail

std::optional<std::int64_t> parse_date_to_ns(std::string_view text) {
    const std::string_view trimmed = detail::trim(text);
    bool handled = false;
    auto fast = detail::parse_date_to_ns_fast(trimmed, handled);
    if (handled) return fast;
    return detail::parse_date_to_ns_reference(trimmed);
}

std::optional<std::int64_t> parse_time_text(std::string_view text) {
    const std::string_view trimmed = detail::trim(text);
    // A year alone, or a year and a month: the start of that year or month. Without this a
    // bare year would be read as an epoch count of seconds.
    const bool year_only = trimmed.size() == 4;
    const bool year_month = trimmed.size() == 7 && trimmed[4] == '-';
    if (year_only || year_month) {
        const char* s = trimmed.data();
        const unsigned century = detail::two_digits(s);
        const unsigned year_in_century = detail::two_digits(s + 2);
        const unsigned month = year_month ? detail::two_digits(s + 5) : 1;
        if (century <= 99 && year_in_century <= 99 && month >= 1 && month <= 12) {
            std::int64_t ns = 0;
            const std::int64_t days =
                detail::days_from_civil(century * 100 + year_in_century, month, 1);
            if (!detail::calendar_seconds_to_ns(days * 86400, ns)) return std::nullopt;
            return ns;
        }
        if (year_month) return std::nullopt;
    }
    return parse_date_to_ns(trimmed);
}

} // namespace vantrel
