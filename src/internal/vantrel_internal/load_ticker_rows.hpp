#pragma once

// The rows of one ticker as a load reads them, defined in src/loading/ticker_rows.cpp: its CSV
// file found and read in the row order its windows count in, its columns and scalers resolved,
// its feature values scaled once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vantrel/calendar.hpp"
#include "vantrel/csv_io.hpp"
#include "vantrel/manifest.hpp"
#include "vantrel/run_control.hpp"
#include "vantrel/scaling.hpp"
#include "vantrel/tensor.hpp"
#include "vantrel_internal/load_checks.hpp"
#include "vantrel_internal/load_layout.hpp"

namespace vantrel::detail {

inline constexpr std::size_t npos = static_cast<std::size_t>(-1);

/// What the copy needs of one distinct ticker, resolved once on the calling thread.
struct TickerPlan {
    std::string ticker;
    CsvFrame frame;
    // The size and modification time of the CSV file as it was read.
    FileStamp csv_stamp;
    bool preloaded = false;
    Status error;
    std::vector<std::size_t> feature_positions;
    std::vector<PreparedScaler> scalers;
    // Per target column: its position, and its scaler when the targets are scaled.
    std::vector<std::size_t> target_positions;
    std::vector<PreparedScaler> target_scalers;
    // What the ticker's windows may read, for their checks.
    WindowBounds bounds;
    // Row-major scaled features (rows x F), the targets as floats (rows x targets, row-major)
    // and the row times.
    TensorData scaled;
    TensorData targets;
    std::vector<std::int64_t> timestamps;
    // With a row store: the ticker's mapped rows, in place of `frame` and the buffers above.
    std::shared_ptr<StoredRows> stored;
};

/// The CSV files of the input directory by the ticker name of each.
CsvIndex index_csv_files(const fs::path& input_dir);

/// Reads the CSV file of `ticker` into `frame`, in the row order its windows were cut in, and the
/// file's size and modification time into `stamp`. Fails NotFound without the file and
/// InputFormat when it cannot be read.
Status read_ticker_frame(const ManifestContent& manifest, const CsvIndex& csv_index,
                         const std::string& ticker, CsvFrame& frame, FileStamp& stamp);

/// Reads only the header of the CSV file of `ticker` into `column_names`; fails as
/// read_ticker_frame does.
Status read_ticker_columns(const ManifestContent& manifest, const CsvIndex& csv_index,
                           const std::string& ticker, std::vector<std::string>& column_names);

/// Maps the row store of `ticker` into `stored`, checked against its manifest entry
/// (map_ticker_store).
Status read_ticker_store(const ManifestContent& manifest, const std::string& ticker,
                         std::shared_ptr<StoredRows>& stored);

/// Reads the rows of `plan.ticker`: its row store mapped (read_ticker_store) when the manifest
/// has one, else its CSV file read (read_ticker_frame); the rows and bytes read are counted on
/// `watch`.
Status read_plan_rows(const ManifestContent& manifest, const CsvIndex& csv_index, TickerPlan& plan,
                      RunWatch& watch);

/// Resolves the ticker's scalers, column positions and window bounds from its frame, or from the
/// manifest's store columns when its rows are stored; fails with the scaler problem of the
/// ticker.
Status resolve_plan(const ManifestContent& manifest, TickerPlan& plan);

/// Scales every feature and known value of the ticker once into a row-major buffer of X's
/// columns `x` (the plan has a scaler for each scaled one), followed in each row by the `calendar`
/// values of its time, and converts its
/// `n_targets` target columns once (scaled when the plan has target scalers) into another, keeps
/// the row times, then releases the frame. Stored rows are read straight from their mapping and
/// unmapped, each block checked against its recorded checksum as it is read (the failure of the
/// first that changed is returned); with `keep_mapped` they stay mapped instead and get the
/// column positions and scalers they are scaled with as windows are copied.
Status prepare_ticker_buffers(TickerPlan& plan, const XColumns& x, std::size_t n_targets,
                              const CalendarSettings& calendar, bool keep_mapped = false);

} // namespace vantrel::detail
