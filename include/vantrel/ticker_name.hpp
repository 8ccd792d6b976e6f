#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vantrel {

/// Ticker name of a CSV file: its name without a ".csv" or ".csv.gz" ending (in any case of
/// letters; otherwise without its last extension), without whitespace, upper-cased ("brk b.csv"
/// gives "BRKB", "msft.CSV.gz" gives "MSFT").
std::string ticker_name_of_file(const std::filesystem::path& file);

/// The ticker of an entry of an input directory when its name makes it a ticker file: a name
/// ending in ".csv" or ".csv.gz", in any case of letters ("MSFT.csv", "msft.CSV",
/// "MSFT.csv.gz"), gives ticker_name_of_file; any other name, or one that leaves no ticker,
/// gives an empty string. Discovery, the load's index of the input directory and the shards'
/// ticker order all decide by this one function. Whether the file is gzip-compressed is the
/// reader's to tell, by its first bytes.
std::string ticker_of_input_file(const std::filesystem::path& file);

/// The message for two files of one input directory that name the same ticker, the two in
/// name order: "Duplicate ticker A from files <dir>/A.csv and <dir>/A.csv.gz".
std::string duplicate_ticker_message(std::string_view ticker, const std::filesystem::path& one,
                                     const std::filesystem::path& other);
/// Ticker name of a stem: `stem` without whitespace, upper-cased. A table's ticker values go
/// through it, so a table and a directory of CSV files give the same names.
std::string ticker_name_of_stem(std::string_view stem);

/// Whether `text` is well-formed UTF-8: no stray continuation byte, no overlong form, no
/// surrogate, nothing above U+10FFFF.
bool is_utf8(std::string_view text);

} // namespace vantrel
