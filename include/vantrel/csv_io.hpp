#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

/// Timestamp of one Date cell in nanoseconds since the Unix epoch (UTC), or empty if not a date.
std::optional<std::int64_t> parse_date_to_ns(std::string_view text);

/// One ticker's CSV file in memory: a timestamp per row and the value columns, column-major.
struct CsvFrame {
    std::vector<std::int64_t> timestamps;
    std::vector<std::string> column_names;
    std::vector<std::vector<double>> columns;
};

/// Size and modification time of a file as it was read, to tell later whether it changed.
struct FileStamp {
    std::uint64_t size = 0;
    /// Nanoseconds since the Unix epoch.
    std::int64_t mtime_ns = 0;
};

/// What order_rows_by_time found and did.
struct TimeOrder {
    /// Whether rows moved: false when the timestamps were already non-decreasing.
    bool reordered = false;
    /// Rows whose timestamp equals the previous row's, in time order.
    std::uint64_t duplicate_timestamps = 0;
};

/// Puts the rows of `frame` in time order: a stable sort by timestamp (rows with equal
/// timestamps keep their file order), applied to the timestamps and every value column. A
/// frame already in order costs one pass over its timestamps and is left untouched. Every
/// column must hold one value per timestamp; std::invalid_argument otherwise.
TimeOrder order_rows_by_time(CsvFrame& frame);

/// Splits one CSV line into trimmed cells; double quotes toggle quoting and are dropped.
void split_csv_line(std::string_view line, std::vector<std::string>& cells);

/// The parameters of one fitted scaler with the fold, time span, ticker and features it belongs to.
struct ScalerArtifact {
    std::int32_t fold_index = 0;
    std::int64_t train_start_ns = 0;
    std::int64_t train_end_ns = 0;
    std::string ticker;
    std::string feature_set_version;
    std::string schema_hash;
    std::string scaler_type;
    std::vector<std::string> feature_names;
    std::vector<double> param_a;
    std::vector<double> param_b;
};

/// Stateless CSV input and output operations.
class CsvIO {
public:
    /// Reads a time-series CSV file into `frame`; false with `error` set on failure. A path that
    /// is not a regular file (a FIFO, a directory, a device) is refused before anything is read.
    static bool read_time_series_csv(const std::filesystem::path& path, CsvFrame* frame,
                                     std::string& error);
    /// read_time_series_csv that also gives the size and modification time of the file it read
    /// (from the open file itself, not a second look-up of the path).
    static bool read_time_series_csv_stamped(const std::filesystem::path& path, CsvFrame* frame,
                                             std::string& error, FileStamp& stamp);

    /// Writes `artifacts` as a scaler artifacts CSV, replacing the file or adding to it.
    static bool write_scaler_artifacts_csv(const std::filesystem::path& path,
                                           const std::vector<ScalerArtifact>& artifacts,
                                           std::string& error, bool append = false);
    /// Reads the records of a scaler artifacts CSV into `artifacts`; false with `error` set.
    static bool read_scaler_artifacts_csv(const std::filesystem::path& path,
                                          std::vector<ScalerArtifact>* artifacts,
                                          std::string& error);
};

} // namespace vantrel
