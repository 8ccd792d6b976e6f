/*
 * Declares four functions that take a manifest's path or content, the tickers asked for and the
 * load options, and return a manifest, a ticker table or the loaded windows, each as a Result.
 */
#pragma once

// The entry points the window dataset's open still calls, as adapters over the load session
// (load_session.hpp), defined in src/loading/load_plan.cpp.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vantrel_internal/load_session.hpp"

namespace vantrel::detail {

// The ticker table pointer defaults to null, so a caller that needs no table passes only the path
// and the tickers.
Result<ManifestContent> read_manifest_to_load(const std::filesystem::path& manifest_path,
                                              const std::optional<std::vector<std::string>>& tickers,
                                              std::vector<std::string>* ticker_table = nullptr);

Result<std::vector<std::string>> load_ticker_table(const std::vector<std::string>* given,
                                                   std::vector<std::string> own,
                                                   const ManifestContent& loaded);

// The optional inside the Result lets a success carry either no manifest or one.
Result<std::optional<ManifestContent>> manifest_to_load(
    const ManifestContent& manifest, const std::optional<std::vector<std::string>>& tickers);

// Takes manifest content where the load_session.hpp overload takes a LoadSession; stored rows are
// scaled once unless KeepMapped is passed.
Result<LoadedWindows> load_windows(const ManifestContent& manifest, const LoadOptions& options,
                                   RunWatch& watch, LoadProfile* profile,
                                   StoredRowUse stored_use = StoredRowUse::ScaleOnce);

} // namespace vantrel::detail
