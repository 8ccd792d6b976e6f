#include "vantrel/prediction.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "vantrel/thread_pool.hpp"
#include "vantrel/window_dataset.hpp"
#include "vantrel_internal/load_checks.hpp"
#include "vantrel_internal/load_session.hpp"
#include "vantrel_internal/load_ticker_rows.hpp"

namespace vantrel {

namespace {

// The steps of one ticker in the order a load meets their failures: its file read (or its row
// store mapped), its scalers, its columns, its CSV file against the build's record of it.
enum class Step { Read = 0, Scalers = 1, Columns = 2, Changed = 3 };

// What the worker of one ticker leaves behind.
struct TickerPrediction {
    Status error;
    Step failed_at = Step::Read;
    // Rows at or before the time asked for.
    std::int64_t rows = 0;
    // The window's last row and its time; end_row < 0 when the ticker has too few rows.
    std::int64_t end_row = -1;
    std::int64_t last_time = 0;
    // The window's scaled values, seq_length x n_features.
    TensorData window;
    // The known-ahead values of the future_horizon rows after the window, future_horizon x
    // n_future (NaN for rows past the ticker's data); empty without X_future.
    TensorData future;
};

// Writes rows `first` .. `first` + `count` - 1 of the ticker, as X holds them, from its scaled
// column `first_column` on (then the calendar values), one row every `stride` floats: the
// scaling a load does, over these rows alone.
void scale_rows(detail::TickerPlan& plan, const CalendarSettings& calendar, std::size_t first,
                std::size_t count, std::size_t first_column, float* out, std::size_t stride) {
    if (plan.stored) {
        scale_stored_columns(*plan.stored, first, count, first_column, out, stride);
        return;
    }
    const std::size_t scaled = plan.scalers.size();
    for (std::size_t j = first_column; j < scaled; ++j) {
        const PreparedScaler scaler = plan.scalers[j];
        const double* column = plan.frame.columns[plan.feature_positions[j]].data() + first;
        float* to = out + (j - first_column);
        for (std::size_t r = 0; r < count; ++r) {
            to[r * stride] = static_cast<float>(scaler.apply(column[r]));
        }
    }
    if (!calendar.features.empty()) {
        write_calendar_values(
            calendar, std::span<const std::int64_t>(plan.frame.timestamps.data() + first, count),
            out + (scaled - first_column), stride);
    }
}

// Rows before `rows_end` of `times` that lie at or before `as_of` (all of them without one): the
// rows are in the order the windows count in, which is time order, so a binary search finds the
// last of them.
std::size_t rows_up_to(std::span<const std::int64_t> times, std::optional<std::int64_t> as_of) {
    if (!as_of) {
        return times.size();
    }
    return static_cast<std::size_t>(std::upper_bound(times.begin(), times.end(), *as_of) -
                                    times.begin());
}

// Reads one ticker's rows with the checks a load applies to them and scales its newest window of
// seq_length rows ending at or before `as_of` into `out.window`.
void predict_ticker(const ManifestContent& manifest, const detail::CsvIndex& csv_index,
                    const TickerStats& stats, const WindowShape& shape,
                    const CalendarSettings& calendar, std::optional<std::int64_t> as_of,
                    RunWatch& watch, TickerPrediction& out) {
    const auto fail = [&out](Step step, Status problem) {
        out.failed_at = step;
        out.error = std::move(problem);
    };
    detail::TickerPlan plan;
    plan.ticker = stats.ticker;
    if (Status read = detail::read_plan_rows(manifest, csv_index, plan, watch); !read.ok()) {
        return fail(Step::Read, std::move(read));
    }
    if (Status problem = detail::resolve_plan(manifest, plan); !problem.ok()) {
        return fail(Step::Scalers, std::move(problem));
    }
    if (!plan.bounds.column_problem.ok()) {
        return fail(Step::Columns, plan.bounds.column_problem);
    }
    if (!manifest.store_rows) {
        if (Status problem = detail::csv_change(stats, plan.csv_stamp); !problem.ok()) {
            return fail(Step::Changed, std::move(problem));
        }
    }

    // The stored times are searched whole; the stored rows are read from the window on.
    if (plan.stored) {
        if (Status problem = detail::stored_times_problem(*plan.stored); !problem.ok()) {
            return fail(Step::Changed, std::move(problem));
        }
    }
    std::span<const std::int64_t> times =
        plan.stored ? std::span<const std::int64_t>(plan.stored->times, plan.stored->row_count)
                    : std::span<const std::int64_t>(plan.frame.timestamps);
    times = times.first(std::min<std::size_t>(times.size(), plan.bounds.rows));
    const std::size_t rows = rows_up_to(times, as_of);
    out.rows = static_cast<std::int64_t>(rows);
    const std::size_t seq_length = manifest.seq_length;
    if (rows < seq_length) {
        return;
    }
    const std::size_t first = rows - seq_length;
    if (plan.stored) {
        if (Status problem = detail::stored_rows_problem(
                *plan.stored, first, plan.stored->row_count - first, false);
            !problem.ok()) {
            return fail(Step::Changed, std::move(problem));
        }
    }
    out.end_row = static_cast<std::int64_t>(rows - 1);
    out.last_time = times[rows - 1];

    const auto width = static_cast<std::size_t>(shape.n_features);
    out.window.resize(seq_length * width);
    if (plan.stored) {
        plan.stored->feature_positions = plan.feature_positions;
        plan.stored->scalers = plan.scalers;
        plan.stored->calendar = calendar;
    }
    if (width != 0) {
        scale_rows(plan, calendar, first, seq_length, 0, out.window.data(), width);
    }
    const auto n_future = static_cast<std::size_t>(shape.n_future);
    if (n_future == 0) {
        return;
    }
    // The rows after the window that the data has; the rest of the horizon is unknown.
    const auto horizon = static_cast<std::size_t>(shape.future_steps());
    const std::size_t known_rows = std::min(horizon, times.size() - rows);
    out.future.resize(horizon * n_future);
    std::fill(out.future.begin(), out.future.end(), std::numeric_limits<float>::quiet_NaN());
    if (known_rows != 0) {
        scale_rows(plan, calendar, rows, known_rows,
                   detail::x_columns(shape, calendar.width()).first_known(), out.future.data(),
                   n_future);
    }
}

// The prediction set of an opened session: each ticker read and checked as a load reads and
// checks it, then its newest window cut and scaled.
Result<PredictionWindows> predict(const detail::LoadSession& session,
                                  const PredictionOptions& options) {
    using R = Result<PredictionWindows>;
    const ManifestContent& manifest = session.manifest();
    VANTREL_ASSIGN_OR_RETURN(std::vector<std::string> table,
                             detail::session_code_table(session, options.ticker_table));
    // The newest rows of a ticker make its prediction window whether or not any training
    // window was kept (a max_gap may have dropped them all).
    if (std::vector<Status> problems = detail::manifest_problems(manifest, false, false);
        !problems.empty()) {
        return R::failure(std::move(problems.front()));
    }
    if (const std::string* repeated = detail::find_repeated_ticker(manifest)) {
        return R::failure(detail::repeated_ticker_problem(*repeated));
    }
    if (manifest.seq_length == 0) {
        return R::failure(ErrorCode::InconsistentDataset,
                          "Manifest records seq_length 0; a window has at least one row");
    }
    const std::size_t ticker_count = manifest.ticker_stats.size();
    RunWatch watch(options.control, ticker_count);
    const detail::CsvIndex csv_index =
        manifest.store_rows ? detail::CsvIndex{} : detail::index_csv_files(manifest.input_dir);

    // Each ticker read, checked and its window scaled; its file is freed when its worker ends.
    std::vector<TickerPrediction> found(ticker_count);
    const WindowShape shape = detail::window_shape(manifest);
    const CalendarSettings calendar =
        calendar_settings(manifest.calendar, manifest.utc_offset_minutes);
    {
        ThreadPool pool(options.thread_count);
        pool.parallel_for(
            ticker_count,
            [&](std::uint64_t i) {
                if (watch.stop_requested()) {
                    return;
                }
                predict_ticker(manifest, csv_index, manifest.ticker_stats[i], shape, calendar,
                               options.as_of, watch, found[i]);
                watch.add_done();
            },
            [&watch] { watch.poll(); }, watch.interval());
    }
    watch.poll();
    if (watch.stop_requested()) {
        watch.rethrow_watch_error();
        return R::failure(ErrorCode::Interrupted, detail::load_interrupted);
    }
    // The failure a load would report first: the earliest step, then the first ticker.
    const TickerPrediction* failed = nullptr;
    for (const TickerPrediction& ticker : found) {
        if (!ticker.error.ok() && (failed == nullptr || ticker.failed_at < failed->failed_at)) {
            failed = &ticker;
        }
    }
    if (failed != nullptr) {
        return R::failure(failed->error);
    }

    PredictionWindows out;
    const auto seq_length = static_cast<std::int64_t>(manifest.seq_length);
    const std::int64_t features = shape.n_features;
    std::vector<std::size_t> ready;
    for (std::size_t i = 0; i < ticker_count; ++i) {
        const std::string& ticker = manifest.ticker_stats[i].ticker;
        if (found[i].end_row < 0) {
            out.short_tickers.push_back(ShortTicker{ticker, found[i].rows});
            continue;
        }
        ready.push_back(i);
        out.tickers.push_back(ticker);
        out.end_row.push_back(found[i].end_row);
        out.last_time.push_back(found[i].last_time);
        out.ticker_codes.push_back(ticker_code(table, ticker));
    }
    out.ticker_table = std::move(table);
    const std::size_t window_floats = static_cast<std::size_t>(seq_length * features);
    out.X.dim0 = static_cast<std::int64_t>(ready.size());
    out.X.dim1 = seq_length;
    out.X.dim2 = features;
    out.X.data.resize(ready.size() * window_floats);
    for (std::size_t w = 0; w < ready.size(); ++w) {
        const TensorData& window = found[ready[w]].window;
        if (window_floats != 0) {
            std::memcpy(out.X.data.data() + w * window_floats, window.data(),
                        window_floats * sizeof(float));
        }
    }
    if (shape.future_floats() != 0) {
        const auto future_floats = static_cast<std::size_t>(shape.future_floats());
        out.X_future.dim0 = static_cast<std::int64_t>(ready.size());
        out.X_future.dim1 = shape.future_steps();
        out.X_future.dim2 = shape.n_future;
        out.X_future.data.resize(ready.size() * future_floats);
        for (std::size_t w = 0; w < ready.size(); ++w) {
            std::memcpy(out.X_future.data.data() + w * future_floats,
                        found[ready[w]].future.data(), future_floats * sizeof(float));
        }
    }
    // One row per window: each window is its own ticker's.
    if (has_static_covariates(manifest)) {
        VANTREL_ASSIGN_OR_RETURN(
            out.static_covariates,
            encode_static_covariates(manifest, out.tickers, options.static_table));
    }
    return R::success(std::move(out));
}

PredictionOptions options_of(std::optional<std::int64_t> as_of, unsigned thread_count) {
    PredictionOptions options;
    options.as_of = as_of;
    options.thread_count = thread_count;
    return options;
}

} // namespace

Result<PredictionWindows> get_prediction_windows(const ManifestContent& manifest,
                                                 const PredictionOptions& options) {
    VANTREL_ASSIGN_OR_RETURN(detail::LoadSession session,
                             detail::open_load_session(manifest, options.tickers));
    return predict(session, options);
}

Result<PredictionWindows> get_prediction_windows(const std::filesystem::path& manifest_path,
                                                 const PredictionOptions& options) {
    VANTREL_ASSIGN_OR_RETURN(detail::LoadSession session,
                             detail::open_load_session(manifest_path, options.tickers));
    return predict(session, options);
}

Result<PredictionWindows> get_prediction_windows(const ManifestContent& manifest,
                                                 std::optional<std::int64_t> as_of,
                                                 unsigned thread_count) {
    return get_prediction_windows(manifest, options_of(as_of, thread_count));
}

Result<PredictionWindows> get_prediction_windows(const std::filesystem::path& manifest_path,
                                                 std::optional<std::int64_t> as_of,
                                                 unsigned thread_count) {
    return get_prediction_windows(manifest_path, options_of(as_of, thread_count));
}

} // namespace vantrel
