/*
 * Reads a time-series CSV file into a CsvFrame in one pass over its whole text. The file is read
 * into memory, inflated if it starts with the gzip magic, has its line endings normalised, and is
 * then split into a header and data rows. The header picks the date column and rejects repeated
 * columns. Each data row must have the header's cell count; its date cell becomes a timestamp, and
 * each other cell is parsed to a double and appended to the frame column of the same order. Any
 * failure stops the read, fills `error` and returns false.
 */
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "vantrel_internal/input_detail.hpp"

namespace vantrel::detail {

bool read_time_series_csv_reference(const std::filesystem::path& path, CsvFrame* frame,
                                    std::string& error, const CsvReadOptions& options) {
    // Every output list is emptied first so that rows from an earlier read of the same frame are
    // not mixed into this one.
    frame->timestamps.clear();
    frame->column_names.clear();
    frame->columns.clear();
    frame->unparseable_cells.clear();
    frame->first_unparseable.clear();
    frame->first_unparseable_row.clear();
    frame->empty_line_rows.clear();
    // Only regular files, links followed: a FIFO would block the open below for ever.
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    // If the status call itself fails, ec is set and this check is skipped; the open below then
    // reports the failure with errno.
    if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
        error = "CSV is not a regular file: " + path.string();
        return false;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) {
        error = "Failed to open CSV: " + path.string() + ": " + std::strerror(errno);
        return false;
    }
    // The whole file is read at once; binary mode keeps carriage returns and compressed bytes
    // unchanged.
    std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // A gzip file (by its magic bytes) is inflated first, as a zlib stream into a string that
    // doubles (the fast reader inflates whole-buffer with libdeflate and words its failures so).
    if (text.starts_with("\x1f\x8b")) {
        GzipInflater gzip(text);
        std::string inflated(std::size_t{1} << 16, '\0');
        std::size_t filled = 0;
        for (;;) {
            // The buffer starts at 64 KiB and doubles each time a read fills it, and a short read
            // ends the loop. For 100 KiB of inflated data, the first read fills 64 KiB, the buffer
            // grows to 128 KiB, the next read gives 36 KiB of the 64 KiB wanted, and the loop
            // stops with filled at 100 KiB.
            const std::size_t wanted = inflated.size() - filled;
            const std::size_t got = gzip.read(inflated.data() + filled, wanted);
            filled += got;
            if (got < wanted) break;
            inflated.resize(inflated.size() * 2);
        }
        if (!gzip.failure().empty()) {
            error = decompress_message(path, gzip.failure());
            return false;
        }
        // Drops the unused tail left by the last doubling.
        inflated.resize(filled);
        text = std::move(inflated);
    }
    // A file without a line feed whose lines end in carriage returns (old Mac files).
    if (text.find('\n') == std::string::npos) std::replace(text.begin(), text.end(), '\r', '\n');
    std::istringstream in(std::move(text));
    std::string line;
    // A file with no line at all, even after inflation, has no header.
    if (!std::getline(in, line)) {
        error = "Empty CSV: " + path.string();
        return false;
    }
    // A UTF-8 byte order mark before the header is not part of its first cell.
    if (line.starts_with(kUtf8ByteOrderMark)) line.erase(0, kUtf8ByteOrderMark.size());
    std::vector<std::string> header;
    split_csv_line(line, header);
    std::size_t date_index = 0;
    if (!find_date_column(header, options, date_index, error)) return false;
    // The message is empty when no column repeats; any other text is the error.
    if (std::string repeated = duplicate_column_message(header, header[date_index],
                                                        options.used_columns, path.string());
        !repeated.empty()) {
        error = std::move(repeated);
        return false;
    }
    // Every data row must match this count, with the date cell included.
    const std::size_t cell_count = header.size();
    start_frame(*frame, std::move(header), date_index);
    std::vector<std::string> cells;
    std::uint64_t line_number = 1;
    while (std::getline(in, line)) {
        ++line_number;
        if (line.empty()) {
            // An empty line stores the number of rows read so far, which is the index the next
            // row's timestamp will get.
            frame->empty_line_rows.push_back(frame->timestamps.size());
            continue;
        }
        split_csv_line(line, cells);
        if (cells.size() != cell_count) {
            error = "Row has " + std::to_string(cells.size()) + " cells, expected " +
                    std::to_string(cell_count);
            return false;
        }
        const std::string& date = cells[date_index];
        const auto timestamp = options.date_format
                                   ? parse_date_with_format(date, *options.date_format)
                                   : parse_date_to_ns_reference(date);
        if (!timestamp) {
            error = date_cell_message(date, line_number, path);
            return false;
        }
        frame->timestamps.push_back(*timestamp);
        // Frame columns count only non-date cells, so `column` trails `i` by one after the date
        // cell: with the date at index 0, cell 1 goes to column 0.
        std::size_t column = 0;
        for (std::size_t i = 0; i < cells.size(); ++i) {
            if (i == date_index) continue;
            const double value = parse_value_reference(cells[i]);
            frame->columns[column].push_back(value);
            note_value_cell(*frame, column, cells[i], value);
            ++column;
        }
    }
    return true;
}

} // namespace vantrel::detail
