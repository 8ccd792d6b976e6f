#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vantrel/status.hpp"

namespace vantrel {

/// An explicit date layout with strptime-style directives: %Y (4-digit year), %y (2-digit year,
/// 69-99 in the 1900s, 00-68 in the 2000s), %m, %d, %H, %M, %S (1 or 2 digits), %f (1 to 9
/// fraction digits), %z (Z, +HH:MM, +HHMM, +HH or '-' likewise), %b (an English month name,
/// abbreviated or full, any case) and %%. A blank matches any run of white space, including
/// none; any other character matches itself.
struct DateFormat {
    /// One step of the layout: a directive letter, or 0 for literal text.
    struct Item {
        char directive = 0;
        std::string literal;
    };
    /// The layout as given.
    std::string text;
    std::vector<Item> items;
};

/// Compiles a date layout; fails naming an unknown or incomplete directive, or a layout
/// without a year, month and day.
Result<DateFormat> compile_date_format(std::string_view text);

} // namespace vantrel
