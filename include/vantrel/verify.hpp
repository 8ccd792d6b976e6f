#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "vantrel/dataset.hpp"
#include "vantrel/manifest.hpp"

namespace vantrel {

// Defined in src/loading/verify.cpp.

/// Every way the built dataset of `manifest` fails the loader's integrity checks, one message
/// each in the loader's words (the same check functions), without reading a CSV file's rows or
/// filling a tensor: the directories, the ticker names, each window file against its manifest
/// entry (present, readable, its record count and spans, its rows inside the ticker's recorded
/// rows, where the window walk puts them, its checksum), window files without any window, the
/// scaler parameters of each ticker with windows, each CSV file against the size and
/// modification time the build recorded, and the header of each CSV file read by a load against
/// the feature and target columns. Empty when the dataset is sound. Of `options`, the tickers
/// restrict the check as they restrict a load, an invalid percentage is a problem, and tickers
/// are checked on a pool of thread_count workers (0 lets the pool choose); every window counts,
/// whatever the percentage, seed and time range. The problems come in manifest order whatever
/// the thread count. A dataset with no problem loads with every valid percentage; a dataset a
/// load of every window refuses has at least one.
std::vector<std::string> verify_dataset(const ManifestContent& manifest,
                                        const LoadOptions& options);

/// Reads manifest.json at `manifest_path` (failing that, its message is the one problem), then
/// checks its dataset as the overload above does. Relative directories that do not exist from the
/// current directory are found from the manifest, as get_dataset finds them.
std::vector<std::string> verify_dataset(const std::filesystem::path& manifest_path,
                                        const LoadOptions& options);

/// verify_dataset with only a thread count.
std::vector<std::string> verify_dataset(const ManifestContent& manifest, unsigned thread_count = 0);

/// verify_dataset of manifest.json at `manifest_path` with only a thread count.
std::vector<std::string> verify_dataset(const std::filesystem::path& manifest_path,
                                        unsigned thread_count = 0);

} // namespace vantrel
