#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "vantrel/manifest.hpp"

namespace vantrel {

/// Every way the built dataset of `manifest` fails the loader's integrity checks, one message
/// each in the loader's words, without reading a CSV file or filling a tensor: the directories,
/// the ticker names, each window file against its manifest entry (present, readable, its record
/// count and spans, its rows inside the ticker's recorded rows) and each CSV file against the
/// size and modification time the build recorded. Empty when the dataset is sound. Tickers are
/// checked on a pool of `thread_count` workers (0 lets the pool choose); the problems come in
/// manifest order whatever the thread count.
std::vector<std::string> verify_dataset(const ManifestContent& manifest, unsigned thread_count = 0);

/// Reads manifest.json at `manifest_path` (failing that, its message is the one problem), then
/// checks its dataset as the overload above does. Relative directories that do not exist from the
/// current directory are found from the manifest, as get_dataset finds them.
std::vector<std::string> verify_dataset(const std::filesystem::path& manifest_path,
                                        unsigned thread_count = 0);

} // namespace vantrel
