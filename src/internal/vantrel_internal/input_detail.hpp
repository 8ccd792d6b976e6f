#pragma once

// Private to the time-series input subsystem, and included by its tests and benchmark: the
// plain reference path (each rule written out step by step) and the pieces of the fast path, so
// that the two can be compared input by input.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vantrel/csv_io.hpp"

namespace vantrel::detail {

/// White space as `isspace` accepts it in the "C" locale: blank, \t, \n, \v, \f, \r.
constexpr bool is_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

/// The UTF-8 byte order mark, which both readers skip at the very start of a file.
inline constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

/// Removes trailing, then leading white space.
constexpr std::string_view trim(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0 && is_space(text[end - 1])) --end;
    std::size_t begin = 0;
    while (begin < end && is_space(text[begin])) ++begin;
    return text.substr(begin, end - begin);
}

/// Seconds since the epoch to nanoseconds; empty when the product does not fit 64 bits.
std::optional<std::int64_t> seconds_to_ns(std::int64_t seconds);

/// The reference date parser, step by step: std::from_chars for the integer path, the
/// classic-locale std::time_get matcher (through std::get_time) and timegm for the calendar path.
std::optional<std::int64_t> parse_date_to_ns_reference(std::string_view text);

/// The fast date path alone: the integer path and the calendar forms YYYY-MM-DD,
/// YYYY-MM-DD HH:MM:SS (anything after the seconds ignored) and YYYY-MM-DD followed by a
/// character that is neither a digit nor white space (the time of day dropped).
/// `handled` is false when the text is none of these; the result is then meaningless.
std::optional<std::int64_t> parse_date_to_ns_fast(std::string_view trimmed, bool& handled);

/// A value cell (already trimmed, quotes removed) by the lenient value rule, with strtod_l in the
/// "C" locale: NaN when empty, unconverted, followed by any character, or out of range.
double parse_value_reference(std::string_view cell);

/// The same rule, fast: plain decimal texts by an exact short path (up to 19 digits, 22
/// decimals, a mantissa up to 2^53) or fast_float, and parse_value_reference for the rest.
double parse_value(std::string_view cell);

/// Size of the buffer through which the fast reader reads a file (it grows for longer lines).
constexpr std::size_t kReadChunkBytes = std::size_t{1} << 20;

/// The fast reader behind CsvIO::read_time_series_csv, with the buffer size as a parameter so
/// that tests can move line and buffer boundaries around.
bool read_time_series_csv_chunked(const std::filesystem::path& path, CsvFrame* frame,
                                  std::string& error, std::size_t chunk_bytes,
                                  FileStamp* stamp = nullptr);

/// The reference CSV reader, step by step: std::ifstream, std::getline, split_csv_line,
/// parse_date_to_ns_reference and parse_value_reference.
bool read_time_series_csv_reference(const std::filesystem::path& path, CsvFrame* frame,
                                    std::string& error);

} // namespace vantrel::detail
