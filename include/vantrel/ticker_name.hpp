#pragma once

#include <filesystem>
#include <string>

namespace vantrel {

/// Ticker name of a CSV file: its stem without whitespace, upper-cased ("brk b.csv" gives "BRKB").
std::string ticker_name_of_file(const std::filesystem::path& file);

} // namespace vantrel
