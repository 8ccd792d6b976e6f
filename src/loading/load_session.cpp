#include "vantrel_internal/load_session.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <span>
#include <system_error>
#include <utility>

#include "vantrel/merge.hpp"
#include "vantrel/thread_pool.hpp"
#include "vantrel_internal/file_io.hpp"

namespace vantrel::detail {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Before a load by the path of manifest.json: finishes a commit that a killed build left in the
// output directory `dir` (when no build holds its lock). Fails when the directory holds a
// journal no build wrote, or an unfinished commit that cannot be finished from here.
Status finish_commit_before_load(const fs::path& dir) {
    std::error_code ec;
    if (!fs::exists(dir / kCommitJournalName, ec)) {
        return {};
    }
    // A journal whose moves are not a build's own is refused whoever holds the lock.
    if (std::string refused = commit_journal_problem(dir); !refused.empty()) {
        return Status::failure(ErrorCode::InconsistentDataset, std::move(refused));
    }
    // A build that still holds the lock is committing now: its files are checked by their
    // checksums. A lock that cannot be taken here leaves the commit to the next build.
    FileLock lock(dir / kOutputLockName);
    if (lock.busy()) {
        return {};
    }
    if (!lock.held()) {
        return Status::failure(
            ErrorCode::IO,
            "A build into " + dir.string() +
                " was stopped while it moved its files into place; run the build again, or load "
                "with write access to the directory to finish it");
    }
    if (std::string unfinished = finish_interrupted_commit(dir); !unfinished.empty()) {
        // The journal may have changed since it was checked above, before the lock was held.
        return Status::failure(unfinished.starts_with("Cannot finish")
                                   ? ErrorCode::IO
                                   : ErrorCode::InconsistentDataset,
                               std::move(unfinished));
    }
    return {};
}

// Waits for a stage's workers: hands the progress to the watcher and lets it stop the workers
// at their next ticker.
template <class Body>
Status run_per_ticker(std::size_t count, unsigned thread_count, RunWatch& watch, Body&& body) {
    {
        ThreadPool pool(thread_count);
        pool.parallel_for(
            count,
            [&](std::uint64_t i) {
                if (!watch.stop_requested()) {
                    body(static_cast<std::size_t>(i));
                }
            },
            [&watch] { watch.poll(); }, watch.interval());
    }
    if (watch.stop_requested()) {
        watch.rethrow_watch_error();
        return Status::failure(ErrorCode::Interrupted, load_interrupted);
    }
    return {};
}

// The first failed plan's error, in plan order.
Status first_plan_error(const std::vector<TickerPlan>& plans) {
    for (const TickerPlan& plan : plans) {
        VANTREL_RETURN_NOT_OK(plan.error);
    }
    return {};
}

// Tables the calendar values of every day the rows of `plans` span: the rows are in time
// order, so each ticker's first and last rows bound its days; a row outside the tabled days has
// its values computed, so the bounds need not be exact.
void table_plan_days(CalendarSettings& calendar, const std::vector<TickerPlan>& plans) {
    std::int64_t first = std::numeric_limits<std::int64_t>::max();
    std::int64_t last = std::numeric_limits<std::int64_t>::min();
    for (const TickerPlan& plan : plans) {
        const std::span<const std::int64_t> times =
            plan.stored ? std::span<const std::int64_t>(plan.stored->times, plan.stored->row_count)
                        : std::span<const std::int64_t>(plan.frame.timestamps);
        if (!times.empty()) {
            first = std::min({first, times.front(), times.back()});
            last = std::max({last, times.front(), times.back()});
        }
    }
    table_calendar_days(calendar, first, last);
}

} // namespace

std::optional<ManifestContent> with_found_dirs(const ManifestContent& manifest,
                                               const fs::path* manifest_file) {
    std::error_code ec;
    fs::path output_dir = manifest.output_dir;
    if (manifest_file != nullptr) {
        const fs::path folder = manifest_file->parent_path();
        output_dir = folder.empty() ? fs::path(".") : folder;
    }
    fs::path input_dir = manifest.input_dir;
    if (!input_dir.empty() && input_dir.is_relative()) {
        input_dir = output_dir / manifest.input_dir;
        if (!fs::is_directory(input_dir, ec) && !manifest.input_dir_absolute.empty() &&
            fs::is_directory(manifest.input_dir_absolute, ec)) {
            input_dir = manifest.input_dir_absolute;
        }
    }
    if (output_dir == manifest.output_dir && input_dir == manifest.input_dir) {
        return std::nullopt;
    }
    ManifestContent found = manifest;
    found.output_dir = std::move(output_dir);
    found.input_dir = std::move(input_dir);
    return found;
}

Result<LoadSession> open_load_session(const fs::path& manifest_path,
                                      const std::optional<std::vector<std::string>>& tickers) {
    VANTREL_RETURN_NOT_OK(finish_commit_before_load(manifest_path.parent_path()));
    Result<Manifest> read = Manifest::read_from_file(manifest_path);
    if (!read.is_ok()) {
        return Status::failure(read.status.code,
                               read.status.message.empty()
                                   ? "Failed to read manifest: " + manifest_path.native()
                                   : std::move(read.status.message));
    }
    LoadSession session;
    ManifestContent& content = read.value->content;
    session.ticker_table = ticker_code_table(content);
    if (tickers) {
        VANTREL_ASSIGN_OR_RETURN(content, restrict_to_tickers(content, *tickers));
    }
    if (auto found = with_found_dirs(content, &manifest_path)) {
        content = std::move(*found);
    }
    session.owned = std::move(content);
    return Result<LoadSession>::success(std::move(session));
}

