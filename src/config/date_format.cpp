/*
 * Compiles a strftime-like date layout into a list of items, each either a single directive letter
 * or a run of literal text. It checks that every directive is known and that the layout names a
 * year, a month and a day.
 */
#include "vantrel/date_format.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace vantrel {

namespace {

// The directives a layout may use; '%%' is a literal percent sign.
constexpr std::string_view kDirectives = "YymdHMSfzb";

} // namespace

Result<DateFormat> compile_date_format(std::string_view text) {
    DateFormat format;
    format.text = std::string(text);
    bool has_year = false, has_month = false, has_day = false;
    // Consecutive literal characters merge into one item, marked by directive 0; a new literal
    // item starts only after a directive. E.g. '%d/%m/%Y' gives d, '/', m, '/', Y.
    auto add_literal = [&](char c) {
        if (format.items.empty() || format.items.back().directive != 0)
            format.items.push_back(DateFormat::Item{});
        format.items.back().literal.push_back(c);
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            add_literal(text[i]);
            continue;
        }
        // A lone '%' as the last character has no directive to read.
        if (i + 1 == text.size())
            return Result<DateFormat>::failure(ErrorCode::InvalidArgument, "Incomplete directive at the end of date_format '" +
                                               format.text + "'");
        const char directive = text[++i];
        if (directive == '%') {
            add_literal('%');
            continue;
        }
        if (kDirectives.find(directive) == std::string_view::npos)
            return Result<DateFormat>::failure(ErrorCode::InvalidArgument, "Unknown directive '%" + std::string(1, directive) +
                                               "' in date_format '" + format.text + "'");
        // 'y' counts as a year and 'b' as a month; z, H, M, S and f are accepted but satisfy none
        // of the three requirements.
        has_year = has_year || directive == 'Y' || directive == 'y';
        has_month = has_month || directive == 'm' || directive == 'b';
        has_day = has_day || directive == 'd';
        format.items.push_back(DateFormat::Item{directive, {}});
    }
    if (!has_year || !has_month || !has_day)
        return Result<DateFormat>::failure(ErrorCode::InvalidArgument, "date_format '" + format.text +
                                           "' needs a year, a month and a day");
    return Result<DateFormat>::success(std::move(format));
}

} // namespace vantrel
