#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vantrel {

/// Ticker name of a CSV file: its stem without whitespace, upper-cased ("brk b.csv" gives "BRKB").
std::string ticker_name_of_file(const std::filesystem::path& file);

/// Whether `text` is well-formed UTF-8: no stray continuation byte, no overlong form, no
/// surrogate, nothing above U+10FFFF.
bool is_utf8(std::string_view text);

} // namespace vantrel
