#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "vantrel/windows.hpp"

namespace vantrel {

namespace detail {
class StagedWrites;
}

/// The window manifest file of `ticker` in the output directory `output_dir`:
/// `<ticker>_windows.parquet`.
std::filesystem::path window_file_path(const std::filesystem::path& output_dir,
                                       const std::string& ticker);

/// Creates or replaces the window manifest file at `path` with exactly `rows`.
bool write_windows_manifest_parquet(const std::string& path, const std::vector<WindowRow>& rows,
                                    std::string* error = nullptr);

/// Creates or replaces the window manifest file at `path` with the windows append_window_walk cuts
/// from `input_rows` rows (the same bytes), encoding them straight into the file's buffer.
/// Needs positive length and step. With `staged` the file is only written to its temporary name;
/// the staged writes' commit syncs it and moves it into place with the others of a build.
/// With `checksum` it receives the checksum of the file's bytes, as the manifest records it.
bool write_window_walk_manifest(const std::string& path, const SingleTickerWindowSpec& spec,
                                std::int64_t input_rows, std::string* error = nullptr,
                                detail::StagedWrites* staged = nullptr,
                                std::uint64_t* checksum = nullptr);

/// As write_window_walk_manifest, with the windows of `spec` that start at `start_rows` (in
/// order; gap_free_walk picks them) rather than the whole walk.
bool write_window_starts_manifest(const std::string& path, const SingleTickerWindowSpec& spec,
                                  const std::vector<std::int64_t>& start_rows,
                                  std::string* error = nullptr,
                                  detail::StagedWrites* staged = nullptr,
                                  std::uint64_t* checksum = nullptr);

/// Adds `rows` after the counted records of the file at `path`, creating it when missing.
bool append_windows_manifest_parquet_batch(const std::string& path,
                                           const std::vector<WindowRow>& rows,
                                           std::string* error = nullptr);

/// Adds one row to the file at `path`, creating it when missing.
bool append_windows_manifest_parquet(const std::string& path, const WindowRow& row,
                                     std::string* error = nullptr);

/// Reads every counted row of the file at `path` into `rows`, each with an empty ticker.
bool read_windows_manifest_parquet(const std::string& path, std::vector<WindowRow>* rows,
                                   std::string* error = nullptr);
/// read_windows_manifest_parquet that also gives the checksum of the bytes it read (the whole
/// file when it holds exactly its counted records).
bool read_windows_manifest_parquet(const std::string& path, std::vector<WindowRow>* rows,
                                   std::string* error, std::uint64_t* checksum);

/// Records that follow one rule: record i starts at row first + i * stride and ends
/// window_length - 1 rows later, and (with `has_target`) its target range starts target_offset
/// rows after its start and holds future_horizon rows. The records the window walk writes
/// without gaps follow one.
struct WindowSequence {
    std::uint64_t count = 0;
    std::int64_t first = 0;
    std::int64_t stride = 1;
    std::int64_t window_length = 1;
    bool has_target = false;
    std::int64_t target_offset = 0;
    std::int64_t future_horizon = 0;
};

/// True when the file at `path` is a window file holding exactly the records of `sequence` and
/// nothing after them (its header counting them all), with `checksum` the checksum of its bytes
/// as read_windows_manifest_parquet gives it. The file is read and compared in small pieces,
/// without decoding a record into a WindowRow. False when the file cannot be read or differs
/// in any byte; read_windows_manifest_parquet then says how.
bool window_file_matches(const std::string& path, const WindowSequence& sequence,
                         std::uint64_t& checksum);

} // namespace vantrel
