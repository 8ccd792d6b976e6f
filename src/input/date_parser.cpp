#include <charconv>
#include <ctime>
#include <limits>
#include <string>
#include <system_error>

#include "fast_parse.hpp"
#include "vantrel_internal/input_detail.hpp"

namespace vantrel {
namespace detail {

std::int64_t scale_epoch_integer(std::int64_t value) {
    const std::uint64_t magnitude = value < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(value)
                                              : static_cast<std::uint64_t>(value);
    if (magnitude <= 4999999999ULL) return value * 1000000000;
    if (magnitude <= 4999999999999ULL) return value * 1000000;
    if (magnitude <= 4999999999999999ULL) return value * 1000;
    return value;
}

namespace {

constexpr std::int64_t kNanosPerSecond = 1000000000;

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

/// Days of each month in a common year; February gains one in a leap year.
constexpr int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

bool is_leap_year(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

/// A left-to-right reader over the trimmed text of a calendar date.
class TextCursor {
public:
    explicit TextCursor(std::string_view text) : text_(text) {}

    bool at_end() const { return pos_ == text_.size(); }
    char peek() const { return at_end() ? '\0' : text_[pos_]; }

    /// Consumes `c` if it comes next.
    bool accept(char c) {
        if (at_end() || text_[pos_] != c) return false;
        ++pos_;
        return true;
    }

    /// Consumes a run of white space; true when it was not empty.
    bool accept_spaces() {
        const std::size_t start = pos_;
        while (!at_end() && is_space(text_[pos_])) ++pos_;
        return pos_ > start;
    }

    /// Reads at least `min_digits` and at most `max_digits` ASCII digits as a number, and
    /// reports how many were read.
    bool number(int min_digits, int max_digits, std::int64_t& value, int* count = nullptr) {
        int read = 0;
        value = 0;
        while (read < max_digits && !at_end() && is_digit(text_[pos_])) {
            value = value * 10 + (text_[pos_] - '0');
            ++pos_;
            ++read;
        }
        if (count != nullptr) *count = read;
        return read >= min_digits;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

/// The fields of a calendar text once read, before they are checked.
struct CalendarFields {
    std::int64_t year = 0, month = 0, day = 0;
    std::int64_t hour = 0, minute = 0, second = 0;
    std::int64_t fraction_ns = 0;
    std::int64_t offset_seconds = 0; // local time minus UTC
};

/// The zone after the time of day: Z, or a sign and HH, HH:MM or HHMM.
bool read_zone(TextCursor& in, CalendarFields& fields) {
    if (in.accept('Z')) return true;
    const char sign = in.peek();
    if (!in.accept('+') && !in.accept('-')) return false;
    std::int64_t hours = 0;
    std::int64_t minutes = 0;
    if (!in.number(2, 2, hours)) return false;
    if (in.accept(':')) {
        if (!in.number(2, 2, minutes)) return false;
    } else if (is_digit(in.peek())) {
        if (!in.number(2, 2, minutes)) return false;
    }
    if (hours > 23 || minutes > 59) return false;
    fields.offset_seconds = (sign == '+' ? 1 : -1) * (hours * 3600 + minutes * 60);
    return true;
}

/// YYYY-M[M]-D[D], then optionally 'T' or white space and H[H][:M[M][:S[S][.fraction]]],
/// then optionally white space and a zone; nothing may be left over.
bool read_calendar_text(std::string_view text, CalendarFields& fields) {
    TextCursor in(text);
    if (!in.number(4, 4, fields.year) || !in.accept('-') || !in.number(1, 2, fields.month) ||
        !in.accept('-') || !in.number(1, 2, fields.day))
        return false;
    if (in.at_end()) return true;
    if (!in.accept('T') && !in.accept_spaces()) return false;
    if (!in.number(1, 2, fields.hour)) return false;
    if (in.accept(':')) {
        if (!in.number(1, 2, fields.minute)) return false;
        if (in.accept(':')) {
            if (!in.number(1, 2, fields.second)) return false;
            if (in.accept('.') || in.accept(',')) {
                int digits = 0;
                if (!in.number(1, 9, fields.fraction_ns, &digits)) return false;
                for (int i = digits; i < 9; ++i) fields.fraction_ns *= 10;
                if (is_digit(in.peek())) return false; // a tenth digit
            }
        }
    }
    in.accept_spaces();
    if (in.at_end()) return true;
    return read_zone(in, fields) && in.at_end();
}

/// The instant the fields name, through timegm, or empty when the date or time does not
/// exist or the instant lies outside 64-bit nanoseconds.
std::optional<std::int64_t> fields_to_ns(const CalendarFields& f) {
    if (f.month < 1 || f.month > 12 || f.day < 1) return std::nullopt;
    const int year = static_cast<int>(f.year);
    const int month_days = kMonthDays[f.month - 1] + (f.month == 2 && is_leap_year(year) ? 1 : 0);
    if (f.day > month_days || f.hour > 23 || f.minute > 59 || f.second > 60) return std::nullopt;
    std::tm calendar{};
    calendar.tm_year = year - 1900;
    calendar.tm_mon = static_cast<int>(f.month - 1);
    calendar.tm_mday = static_cast<int>(f.day);
    calendar.tm_hour = static_cast<int>(f.hour);
    calendar.tm_min = static_cast<int>(f.minute);
    calendar.tm_sec = static_cast<int>(f.second); // 60 carries into the next minute
    // Every field is in range, so -1 is the instant 1969-12-31 23:59:59, not a failure.
    const std::int64_t local_seconds = ::timegm(&calendar);
    const __int128 ns =
        (static_cast<__int128>(local_seconds) - f.offset_seconds) * kNanosPerSecond + f.fraction_ns;
    if (ns > std::numeric_limits<std::int64_t>::max() ||
        ns < std::numeric_limits<std::int64_t>::min())
        return std::nullopt;
    return static_cast<std::int64_t>(ns);
}

} // namespace

std::optional<std::int64_t> parse_date_to_ns_reference(std::string_view text) {
    const std::string_view trimmed = trim(text);
    if (integer_path_applies(trimmed)) {
        if (auto value = integer_path_reference(trimmed)) return value;
    }
    CalendarFields fields;
    if (!read_calendar_text(trimmed, fields)) return std::nullopt;
    return fields_to_ns(fields);
}

std::optional<std::int64_t> parse_date_to_ns_fast(std::string_view s, bool& handled) {
    handled = true;
    std::int64_t ns = 0;
    if (integer_path_applies(s) && epoch_integer_ns(s.data(), s.data() + s.size(), ns)) return ns;
    const char* last = s.data() + s.size();
    handled = common_calendar_ns(s.data(), last, ns) == last;
    if (!handled) return std::nullopt;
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