Result<LoadSession> open_load_session(const ManifestContent& manifest,
                                      const std::optional<std::vector<std::string>>& tickers) {
    LoadSession session;
    session.given = &manifest;
    session.ticker_table = ticker_code_table(manifest);
    if (tickers) {
        VANTREL_ASSIGN_OR_RETURN(ManifestContent restricted,
                                 restrict_to_tickers(manifest, *tickers));
        session.owned = std::move(restricted);
    }
    if (auto found = with_found_dirs(session.manifest(), nullptr)) {
        session.owned = std::move(*found);
    }
    return Result<LoadSession>::success(std::move(session));
}

Result<std::vector<std::string>> session_code_table(const LoadSession& session,
                                                    const std::vector<std::string>* given) {
    using R = Result<std::vector<std::string>>;
    if (given == nullptr) {
        return R::success(session.ticker_table);
    }
    if (std::string problem = ticker_table_problem(*given, session.manifest()); !problem.empty()) {
        return Status::failure(ErrorCode::InvalidArgument, std::move(problem));
    }
    return R::success(*given);
}

XColumns x_columns(const ManifestContent& manifest) {
    XColumns columns;
    columns.features = manifest.feature_columns.size();
    columns.known = manifest.known_columns.size();
    columns.calendar = 2 * manifest.calendar.size();
    return columns;
}

WindowShape window_shape(const ManifestContent& manifest) {
    const XColumns columns = x_columns(manifest);
    WindowShape shape;
    shape.seq_length = static_cast<std::int64_t>(manifest.seq_length);
    shape.future_horizon = static_cast<std::int64_t>(manifest.future_horizon);
    shape.n_targets = static_cast<std::int64_t>(target_names(manifest).size());
    shape.n_known = static_cast<std::int64_t>(columns.known_ahead());
    shape.n_features = static_cast<std::int64_t>(columns.width());
    // Under WindowStart the target rows are the window's own, whose known values X holds.
    const bool after_window = manifest.target_alignment == TargetAlignment::AfterWindow;
    shape.n_future = after_window && shape.n_targets != 0 ? shape.n_known : 0;
    return shape;
}

Status read_stage(const LoadSession& session, Selection& selection, unsigned thread_count,
                  RunWatch& watch) {
    const ManifestContent& manifest = session.manifest();
    std::vector<TickerPlan>& plans = selection.plans;
    VANTREL_RETURN_NOT_OK(run_per_ticker(plans.size(), thread_count, watch, [&](std::size_t b) {
        TickerPlan& plan = plans[b];
        if (!plan.preloaded) {
            plan.error = read_plan_rows(manifest, selection.csv_index, plan, watch);
            watch.add_done();
        }
    }));
    return first_plan_error(plans);
}

Result<LoadedWindows> scale_stage(const LoadSession& session, Selection&& selection,
                                  unsigned thread_count, RunWatch& watch, StoredRowUse stored_use) {
    const ManifestContent& manifest = session.manifest();
    std::vector<TickerPlan>& plans = selection.plans;
    const std::size_t n_targets = target_names(manifest).size();
    const XColumns columns = x_columns(manifest);
    CalendarSettings calendar = calendar_settings(manifest.calendar, manifest.utc_offset_minutes);
    if (!calendar.features.empty()) {
        table_plan_days(calendar, plans);
    }
    VANTREL_RETURN_NOT_OK(run_per_ticker(plans.size(), thread_count, watch, [&](std::size_t b) {
        plans[b].error = prepare_ticker_buffers(plans[b], columns, n_targets, calendar,
                                                stored_use == StoredRowUse::KeepMapped);
    }));
    VANTREL_RETURN_NOT_OK(first_plan_error(plans));
    LoadedWindows loaded;
    loaded.tickers.resize(plans.size());
    for (std::size_t b = 0; b < plans.size(); ++b) {
        TickerRows& rows = loaded.tickers[b];
        rows.ticker = std::move(plans[b].ticker);
        rows.scaled = std::move(plans[b].scaled);
        rows.targets = std::move(plans[b].targets);
        rows.timestamps = std::move(plans[b].timestamps);
        rows.stored = std::move(plans[b].stored);
        rows.feature_scalers = std::move(plans[b].scalers);
        rows.target_scalers = std::move(plans[b].target_scalers);
    }
    plans = {};
    loaded.shape = window_shape(manifest);
    loaded.index = std::move(selection.index);
    loaded.seed = selection.seed;
    return Result<LoadedWindows>::success(std::move(loaded));
}

Result<LoadedWindows> load_windows(const LoadSession& session, const LoadOptions& options,
                                   RunWatch& watch, LoadProfile* profile, StoredRowUse stored_use) {
    // Each stage's wall-clock time into `profile`, when there is one.
    auto start = Clock::now();
    const auto lap = [&](double LoadProfile::*field) {
        if (profile != nullptr) {
            profile->*field = seconds_since(start);
        }
        start = Clock::now();
    };
    VANTREL_ASSIGN_OR_RETURN(Selection selection, select_stage(session, options, watch));
    lap(&LoadProfile::select_seconds);
    VANTREL_RETURN_NOT_OK(read_stage(session, selection, options.thread_count, watch));
    lap(&LoadProfile::csv_seconds);
    VANTREL_RETURN_NOT_OK(check_stage(session, selection));
    lap(&LoadProfile::check_seconds);
    VANTREL_ASSIGN_OR_RETURN(
        LoadedWindows loaded,
        scale_stage(session, std::move(selection), options.thread_count, watch, stored_use));
    lap(&LoadProfile::scale_seconds);
    return Result<LoadedWindows>::success(std::move(loaded));
}

} // namespace vantrel::detail
