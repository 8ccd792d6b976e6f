/*
 * Turns one CSV cell into a double. parse_value tries the fast plain_value reader first and falls
 * back to parse_value_reference, which runs strtod_l under a "C" locale object, so a comma-decimal
 * process locale never changes the result. Empty, partly read or out-of-range cells become NaN.
 * is_unparseable_cell tells real text apart from missing-value markers and numbers.
 */
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <system_error>

#include <locale.h>

#include "fast_parse.hpp"
#include "vantrel_internal/input_detail.hpp"

namespace vantrel::detail {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

/// The "C" locale as an object, so that values never follow the process's numeric locale.
locale_t c_numeric_locale() {
    // Built once by the static initializer and shared by every call; null when newlocale failed,
    // which both callers turn into bad_alloc.
    static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

} // namespace

double parse_value_reference(std::string_view cell) {
    if (cell.empty()) return kNaN;
    const locale_t locale = c_numeric_locale();
    if (locale == static_cast<locale_t>(nullptr)) throw std::bad_alloc();
    // strtod_l needs a NUL-terminated string, which a string_view does not promise.
    const std::string copy(cell);
    char* end = nullptr;
    // errno is saved and restored so callers see it unchanged.
    const int saved_errno = errno;
    errno = 0;
    const double value = ::strtod_l(copy.c_str(), &end, locale);
    const bool range_error = errno == ERANGE;
    errno = saved_errno;
    // "1.5x" stops at 'x', so end falls short of the copy's end and the cell reads as NaN.
    if (end == copy.c_str() || end != copy.c_str() + copy.size() || range_error) return kNaN;
    return value;
}

bool is_unparseable_cell(std::string_view cell) {
    if (cell.empty()) return false;
    static constexpr std::string_view kMissing[] = {"na",  "nan",  "null", "none",
                                                    "n/a", "#n/a", "-"};
    for (const std::string_view token : kMissing) {
        if (cell.size() != token.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < token.size() && same; ++i) {
            const char c = cell[i];
            // ASCII-only lower-casing, so "NULL" and "N/A" match their tokens.
            same = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == token[i];
        }
        if (same) return false;
    }
    const locale_t locale = c_numeric_locale();
    if (locale == static_cast<locale_t>(nullptr)) throw std::bad_alloc();
    const std::string copy(cell);
    char* end = nullptr;
    const int saved_errno = errno;
    ::strtod_l(copy.c_str(), &end, locale);
    errno = saved_errno;
    // Read whole, it is a number (NaN or out of range); otherwise it is text.
    return end != copy.c_str() + copy.size();
}

double parse_value(std::string_view cell) {
    if (cell.empty()) return kNaN;
    const char* last = cell.data() + cell.size();
    double value = 0.0;
    // The fast result counts only when plain_value consumed the whole cell.
    if (plain_value(cell.data(), last, value) == last) return value;
    return parse_value_reference(cell);
}

} // namespace vantrel::detail
