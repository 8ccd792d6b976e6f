#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vantrel {

/// Ticker name of a CSV file: its stem without whitespace, upper-cased ("brk b.csv" gives "BRKB").
std::string ticker_name_of_file(const std::filesystem::path& file);

/// Ticker name of a stem: `stem` without whitespace, upper-cased. A table's ticker values go
/// through it, so a table and a directory of CSV files give the same names.
std::string ticker_name_of_stem(std::string_view stem);

/// Whether `text` is well-formed UTF-8: no stray continuation byte, no overlong form, no
/// surrogate, nothing above U+10FFFF.
bool is_utf8(std::string_view text);

} // namespace vantrel
