#pragma once

// The load behind get_dataset and open_dataset, defined in src/loading/load_plan.cpp: the
// manifest found, its statements checked, then the steps in order: select (select.cpp), the
// ticker rows read and resolved (ticker_rows.cpp), every window checked and the dataset checked
// against its manifest (checks.cpp), each ticker's rows scaled once. The copy into tensors
// (fill.cpp) or the window dataset (window_dataset.cpp) takes it from there.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/dataset.hpp"
#include "vantrel/manifest.hpp"
#include "vantrel/run_control.hpp"
#include "vantrel/status.hpp"
#include "vantrel/window_dataset.hpp"
#include "vantrel_internal/load_profile.hpp"

namespace vantrel::detail {

/// The message of a load or copy that its watcher stopped.
inline constexpr const char* load_interrupted = "Load interrupted";

/// manifest.json at `manifest_path` read, with `tickers` only those tickers kept, and moved
/// relative directories found (with_found_dirs). `ticker_table`, when not null, receives
/// ticker_code_table of the manifest as read, before `tickers` restrict it.
Result<ManifestContent> read_manifest_as_found(const std::filesystem::path& manifest_path,
                                               const std::optional<std::vector<std::string>>& tickers,
                                               std::vector<std::string>* ticker_table = nullptr);

/// The manifest a load of `manifest_path` works on: a commit that a killed build left in its
/// folder finished (when no build holds the lock), then read_manifest_as_found.
Result<ManifestContent> read_manifest_to_load(const std::filesystem::path& manifest_path,
                                              const std::optional<std::vector<std::string>>& tickers,
                                              std::vector<std::string>* ticker_table = nullptr);

/// The ticker code table of a load of `loaded`: `given` (the options' ticker_table) when set (failing
/// InvalidArgument as ticker_table_problem words it), else `own`, the table of the manifest
/// before its tickers were kept.
Result<std::vector<std::string>> load_ticker_table(const std::vector<std::string>* given,
                                                   std::vector<std::string> own,
                                                   const ManifestContent& loaded);

/// The manifest a load of `manifest` works on: moved relative directories found, and with
/// `tickers` only those tickers kept. Absent when `manifest` serves as it is.
Result<std::optional<ManifestContent>> manifest_to_load(
    const ManifestContent& manifest, const std::optional<std::vector<std::string>>& tickers);

/// The directories a load reads, never found from the working directory. Loaded by the path of
/// manifest.json, the output directory is that file's folder, whatever the manifest says. A
/// relative input directory is taken from the manifest's folder (the output directory of a
/// manifest given as content); when no directory is there, the absolute path recorded at build
/// time. Absent when nothing needs to change.
std::optional<ManifestContent> with_found_dirs(const ManifestContent& manifest,
                                               const std::filesystem::path* manifest_file);

/// What a load does with rows that come from a row store: scale each ticker's rows once into
/// buffers of their own and unmap them (a copy of every window follows), or keep them mapped and
/// scale each window as it is copied (a window dataset, whose memory must not grow with the
/// data).
enum class StoredRowUse { ScaleOnce, KeepMapped };

/// The parts of a window dataset as a load leaves them.
struct LoadedWindows {
    WindowShape shape;
    std::vector<TickerRows> tickers;
    WindowIndex index;
    /// The seed the windows were drawn with: the options' seed, or one drawn from the system.
    std::uint64_t seed = 0;
};

/// The extents of the windows of `manifest`: X's columns are the features, the known columns
/// and two per calendar feature.
WindowShape window_shape(const ManifestContent& manifest);

/// Every step of a load before its copy of the windows: the argument and directory checks, the
/// window selection, the CSV files read and checked, each ticker's rows scaled once. The
/// windows come in get_dataset's order, grouped by ticker with ascending ticker codes, within a
/// ticker drawn or in time order as `options.shuffle` says; the failures carry its messages.
/// `options.tickers` was applied to `manifest` already. Workers stop when `watch` asks ("Load
/// interrupted"); the phase times go to `profile` when it is not null.
Result<LoadedWindows> load_windows(const ManifestContent& manifest, const LoadOptions& options,
                                   RunWatch& watch, LoadProfile* profile,
                                   StoredRowUse stored_use = StoredRowUse::ScaleOnce);

} // namespace vantrel::detail
