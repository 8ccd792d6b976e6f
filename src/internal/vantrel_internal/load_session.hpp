#pragma once

// One load of a built dataset, the path every consumer takes (get_dataset, open_dataset,
// verify_dataset, the prediction set). A session is opened once from a manifest's path or
// content: a commit a killed build left is finished, the tickers asked for are kept and the
// directories found. Its stages then run in call order:
//   select (select.cpp): each ticker's window file read and checked, its windows drawn;
//   read   (load_session.cpp): the rows of every ticker with kept windows;
//   check  (check_stage.cpp): every window and the dataset against its manifest, stopping at
//          the first problem (a load) or collecting every one (verify);
//   scale  (load_session.cpp): each ticker's rows scaled once, or kept mapped.
// The copy into tensors (fill.cpp) or a window dataset takes the result from there.

#include <cstddef>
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
#include "vantrel_internal/load_checks.hpp"
#include "vantrel_internal/load_layout.hpp"
#include "vantrel_internal/load_profile.hpp"
#include "vantrel_internal/load_ticker_rows.hpp"

namespace vantrel::detail {

/// The manifest a load works on, resolved once.
struct LoadSession {
    /// The manifest given as content, when it serves as it is (not owned).
    const ManifestContent* given = nullptr;
    /// The manifest read from its path, or the given one with its tickers kept or its
    /// directories found.
    std::optional<ManifestContent> owned;
    /// The ticker code table of the manifest before its tickers were kept.
    std::vector<std::string> ticker_table;

    const ManifestContent& manifest() const { return owned ? *owned : *given; }
};

/// Opens a load of manifest.json at `manifest_path`: a commit that a killed build left in its
/// folder finished (when no build holds the lock), the manifest read, with `tickers` only those
/// tickers kept, and moved relative directories found (with_found_dirs).
Result<LoadSession> open_load_session(const std::filesystem::path& manifest_path,
                                      const std::optional<std::vector<std::string>>& tickers);

/// Opens a load of `manifest`, which must outlive the session: with `tickers` only those
/// tickers kept, and moved relative directories found.
Result<LoadSession> open_load_session(const ManifestContent& manifest,
                                      const std::optional<std::vector<std::string>>& tickers);

/// The ticker code table a load of `session` reports: `given` (the options' ticker_table) when
/// set, failing InvalidArgument as ticker_table_problem words it, else the session's own.
Result<std::vector<std::string>> session_code_table(const LoadSession& session,
                                                    const std::vector<std::string>* given);

/// The directories a load reads, never found from the working directory. Loaded by the path of
/// manifest.json, the output directory is that file's folder, whatever the manifest says. A
/// relative input directory is taken from the manifest's folder (the output directory of a
/// manifest given as content); when no directory is there, the absolute path recorded at build
/// time. Absent when nothing needs to change.
std::optional<ManifestContent> with_found_dirs(const ManifestContent& manifest,
                                               const std::filesystem::path* manifest_file);

/// The windows the select stage kept and everything later stages need of them, one record in
/// place of arrays shared across the stages.
struct Selection {
    /// The CSV files of the input directory (none with a row store).
    CsvIndex csv_index;
    /// The seed the windows were drawn with.
    std::uint64_t seed = 0;
    /// The distinct tickers with kept windows, numbered in manifest order: a window's ticker
    /// code in `index` is its plan's position.
    std::vector<TickerPlan> plans;
    /// Per ticker_stats entry: its plan, or npos when it kept no window.
    std::vector<std::size_t> plan_of_entry;
    /// Per ticker_stats entry: its first window in `index`; one more entry holds the total.
    std::vector<std::size_t> offsets;
    /// Per ticker_stats entry: whether its window file held exactly the window walk.
    std::vector<char> walk;
    /// Per ticker_stats entry: how its window file disagrees with the manifest, reported after
    /// the other checks.
    std::vector<Status> inconsistencies;
    /// The kept windows in load order.
    WindowIndex index;
    /// The last input row of each window of a file that is not the walk, for the checks only.
    std::vector<std::int64_t> end_rows;
};

/// Select: the options validated, the manifest's own statements checked, each ticker's window
/// file read and checked against the manifest, the windows inside the time range drawn
/// (a percentage of each ticker's, by the seed) and arranged in `options.order`. Fails with the
/// first problem met; "Load interrupted" when `watch` stops it.
Result<Selection> select_stage(const LoadSession& session, const LoadOptions& options,
                               RunWatch& watch);

/// Read: the CSV file, or the row store, of every ticker with kept windows that the select stage
/// did not read already.
Status read_stage(const LoadSession& session, Selection& selection, unsigned thread_count,
                  RunWatch& watch);

/// Check, stopping at the first problem: each ticker's columns and scalers resolved, every kept
/// window inside its ticker's rows, then the dataset against its manifest (a ticker listed
/// twice, a window file that is not the one recorded, a CSV file missing or changed).
Status check_stage(const LoadSession& session, Selection& selection);

/// Check, collecting every problem: what check_stage and the stages before it would refuse, over
/// every ticker of the session whether or not it keeps windows, each file read whole (what
/// verify_dataset reports), in manifest order.
std::vector<std::string> check_every(const LoadSession& session, const LoadOptions& options);

/// Scale: each ticker's rows scaled once (each frame freed as soon as its rows are), or with a
/// row store and KeepMapped left mapped with their scalers; the windows handed on.
Result<LoadedWindows> scale_stage(const LoadSession& session, Selection&& selection,
                                  unsigned thread_count, RunWatch& watch, StoredRowUse stored_use);

/// The four stages of a load in order: select, read, check (stop at first), scale. The
/// windows come grouped by ticker with ascending ticker codes, within a ticker in
/// `options.order`. The stage times go to `profile` when it is not null.
Result<LoadedWindows> load_windows(const LoadSession& session, const LoadOptions& options,
                                   RunWatch& watch, LoadProfile* profile,
                                   StoredRowUse stored_use = StoredRowUse::ScaleOnce);

} // namespace vantrel::detail
