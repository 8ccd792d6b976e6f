#include <filesystem>
#include <fstream>
#include <system_error>
#include <string>
#include <vector>

#include "vantrel_internal/input_detail.hpp"

namespace vantrel::detail {

bool read_time_series_csv_reference(const std::filesystem::path& path, CsvFrame* frame,
                                    std::string& error) {
    frame->timestamps.clear();
    frame->column_names.clear();
    frame->columns.clear();
    // Only regular files, links followed: a FIFO would block the open below for ever.
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
        error = "CSV is not a regular file: " + path.string();
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        error = "Failed to open CSV: " + path.string();
        return false;
    }
    std::string line;
    if (!std::getline(in, line)) {
        error = "Empty CSV: " + path.string();
        return false;
    }
    // A UTF-8 byte order mark before the header is not part of its first cell.
    if (line.starts_with(kUtf8ByteOrderMark)) line.erase(0, kUtf8ByteOrderMark.size());
    std::vector<std::string> header;
    split_csv_line(line, header);
    if (header[0] != "Date") {
        error = "CSV must have header with first column 'Date'";
        return false;
    }
    frame->column_names.assign(header.begin() + 1, header.end());
    frame->columns.assign(frame->column_names.size(), std::vector<double>());
    std::vector<std::string> cells;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        split_csv_line(line, cells);
        if (cells.size() != header.size()) {
            error = "Row has " + std::to_string(cells.size()) + " cells, expected " +
                    std::to_string(header.size());
            return false;
        }
        const auto timestamp = parse_date_to_ns_reference(cells[0]);
        if (!timestamp) {
            error = "Failed to parse Date cell: '" + cells[0] + "'";
            return false;
        }
        frame->timestamps.push_back(*timestamp);
        for (std::size_t i = 0; i + 1 < cells.size(); ++i)
            frame->columns[i].push_back(parse_value_reference(cells[i + 1]));
    }
    return true;
}

} // namespace vantrel::detail
