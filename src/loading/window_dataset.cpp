/*
 * Opens a window dataset from a manifest or manifest path through a load session, and copies its
 * windows into caller buffers. The dataset holds a shape, per-ticker rows (in memory, or mapped
 * from a row store), a window index of three parallel columns (ticker, start row, target start)
 * and the source it was loaded from. Every constructor runs prepare, which sets the floats per
 * window and a default ticker table; a load then replaces that table with the whole dataset's.
 * copy_window is the one copying step: copy_range, gather and to_dataset each call it per window,
 * gather splitting large requests over threads and to_dataset over chunks under a run watch.
 */
#include "vantrel/window_dataset.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "vantrel/thread_pool.hpp"
#include "vantrel_internal/load_checks.hpp"
#include "vantrel_internal/load_fill.hpp"
#include "vantrel_internal/load_session.hpp"
#include "vantrel_internal/stored_rows.hpp"

namespace vantrel {

namespace {

namespace fs = std::filesystem;

using detail::checked_product;

// Below this many bytes a gather runs on the calling thread: starting a thread costs more than
// copying a few megabytes.
constexpr std::size_t parallel_gather_bytes = std::size_t{8} << 20;
// The least a gather thread copies.
constexpr std::size_t gather_part_bytes = std::size_t{2} << 20;
// How many windows ahead of the copy a gather asks for the rows it will read, and (further
// ahead, since the rows' addresses are read from them) for the window's index entries.
constexpr std::size_t gather_prefetch_distance = 4;
constexpr std::size_t gather_index_prefetch_distance = 16;

// Directories of the manifest made absolute, so that a dataset opened again from another
// working directory (a data loader's worker, say) finds the same files.
ManifestContent with_absolute_dirs(ManifestContent manifest) {
    std::error_code ec;
    // Both directories are handled the same way; an empty one is left empty rather than turned
    // into the working directory.
    for (fs::path* dir : {&manifest.output_dir, &manifest.input_dir}) {
        if (!dir->empty() && dir->is_relative()) {
            fs::path absolute = fs::absolute(*dir, ec);
            // If the path cannot be made absolute, the relative one is kept and the dataset still
            // opens.
            if (!ec) {
                *dir = std::move(absolute);
            }
        }
    }
    return manifest;
}

// open_dataset over an opened session: the load's stages with the rows of a row store kept
// mapped (the dataset holds its index, not a copy of the data), then the window dataset.
Result<WindowDataset> open_loaded(const detail::LoadSession& session, const LoadOptions& options) {
    using R = Result<WindowDataset>;
    const ManifestContent& manifest = session.manifest();
    VANTREL_ASSIGN_OR_RETURN(std::vector<std::string> code_table,
                             detail::session_code_table(session, options.ticker_table));
    // The watch is sized by the manifest's ticker count, not by how many tickers the load keeps.
    RunWatch watch(options.control, manifest.ticker_stats.size());
    // No progress sink is passed; KeepMapped leaves store-backed tickers pointing into their
    // mapped files, so later copies read and check those rows.
    VANTREL_ASSIGN_OR_RETURN(
        detail::LoadedWindows parts,
        detail::load_windows(session, options, watch, nullptr, detail::StoredRowUse::KeepMapped));
    watch.poll();
    // A stop is checked once after the load: an error captured by the watch is rethrown first, and
    // otherwise the load reports Interrupted.
    if (watch.stop_requested()) {
        watch.rethrow_watch_error();
        return R::failure(ErrorCode::Interrupted, detail::load_interrupted);
    }
    std::optional<StaticCovariates> statics;
    if (has_static_covariates(manifest)) {
        // Names are taken in the loaded tickers' order, so the encoded covariates line up with the
        // positions in the window index's ticker column.
        std::vector<std::string> names;
        names.reserve(parts.tickers.size());
        for (const TickerRows& rows : parts.tickers) {
            names.push_back(rows.ticker);
        }
        VANTREL_ASSIGN_OR_RETURN(statics,
                                 encode_static_covariates(manifest, names, options.static_table));
    }
    // The load checked every window against its ticker's rows before it returned them.
    WindowDataset dataset(WindowDataset::LoadChecked{}, parts.shape, std::move(parts.tickers),
                          std::move(parts.index),
                          WindowSource{with_absolute_dirs(manifest), options.percentage, parts.seed,
                                       options.time_range, options.thread_count, options.order,
                                       !options.seed.has_value()});
    // Set before the ticker table so that a failing table still leaves a fully built dataset that
    // is simply not returned.
    dataset.set_static_covariates(std::move(statics));
    // Every loaded ticker is in the table: it came from the manifest, or was checked against it.
    VANTREL_RETURN_NOT_OK(dataset.set_ticker_table(std::move(code_table)));
    return R::success(std::move(dataset));
}

} // namespace

// Members are moved in first because prepare reads shape_ and tickers_.
WindowDataset::WindowDataset(WindowShape shape, std::vector<TickerRows> tickers, WindowIndex index,
                             WindowSource source)
    : shape_(shape), tickers_(std::move(tickers)), index_(std::move(index)),
      source_(std::move(source)) {
    prepare();
}

// The tag marks input the load has already checked, so it skips make's checks of extents and index
// columns.
WindowDataset::WindowDataset(LoadChecked, WindowShape shape, std::vector<TickerRows> tickers,
                             WindowIndex index, WindowSource source)
    : WindowDataset(shape, std::move(tickers), std::move(index), std::move(source)) {}

// Validates only what can be checked without reading rows: non-negative extents, a window size
// that fits in size_t, equal-length index columns and ticker positions in range.
Result<WindowDataset> WindowDataset::make(WindowShape shape, std::vector<TickerRows> tickers,
                                          WindowIndex index, WindowSource source) {
    const auto refuse = [](std::string message) {
        return Status::failure(ErrorCode::InvalidArgument, std::move(message));
    };
    if (shape.seq_length < 0 || shape.n_features < 0 || shape.future_horizon < 0 ||
        shape.n_targets < 0 || shape.n_known < 0 || shape.n_future < 0) {
        return refuse("Window extents must be non-negative");
    }
    // The same product prepare computes without a check; for example seq_length and n_features
    // both 2^32 overflow a 64-bit size_t and are refused here.
    std::size_t floats = 0;
    if (__builtin_mul_overflow(static_cast<std::size_t>(shape.seq_length),
                               static_cast<std::size_t>(shape.n_features), &floats)) {
        return refuse("Window extents are too large");
    }
    const std::size_t n = index.start_row.size();
    if (index.ticker.size() != n || index.target_start.size() != n) {
        return refuse("Window index columns differ in length");
    }
    // Start rows and target starts are not checked against the tickers' row counts.
    for (std::size_t a = 0; a < n; ++a) {
        if (index.ticker[a] >= tickers.size()) {
            return refuse("Window " + std::to_string(a) + " names no ticker");
        }
    }
    return Result<WindowDataset>::success(
        WindowDataset(shape, std::move(tickers), std::move(index), std::move(source)));
}

// Resolves each loaded ticker's code in the new table before checking the table itself; members
// are assigned only at the end, so on any failure the previous table and codes stay in place.
Status WindowDataset::set_ticker_table(std::vector<std::string> table) {
    std::vector<std::int32_t> codes(tickers_.size());
    for (std::size_t b = 0; b < tickers_.size(); ++b) {
        codes[b] = vantrel::ticker_code(table, tickers_[b].ticker);
        // A negative code is how ticker_code reports a name missing from the table.
        if (codes[b] < 0) {
            return Status::failure(ErrorCode::InvalidArgument,
                                   "The ticker code table lacks ticker " + tickers_[b].ticker);
        }
    }
    if (!is_ticker_code_table(table)) {
        return Status::failure(ErrorCode::InvalidArgument,
                               "The ticker code table must list distinct names in sorted order");
    }
    ticker_table_ = std::move(table);
    ticker_codes_ = std::move(codes);
    return {};
}

void WindowDataset::prepare() {
    // The number of floats one window's inputs fill, used as the stride of X in every copy.
    window_floats_ =
        static_cast<std::size_t>(shape_.seq_length) * static_cast<std::size_t>(shape_.n_features);
    // The loaded tickers' own table until a load sets the whole dataset's (always a table: the
    // names are sorted and made distinct first).
    std::vector<std::string> names;
    names.reserve(tickers_.size());
    for (const TickerRows& rows : tickers_) {
        names.push_back(rows.ticker);
    }
    // The status is ignored because ticker_code_table sorts and deduplicates the names, so the
    // table always holds every loaded ticker.
    static_cast<void>(set_ticker_table(ticker_code_table(std::move(names))));
}

std::span<const std::int64_t> TickerRows::times() const {
    // A store-backed ticker's times come from the mapped store; otherwise from its own vector.
    return stored ? std::span<const std::int64_t>(stored->times, stored->row_count)
                  : std::span<const std::int64_t>(timestamps);
}

WindowMeta WindowDataset::meta(std::int64_t i) const {
    return detail::window_meta(shape_, tickers_, index_, static_cast<std::size_t>(i));
}

// Counts the allocated capacity of the index and of each ticker's in-memory vectors; rows mapped
// from a store add nothing beyond those vectors.
std::size_t WindowDataset::memory_bytes() const {
    std::size_t bytes =
        index_.ticker.capacity() * sizeof(std::uint32_t) +
        (index_.start_row.capacity() + index_.target_start.capacity()) * sizeof(std::int64_t);
    for (const TickerRows& rows : tickers_) {
        bytes += (rows.scaled.capacity() + rows.targets.capacity()) * sizeof(float) +
                 rows.timestamps.capacity() * sizeof(std::int64_t);
    }
    return bytes;
}

const WindowDataset::FingerprintCache& WindowDataset::fingerprints() const {
    // Both fingerprints are computed once, even under concurrent callers; the dataset fingerprint
    // is built from the data fingerprint, the source and the window count.
    std::call_once(fingerprint_->once, [this] {
        fingerprint_->data = vantrel::data_fingerprint(source_.manifest);
        fingerprint_->value = detail::dataset_fingerprint(fingerprint_->data, source_, size());
    });
    return *fingerprint_;
}

std::string WindowDataset::fingerprint() const {
    // Without a cache, each call computes the fingerprint again.
    if (!fingerprint_) {
        return dataset_fingerprint(*this);
    }
    return fingerprints().value;
}

std::string WindowDataset::data_fingerprint() const {
    if (!fingerprint_) {
        return vantrel::data_fingerprint(source_.manifest);
    }
    return fingerprints().data;
}

Status WindowDataset::window_times(const WindowTimeColumns& out) const {
    // Every stored ticker's times are checked before any window is written, so a failure leaves
    // out untouched.
    for (const TickerRows& rows : tickers_) {
        if (rows.stored) {
            if (Status problem = detail::stored_times_problem(*rows.stored); !problem.ok()) {
                return problem;
            }
        }
    }
    const std::size_t n = index_.start_row.size();
    for (std::size_t a = 0; a < n; ++a) {
        detail::write_window_times(tickers_[index_.ticker[a]].times(),
                                   window_rows(shape_, index_, a), out, a);
    }
    return {};
}

// The caller must give a window in range and buffers sized for one window; gather checks the
// range, and copy_range relies on its caller.
Status WindowDataset::copy_window(std::size_t window, float* x_out, float* y_out,
                                  float* xf_out) const {
    const TickerRows& rows = tickers_[index_.ticker[window]];
    const std::int64_t start = index_.start_row[window];
    const std::int64_t target = index_.target_start[window];
    if (rows.stored) {
        // The rows the copy reads, inputs and targets, checked against the store's block
        // checksums before any of them is copied.
        const std::int64_t n_rows = shape_.n_features != 0 ? shape_.seq_length : 0;
        std::int64_t first = n_rows != 0 ? start : std::numeric_limits<std::int64_t>::max();
        std::int64_t end = n_rows != 0 ? start + n_rows : 0;
        // A window without targets, marked by the no_target sentinel, adds no rows to the checked
        // range.
        if (shape_.horizon() != 0 && target != WindowIndex::no_target) {
            first = std::min(first, target);
            end = std::max(end, target + shape_.horizon());
        }
        if (first < end) {
            if (Status problem = detail::stored_rows_problem(
                    *rows.stored, static_cast<std::size_t>(first),
                    static_cast<std::size_t>(end - first), !rows.stored->calendar.features.empty());
                !problem.ok()) {
                return problem;
            }
        }
    }
    detail::copy_window_rows(rows, shape_, window_floats_, start, target, x_out, y_out, xf_out);
    return {};
}

// Windows first to first+n-1 are written back to back; Y and X_future pointers are passed as null
// when the shape has none. On failure the windows before it are already written.
Status WindowDataset::copy_range(std::size_t first, std::size_t n, float* x_out, float* y_out,
                                 float* xf_out) const {
    const auto y_floats = static_cast<std::size_t>(shape_.target_floats());
    const auto xf_floats = static_cast<std::size_t>(shape_.future_floats());
    for (std::size_t k = 0; k < n; ++k) {
        if (Status problem = copy_window(first + k, x_out + k * window_floats_,
                                         y_floats != 0 ? y_out + k * y_floats : nullptr,
                                         xf_floats != 0 ? xf_out + k * xf_floats : nullptr);
            !problem.ok()) {
            return problem;
        }
    }
    return {};
}

Status WindowDataset::gather(const std::int64_t* idx, std::size_t n, float* x_out, float* y_out,
                             unsigned threads, float* xf_out) const {
    // Every index is checked before any copy, so a bad index writes nothing.
    const std::int64_t count = size();
    for (std::size_t k = 0; k < n; ++k) {
        if (idx[k] < 0 || idx[k] >= count) {
            return Status::failure(ErrorCode::Failed, "Window index " + std::to_string(idx[k]) +
                                                          " is out of range for " +
                                                          std::to_string(count) + " windows");
        }
    }
    const auto y_floats = static_cast<std::size_t>(shape_.target_floats());
    const auto xf_floats = static_cast<std::size_t>(shape_.future_floats());
    // With n zero, null buffers are accepted.
    if (n != 0 && (x_out == nullptr || (y_floats != 0 && y_out == nullptr) ||
                   (xf_floats != 0 && xf_out == nullptr))) {
        return Status::failure(ErrorCode::InvalidArgument,
                               "A gather needs an output buffer for each of X, Y and X_future "
                               "that the dataset's windows fill");
    }
    const auto copy = [&](std::size_t begin, std::size_t end) -> Status {
        for (std::size_t k = begin; k < end; ++k) {
            // Prefetches stay inside this part's range, so one thread never prefetches rows
            // another part will copy.
            if (k + gather_index_prefetch_distance < end) {
                const auto later =
                    static_cast<std::size_t>(idx[k + gather_index_prefetch_distance]);
                // Index entries are prefetched further ahead than rows, because the row prefetch
                // below reads these entries to find the rows' addresses.
                __builtin_prefetch(index_.ticker.data() + later);
                __builtin_prefetch(index_.start_row.data() + later);
                __builtin_prefetch(index_.target_start.data() + later);
            }
            if (k + gather_prefetch_distance < end) {
                const auto ahead = static_cast<std::size_t>(idx[k + gather_prefetch_distance]);
                detail::prefetch_window_rows(tickers_[index_.ticker[ahead]], shape_, window_floats_,
                                             index_.start_row[ahead], index_.target_start[ahead]);
            }
            if (Status problem =
                    copy_window(static_cast<std::size_t>(idx[k]), x_out + k * window_floats_,
                                y_floats != 0 ? y_out + k * y_floats : nullptr,
                                xf_floats != 0 ? xf_out + k * xf_floats : nullptr);
                !problem.ok()) {
                return problem;
            }
        }
        return {};
    };
    // Worked case: 1000 windows of 512 input floats and no targets make 2,048,000 bytes, under 8
    // MiB, so the calling thread copies all of them. 4096 windows of 1024 floats make 16 MiB; that
    // allows 8 parts of 2 MiB, which is then capped by the usable threads and by n.
    const std::size_t bytes = n * (window_floats_ + y_floats + xf_floats) * sizeof(float);
    std::size_t parts = 1;
    if (bytes >= parallel_gather_bytes) {
        const auto available = static_cast<std::size_t>(usable_thread_count(threads));
        parts = std::min<std::size_t>({available, bytes / gather_part_bytes, n});
    }
    if (parts <= 1) {
        return copy(0, n);
    }
    // Contiguous parts of the request: every thread writes its own rows of the output and its
    // own outcome; the first part's failure that is found is returned.
    std::vector<std::thread> helpers;
    helpers.reserve(parts - 1);
    std::vector<Status> outcomes(parts);
    // Part p covers [n*p/parts, n*(p+1)/parts); for n 10 and 3 parts the bounds are 0, 3, 6, 10,
    // so the parts cover every window exactly once.
    const auto bound = [&](std::size_t p) { return n * p / parts; };
    for (std::size_t p = 1; p < parts; ++p) {
        // The threads capture locals by reference; this is sound because every helper is joined
        // before the function returns.
        helpers.emplace_back([&, p] { outcomes[p] = copy(bound(p), bound(p + 1)); });
    }
    // The calling thread copies the first part itself, so parts-1 helper threads are started.
    outcomes[0] = copy(0, bound(1));
    for (std::thread& helper : helpers) {
        helper.join();
    }
    // The failure returned is the lowest-numbered failing part's, not the one that happened first
    // in time.
    for (Status& outcome : outcomes) {
        if (!outcome.ok()) {
            return std::move(outcome);
        }
    }
    return {};
}

Result<Dataset> WindowDataset::to_dataset(unsigned thread_count, const RunControl& control) const {
    using R = Result<Dataset>;
    // Progress is counted per ticker; for_each_chunk returns false when the watch stops the run.
    RunWatch watch(control, tickers_.size());
    const auto n_windows = static_cast<std::size_t>(size());
    Dataset dataset = detail::allocate_dataset(shape_, n_windows);
    const auto y_floats = static_cast<std::size_t>(shape_.target_floats());
    const auto xf_floats = static_cast<std::size_t>(shape_.future_floats());
    float* const x = dataset.X.data.data();
    float* const y = dataset.Y.data.data();
    float* const xf = dataset.X_future.data.data();
    // The first failure of a chunk; the other chunks still run to their end.
    std::mutex failure_mutex;
    Status failure;
    // Chunks write disjoint ranges of the preallocated arrays, so only the first-failure slot
    // needs the mutex.
    if (!detail::for_each_chunk(
            n_windows, shape_, thread_count, watch, [&](std::size_t begin, std::size_t end) {
                Status copied = copy_range(begin, end - begin, x + begin * window_floats_,
                                           y_floats != 0 ? y + begin * y_floats : nullptr,
                                           xf_floats != 0 ? xf + begin * xf_floats : nullptr);
                if (!copied.ok()) {
                    std::lock_guard lock(failure_mutex);
                    if (failure.ok()) {
                        failure = std::move(copied);
                    }
                }
                // Metadata is filled even for a chunk whose copy failed; a recorded failure
                // discards the whole dataset below.
                for (std::size_t a = begin; a < end; ++a) {
                    dataset.meta[a] = meta(static_cast<std::int64_t>(a));
                }
            })) {
        watch.rethrow_watch_error();
        return R::failure(ErrorCode::Interrupted, detail::load_interrupted);
    }
    if (!failure.ok()) {
        return R::failure(std::move(failure));
    }
    dataset.times.reserve(tickers_.size());
    // All stored times are checked before any are copied, so a failure returns before the times
    // list is built.
    for (const TickerRows& rows : tickers_) {
        if (rows.stored) {
            if (Status problem = detail::stored_times_problem(*rows.stored); !problem.ok()) {
                return R::failure(std::move(problem));
            }
        }
    }
    dataset.scalers.reserve(tickers_.size());
    for (const TickerRows& rows : tickers_) {
        const std::span<const std::int64_t> times = rows.times();
        dataset.times.push_back(
            TickerTimes{rows.ticker, std::vector<std::int64_t>(times.begin(), times.end())});
        dataset.scalers.push_back(
            TickerScalers{rows.ticker, rows.feature_scalers, rows.target_scalers});
    }
    // The whole dataset's table, which may name tickers with no loaded rows.
    dataset.tickers = ticker_table_;
    if (static_covariates_) {
        // One row of static covariates per window, selected by that window's ticker position.
        dataset.static_covariates = gather_static_covariates(
            *static_covariates_, index_.ticker.data(), index_.ticker.size());
    }
    // A last stop check after the per-ticker copies, with the same outcome as a stop during the
    // chunks.
    watch.poll();
    if (watch.stop_requested()) {
        watch.rethrow_watch_error();
        return R::failure(ErrorCode::Interrupted, detail::load_interrupted);
    }
    return R::success(std::move(dataset));
}

namespace {

template <class Source>
Result<WindowDataset> open_dataset_of(const Source& source, const LoadOptions& options) {
    // The session's manifest is read through a reference inside open_loaded and copied only into
    // the dataset's source.
    VANTREL_ASSIGN_OR_RETURN(detail::LoadSession session,
                             detail::open_load_session(source, options.tickers));
    return open_loaded(session, options);
}

} // namespace

Result<WindowDataset> open_dataset(const ManifestContent& manifest, const LoadOptions& options) {
    return open_dataset_of(manifest, options);
}

Result<WindowDataset> open_dataset(const fs::path& manifest_path, const LoadOptions& options) {
    return open_dataset_of(manifest_path, options);
}

// Convenience overloads that pack the separate arguments into LoadOptions and open through the
// options overloads.
Result<WindowDataset> open_dataset(const ManifestContent& manifest, double percentage,
                                   unsigned thread_count, std::optional<std::uint64_t> seed,
                                   std::optional<TimeRange> time_range, const RunControl& control,
                                   WindowOrder order) {
    return open_dataset(manifest,
                        load_options(percentage, thread_count, seed, time_range, control, order));
}

Result<WindowDataset> open_dataset(const fs::path& manifest_path, double percentage,
                                   unsigned thread_count, std::optional<std::uint64_t> seed,
                                   std::optional<TimeRange> time_range, const RunControl& control,
                                   WindowOrder order) {
    return open_dataset(manifest_path,
                        load_options(percentage, thread_count, seed, time_range, control, order));
}

} // namespace vantrel
