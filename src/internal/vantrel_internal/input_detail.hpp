#pragma once

// Private to the time-series input subsystem, and included by its tests and benchmark: the
// plain reference path (each rule written out step by step) and the pieces of the fast path, so
// that the two can be compared input by input.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

/// The reference date parser, step by step: std::from_chars for the integer path; for the
/// calendar path a field-by-field reader (1- or 2-digit month, day, hour, minute and second, a
/// ',' or '.' fraction, a zone after optional white space), a month-length check and timegm.
std::optional<std::int64_t> parse_date_to_ns_reference(std::string_view text);

/// An epoch integer in nanoseconds, its unit picked by its magnitude as for a Date cell:
/// seconds up to 4999999999, then milliseconds, microseconds, and nanoseconds beyond.
std::int64_t scale_epoch_integer(std::int64_t value);

/// The fast date path alone: the integer path and the common calendar forms, YYYY-MM-DD with
/// an optional blank or 'T' and HH:MM:SS, '.' and 1 to 9 fraction digits, and a zone.
/// `handled` is false when the text is none of these (or names an impossible date); the result
/// is then meaningless.
std::optional<std::int64_t> parse_date_to_ns_fast(std::string_view trimmed, bool& handled);

/// A value cell (already trimmed, quotes removed) by the lenient value rule, with strtod_l in the
/// "C" locale: NaN when empty, unconverted, followed by any character, or out of range.
double parse_value_reference(std::string_view cell);

/// The same rule, fast: plain decimal texts by an exact short path (up to 19 digits, 22
/// decimals, a mantissa up to 2^53) or fast_float, and parse_value_reference for the rest.
double parse_value(std::string_view cell);

/// Whether a value cell (trimmed, quotes removed) that became NaN is unparseable: not empty,
/// not a missing-value token (NA, NaN, null, None, N/A, #N/A, -, in any case), and not a
/// number text that strtod reads whole (its nan and inf words included, out of range or not).
bool is_unparseable_cell(std::string_view cell);

/// Counts a value cell that became `value` in column `column` of `frame` when it is
/// unparseable, keeping the text of the column's first one.
inline void note_value_cell(CsvFrame& frame, std::size_t column, std::string_view cell,
                            double value) {
    if (!std::isnan(value) || cell.empty() || !is_unparseable_cell(cell)) return;
    if (frame.unparseable_cells[column]++ == 0) {
        frame.first_unparseable[column] = std::string(cell);
        frame.first_unparseable_row[column] = frame.columns[column].size() - 1;
    }
}

/// Finds the timestamp column in a split header: the cell `Date` first by default, or the
/// cell equal to options.date_column anywhere. False with the message in `error` otherwise.
bool find_date_column(const std::vector<std::string>& header, const CsvReadOptions& options,
                      std::size_t& index, std::string& error);

/// Sets up `frame` for the rows of a file with this header: the value column names (the
/// header without the date column) and as many empty columns and unparseable counts.
void start_frame(CsvFrame& frame, std::vector<std::string>&& header, std::size_t date_index);

/// The message for a date cell that failed, naming the line (the header is line 1) and file.
std::string date_cell_message(std::string_view cell, std::uint64_t line,
                              const std::filesystem::path& path);

/// Whether the open file `fd` starts with the gzip magic bytes 1f 8b (read without moving its
/// offset). The reader decides by these bytes, not by the file's name.
bool starts_gzip(int fd);

/// A first guess at the inflated size of the gzip file `fd` of `file_size` bytes: the size its
/// last member's trailer records (modulo 2^32, and only that member's), capped at what the
/// compressed bytes could give; 0 when there is no trailer to read. The reader inflates into a
/// buffer of this size when it holds the whole file, and counts the inflated bytes otherwise.
std::size_t gzip_size_hint(int fd, std::size_t file_size);

/// The bytes the gzip members of an open file inflate to, one member after the other as one
/// stream (concatenated members are one file, as gzip writes them).
class GzipInflater {
public:
    /// Reads the compressed bytes of `fd`, from its offset, `input_bytes` at a time.
    GzipInflater(int fd, std::size_t input_bytes);
    /// Inflates `compressed`, which must outlive the inflater.
    explicit GzipInflater(std::string_view compressed);
    ~GzipInflater();
    GzipInflater(const GzipInflater&) = delete;
    GzipInflater& operator=(const GzipInflater&) = delete;

    /// Inflates up to `size` bytes into `data`: fewer only at the end of the data or after a
    /// failure, which failure() then tells.
    std::size_t read(char* data, std::size_t size);
    /// Empty while the data is sound; otherwise why inflating stopped (corrupt data, a member
    /// cut short, bytes after the last member, a failed read).
    const std::string& failure() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

/// Inflates every gzip member of `compressed`, one after the other, into a new `out` with
/// libdeflate, whole-buffer, and sets `size` to the bytes inflated. The buffer is `size_hint`
/// bytes when that holds them all, else exactly the inflated size, counted first by streaming:
/// it never grows, so memory stays at the inflated size. Returns false with `reason` when the
/// data is damaged (worded as GzipInflater words it) or inflates to more than `most_bytes`
/// (too_large_reason), refused before that much is taken.
bool inflate_gzip(std::string_view compressed, std::size_t size_hint, std::size_t most_bytes,
                  std::unique_ptr<char[]>& out, std::size_t& size, std::string& reason);

/// Why a gzip file whose `what` ("it", "its first line") inflates to more than `most_bytes` is
/// refused: "<what> inflates to more than the memory available (<N> MiB)".
std::string too_large_reason(std::string_view what, std::size_t most_bytes);

/// The bytes of memory this process can still take: the system's available memory, within
/// what is left under the process's address-space and data limits.
std::size_t available_memory_bytes();

/// The message of a gzip file that does not inflate: "Failed to decompress <path>: <reason>".
std::string decompress_message(const std::filesystem::path& path, const std::string& reason);

/// Size of the buffer through which the fast reader reads a file (it grows for longer lines).
constexpr std::size_t kReadChunkBytes = std::size_t{1} << 20;

/// The fast reader behind CsvIO::read_time_series_csv, with the buffer size as a parameter so
/// that tests can move line and buffer boundaries around. A gzip file (by its magic bytes) is
/// inflated whole into one buffer first and read from there; `stamp` is the file on disk.
bool read_time_series_csv_chunked(const std::filesystem::path& path, CsvFrame* frame,
                                  std::string& error, std::size_t chunk_bytes,
                                  FileStamp* stamp = nullptr, const CsvReadOptions& options = {});

/// Reads the header of the CSV file at `path` as the reader does, without its rows: the value
/// column names (the date column left out). False with the reader's message in `error`. A gzip
/// file is inflated only as far as its header line.
bool read_csv_column_names(const std::filesystem::path& path, const CsvReadOptions& options,
                           std::vector<std::string>& column_names, std::string& error);

/// The reference CSV reader, step by step: std::ifstream, std::getline, split_csv_line,
/// parse_date_to_ns_reference (or parse_date_with_format) and parse_value_reference.
bool read_time_series_csv_reference(const std::filesystem::path& path, CsvFrame* frame,
                                    std::string& error, const CsvReadOptions& options = {});

} // namespace vantrel::detail
