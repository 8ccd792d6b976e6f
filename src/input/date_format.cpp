/*
 * Parses a date cell by a DateFormat layout into a timestamp in nanoseconds. The layout's items
 * are matched in order against the trimmed text. Each directive reads one field into a
 * LayoutFields record through read_directive, and each literal must match character for character,
 * with a space matching any run of whitespace. After the last item the whole text must be used up.
 * The fields are then range-checked, combined into seconds, shifted by the zone offset to UTC and
 * joined with the fraction; any mismatch gives nullopt.
 */
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fast_parse.hpp"
#include "vantrel_internal/input_detail.hpp"

namespace vantrel {
namespace {

/// English month names, full; the first three letters are the abbreviation.
constexpr std::array<std::string_view, 12> kMonthNames = {
    "january", "february", "march",     "april",   "may",      "june",
    "july",    "august",   "september", "october", "november", "december"};

// Only ASCII A to Z are folded; every other byte passes unchanged.
char lower_ascii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

/// Whether `text` starts with `word`, letters compared in any case.
bool starts_with_any_case(std::string_view text, std::string_view word) {
    // `word` must already be lower case, since only `text` is folded.
    if (text.size() < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (lower_ascii(text[i]) != word[i]) return false;
    return true;
}

/// The fields a layout has read so far; year, month and day are always present.
struct LayoutFields {
    // Time and offset default to midnight and UTC when a layout has no such directives. A month or
    // day left at 0 fails the range check, so a layout must read both.
    std::int64_t year = 0;
    unsigned month = 0, day = 0;
    unsigned hour = 0, minute = 0, second = 0;
    std::int64_t fraction_ns = 0;
    std::int64_t offset_seconds = 0; // local time minus UTC
};

/// Reads between `min_digits` and `max_digits` ASCII digits at `p`.
bool read_number(const char*& p, const char* last, int min_digits, int max_digits,
                 std::int64_t& value, int* count = nullptr) {
    // Reading stops at max_digits even if more digits follow, so a four-digit year on "20240"
    // reads 2024 and leaves the 0 for the next item.
    int read = 0;
    value = 0;
    while (read < max_digits && p != last && detail::is_digit(*p)) {
        value = value * 10 + (*p++ - '0');
        ++read;
    }
    if (count != nullptr) *count = read;
    return read >= min_digits;
}

/// One directive at `p`: advances past what it read and stores the field.
bool read_directive(char directive, const char*& p, const char* last, LayoutFields& f) {
    std::int64_t value = 0;
    switch (directive) {
    case 'Y':
        if (!read_number(p, last, 4, 4, value)) return false;
        f.year = value;
        return true;
    case 'y':
        if (!read_number(p, last, 2, 2, value)) return false;
        // Two-digit years pivot at 69: 69 gives 1969 and 68 gives 2068.
        f.year = value + (value >= 69 ? 1900 : 2000);
        return true;
    case 'm':
    case 'd':
    case 'H':
    case 'M':
    case 'S': {
        if (!read_number(p, last, 1, 2, value)) return false;
        // One- or two-digit values are stored as read; their ranges are checked only after the
        // whole layout has matched.
        const auto field = static_cast<unsigned>(value);
        (directive == 'm'   ? f.month
         : directive == 'd' ? f.day
         : directive == 'H' ? f.hour
         : directive == 'M' ? f.minute
                            : f.second) = field;
        return true;
    }
    case 'f': {
        int digits = 0;
        if (!read_number(p, last, 1, 9, value, &digits)) return false;
        // Pads the fraction to nine digits, so "5" becomes 500000000 ns and "123" becomes
        // 123000000 ns.
        for (int i = digits; i < 9; ++i) value *= 10;
        f.fraction_ns = value;
        return true;
    }
    case 'z': {
        if (p == last) return false;
        if (*p == 'Z') {
            ++p;
            f.offset_seconds = 0;
            return true;
        }
        if (*p != '+' && *p != '-') return false;
        // The parsed offset carries no sign; the leading character decides it, and a zone west of
        // UTC is stored as negative.
        const bool east = *p == '+';
        std::int64_t offset = 0;
        const char* end = detail::zone_offset_seconds(p + 1, last, offset);
        if (end == nullptr) return false;
        f.offset_seconds = east ? offset : -offset;
        p = end;
        return true;
    }
    case 'b': {
        const std::string_view rest(p, static_cast<std::size_t>(last - p));
        for (std::size_t m = 0; m < kMonthNames.size(); ++m) {
            // The full name first, so that "March" is not read as "Mar" followed by "ch".
            for (const std::string_view name : {kMonthNames[m], kMonthNames[m].substr(0, 3)}) {
                if (starts_with_any_case(rest, name)) {
                    p += name.size();
                    f.month = static_cast<unsigned>(m + 1);
                    return true;
                }
            }
        }
        return false;
    }
    default:
        return false;
    }
}

} // namespace

std::optional<std::int64_t> parse_date_with_format(std::string_view text,
                                                   const DateFormat& format) {
    const std::string_view trimmed = detail::trim(text);
    const char* p = trimmed.data();
    const char* const last = p + trimmed.size();
    LayoutFields f;
    for (const auto& item : format.items) {
        if (item.directive != 0) {
            if (!read_directive(item.directive, p, last, f)) return std::nullopt;
            continue;
        }
        for (const char c : item.literal) {
            // A space in the layout matches zero or more whitespace characters, so it also matches
            // when the text has none there.
            if (c == ' ') {
                while (p != last && detail::is_space(*p)) ++p;
            } else if (p != last && *p == c) {
                ++p;
            } else {
                return std::nullopt;
            }
        }
    }
    // Text left over after the last item rejects the cell instead of being ignored.
    if (p != last) return std::nullopt;
    // month - 1 is unsigned, so month 0 wraps to a large value and fails the same test as month
    // 13. Seconds may reach 60 to admit a leap second.
    if (f.month - 1 > 11 || f.day < 1 || f.day > detail::days_in_month(f.year, f.month) ||
        f.hour > 23 || f.minute > 59 || f.second > 60)
        return std::nullopt;
    // Subtracting the offset turns local time into UTC: 12:00 at +02:00, an offset of 7200
    // seconds, gives 10:00.
    const std::int64_t seconds = detail::days_from_civil(f.year, f.month, f.day) * 86400 +
                                 f.hour * 3600 + f.minute * 60 + f.second - f.offset_seconds;
    std::int64_t ns = 0;
    // When instant_ns cannot combine the seconds and the fraction, the cell is rejected.
    if (!detail::instant_ns(seconds, f.fraction_ns, ns)) return std::nullopt;
    return ns;
}

} // namespace vantrel
