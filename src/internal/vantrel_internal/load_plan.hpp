#pragma once

// The pieces of a load shared by the loader's entry points: selecting each ticker's windows,
// reading and checking its CSV file against the manifest, and scaling its rows once.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "vantrel/csv_io.hpp"
#include "vantrel/dataset.hpp"
#include "vantrel/scaling.hpp"
#include "vantrel/tensor.hpp"
#include "vantrel_internal/file_io.hpp"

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
    // Row-major scaled features (rows x F) and the raw target column as floats.
    TensorData scaled;
    TensorData targets;
};

/// Reads the CSV file of `ticker` into `frame`, in the row order its windows were cut in, and the
/// file's size and modification time into `stamp`; a failure message, or "".
std::string read_ticker_frame(const ManifestContent& manifest,
                              const std::unordered_map<std::string, fs::path>& csv_index,
                              const std::string& ticker, CsvFrame& frame, FileStamp& stamp);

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

/// Scales every feature value of the ticker once into a row-major buffer and converts the
/// target column once, then releases the frame.
void prepare_ticker_buffers(TickerPlan& plan, bool has_target);

std::size_t checked_product(std::size_t a, std::size_t b);

/// A dataset loaded from another working directory than the one it was built in: relative
/// directories that do not exist from here are found from the manifest. The output directory is
/// the folder of manifest.json (when its path is known); the input directory is the absolute
/// path recorded at build time. Absent when nothing needs to change.
std::optional<ManifestContent> with_found_dirs(const ManifestContent& manifest,
                                               const fs::path* manifest_file);

} // namespace vantrel::detail
