#pragma once

// The pieces of a load shared by the loader's entry points: selecting each ticker's windows,
// reading and checking its CSV file against the manifest, and scaling its rows once.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "vantrel/csv_io.hpp"
#include "vantrel/dataset.hpp"
#include "vantrel/scaling.hpp"
#include "vantrel/tensor.hpp"
#include "vantrel/window_dataset.hpp"
#include "vantrel_internal/file_io.hpp"
#include "vantrel_internal/load_profile.hpp"

namespace vantrel::detail {

namespace fs = std::filesystem;

inline constexpr std::size_t npos = static_cast<std::size_t>(-1);

/// The windows of one ticker_stats entry: every row of its file and the drawn positions kept.
struct TickerSelection {
    std::vector<WindowRow> rows;
    // With a time range: the ticker's file, read to date its rows, handed on to the fill.
    std::optional<CsvFrame> frame;
    // The size and modification time of that file as it was read.
    FileStamp csv_stamp;
    std::vector<std::size_t> kept;
    std::string error;
    // How the window file disagrees with the manifest, reported after the other checks.
    std::string inconsistency;
};

/// What the fill needs of one distinct ticker, resolved once on the calling thread.
struct TickerPlan {
    std::string ticker;
    CsvFrame frame;
    // The size and modification time of the CSV file as it was read.
    FileStamp csv_stamp;
    bool preloaded = false;
    std::string error;
    std::vector<std::size_t> feature_positions;
    std::vector<PreparedScaler> scalers;
    const std::string* missing_feature = nullptr;
    std::size_t target_position = npos;
    std::size_t rows = 0;
    // Row-major scaled features (rows x F), the raw target column as floats and the row times.
    TensorData scaled;
    TensorData targets;
    std::vector<std::int64_t> timestamps;
};

/// Reads the CSV file of `ticker` into `frame`, in the row order its windows were cut in, and the
/// file's size and modification time into `stamp`; a failure message, or "".
std::string read_ticker_frame(const ManifestContent& manifest,
                              const std::unordered_map<std::string, fs::path>& csv_index,
                              const std::string& ticker, CsvFrame& frame, FileStamp& stamp);

/// The message for a dataset whose pieces do not belong together: "Dataset is inconsistent for
/// ticker <ticker>: <what>; rebuild the dataset".
std::string inconsistent(const std::string& ticker, const std::string& what);

/// How the records of a ticker's window file disagree with its manifest entry, or "": the count
/// must be the ticker's windows_created, every record must span seq_length rows and every target
/// range future_horizon rows, and have a target range exactly when the manifest names a target
/// column.
std::string window_file_inconsistency(const ManifestContent& manifest, const TickerStats& stats,
                                      const std::vector<WindowRow>& rows);

/// The checks after those and after the bounds of the rows: every record must sit where the
/// window walk puts it, and the file's checksum (`checksum`, of the bytes read) must be the one
/// the manifest recorded, when it recorded one. A message, or "".
std::string window_file_misplacement(const ManifestContent& manifest, const TickerStats& stats,
                                     const std::vector<WindowRow>& rows, std::uint64_t checksum);

/// Before a load by the path of manifest.json: finishes a commit that a killed build left in
/// the output directory `dir` (when no build holds its lock). A message when the directory
/// holds an unfinished commit that cannot be finished from here, or "".
std::string finish_commit_before_load(const fs::path& dir);

/// A ticker listed twice in the manifest, whose windows would be loaded twice, or null.
const std::string* find_repeated_ticker(const ManifestContent& manifest);

/// The message for a CSV file whose size or modification time differs from what the build
/// recorded, or "": its scalers and windows no longer describe it. Manifests of builds that did
/// not record them are not checked.
std::string csv_change(const TickerStats& stats, const FileStamp& now);

/// The checks of the dataset against its manifest, after every other check of the load: a ticker
/// listed twice, a window file that is not the one the manifest describes, a CSV file changed
/// since the build. CSV files already read are judged by what was read; the others (tickers
/// without kept windows) by their status now. Returns a message or "".
std::string check_against_manifest(const ManifestContent& manifest,
                                   const std::vector<std::string>& inconsistencies,
                                   const std::vector<TickerPlan>& plans,
                                   const std::vector<std::size_t>& slot_plan,
                                   const std::unordered_map<std::string, fs::path>& csv_index);

void select_windows(const ManifestContent& manifest, std::size_t position, double percentage,
                    std::optional<std::uint64_t> seed,
                    const std::unordered_map<std::string, fs::path>& csv_index,
                    const std::optional<TimeRange>& time_range, TickerSelection& slot);

/// A ticker name becomes part of a file path: a separator or a NUL byte could leave the
/// output directory.
const std::string* find_invalid_ticker(const ManifestContent& manifest);

std::unordered_map<std::string, fs::path> index_csv_files(const fs::path& input_dir);

/// Resolves the ticker's columns and scalers; returns a failure message or an empty text.
std::string resolve_plan(const ManifestContent& manifest, TickerPlan& plan);

/// Checks that every read of the fill stays inside its columns; returns a message or "".
std::string check_window(const ManifestContent& manifest, const TickerPlan& plan,
                         const WindowMeta& w);

/// check_window for a window of ticker `plan.ticker` given by its rows.
std::string check_window(const ManifestContent& manifest, const TickerPlan& plan,
                         std::int64_t start_row, std::int64_t end_row,
                         std::optional<std::int64_t> target_start);

/// Scales every feature value of the ticker once into a row-major buffer and converts the
/// target column once, keeps the row times, then releases the frame.
void prepare_ticker_buffers(TickerPlan& plan, bool has_target);

std::size_t checked_product(std::size_t a, std::size_t b);

/// A dataset loaded from another working directory than the one it was built in: relative
/// directories that do not exist from here are found from the manifest. The output directory is
/// the folder of manifest.json (when its path is known); the input directory is the absolute
/// path recorded at build time. Absent when nothing needs to change.
std::optional<ManifestContent> with_found_dirs(const ManifestContent& manifest,
                                               const fs::path* manifest_file);

/// The parts of a window dataset as a load leaves them.
struct LoadedWindows {
    WindowShape shape;
    std::vector<TickerRows> tickers;
    WindowIndex index;
};

/// Every step of a load before its copy of the windows: the argument and directory checks, the
/// window selection, the CSV files read and checked, each ticker's rows scaled once. The
/// windows come in get_dataset's order, grouped by ticker with ascending ticker codes, within a
/// ticker as `order` says; the failures carry its messages. Workers stop when `watch` asks
/// ("Load interrupted"); the phase times go to `profile` when it is not null.
Result<LoadedWindows> load_windows(const ManifestContent& manifest, double percentage,
                                   unsigned thread_count, std::optional<std::uint64_t> seed,
                                   const std::optional<TimeRange>& time_range, RunWatch& watch,
                                   LoadProfile* profile, WindowOrder order = WindowOrder::Drawn);

/// Arranges the drawn positions `kept` of `rows` by `order`: unchanged for Drawn, by start row
/// (ties by position) for Time.
void arrange_kept(WindowOrder order, const std::vector<WindowRow>& rows,
                  std::vector<std::size_t>& kept);

/// The time of row `row` in `timestamps`, or no_time outside them.
inline std::int64_t row_time(const std::vector<std::int64_t>& timestamps, std::int64_t row) {
    return row >= 0 && static_cast<std::uint64_t>(row) < timestamps.size()
               ? timestamps[static_cast<std::size_t>(row)]
               : no_time;
}

/// Where window `a` comes from, as get_dataset's metadata says. Every window file was checked
/// against the manifest, so each window spans seq_length rows and each target range
/// future_horizon rows.
WindowMeta window_meta(const WindowShape& shape, const std::vector<TickerRows>& tickers,
                       const WindowIndex& index, std::size_t a);

/// Copies one window: seq_length rows of `rows.scaled` from `start_row` into `x_out`, and with a
/// target `horizon` values of `rows.targets` from `target_start` into `y_out` (zeros for
/// WindowIndex::no_target).
inline void copy_window_rows(const TickerRows& rows, std::size_t n_features,
                             std::size_t window_floats, std::size_t horizon,
                             std::int64_t start_row, std::int64_t target_start, float* x_out,
                             float* y_out) {
    if (window_floats != 0) {
        std::memcpy(x_out, rows.scaled.data() + static_cast<std::size_t>(start_row) * n_features,
                    window_floats * sizeof(float));
    }
    if (horizon != 0) {
        if (target_start != WindowIndex::no_target) {
            std::memcpy(y_out, rows.targets.data() + static_cast<std::size_t>(target_start),
                        horizon * sizeof(float));
        } else {
            std::fill(y_out, y_out + horizon, 0.0f);
        }
    }
}

/// get_dataset's copy of every window: the metadata first, then the index is released (the
/// metadata holds all it says) and X and Y are filled from the metadata, so that the load's peak
/// is X, Y, the metadata and the rows. In chunks on a pool of `thread_count` workers that stop
/// when `watch` asks ("Load interrupted").
Result<Dataset> fill_dataset(LoadedWindows&& windows, unsigned thread_count, RunWatch& watch,
                             LoadProfile* profile);

/// The same copy from a window dataset, which keeps its index.
Result<Dataset> fill_dataset(const WindowDataset& windows, unsigned thread_count,
                             RunWatch& watch);

} // namespace vantrel::detail
