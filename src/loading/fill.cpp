/*
 * Allocates a Dataset's tensors for a given number of windows, then copies every loaded window
 * into them in parallel chunks, checking the run watch. After the copy it moves each ticker's
 * scalers and timestamps into the dataset and frees the window index. It records the phase's
 * elapsed time when a profile is given.
 */
#include "vantrel_internal/load_fill.hpp"

#include <chrono>
#include <utility>

namespace vantrel::detail {

std::size_t checked_product(std::size_t a, std::size_t b) {
    std::size_t product = 0;
    // A wrapped size_t product would make resize allocate too little, so overflow throws instead.
    if (__builtin_mul_overflow(a, b, &product)) {
        throw std::bad_array_new_length();
    }
    return product;
}

WindowMeta window_meta(const WindowShape& shape, const std::vector<TickerRows>& tickers,
                       const WindowIndex& index, std::size_t a) {
    WindowMeta w = window_rows(shape, index, a);
    w.ticker = tickers[index.ticker[a]].ticker;
    return w;
}

// Y is sized only when there are targets, and X_future only when future_floats is nonzero;
// otherwise both stay empty. Example: 1000 windows of 64 steps by 8 features give X 512000 floats.
Dataset allocate_dataset(const WindowShape& shape, std::size_t n_windows) {
    Dataset dataset;
    const std::size_t window_floats = checked_product(static_cast<std::size_t>(shape.seq_length),
                                                      static_cast<std::size_t>(shape.n_features));
    dataset.X.data.resize(checked_product(n_windows, window_floats));
    dataset.X.dim0 = static_cast<std::int64_t>(n_windows);
    dataset.X.dim1 = shape.seq_length;
    dataset.X.dim2 = shape.n_features;
    if (shape.n_targets != 0) {
        const auto horizon = static_cast<std::size_t>(shape.horizon());
        dataset.Y.data.resize(checked_product(
            n_windows, checked_product(horizon, static_cast<std::size_t>(shape.n_targets))));
        dataset.Y.dim0 = static_cast<std::int64_t>(n_windows);
        dataset.Y.dim1 = static_cast<std::int64_t>(horizon);
        dataset.Y.dim2 = shape.n_targets;
    }
    if (shape.future_floats() != 0) {
        dataset.X_future.data.resize(
            checked_product(n_windows, static_cast<std::size_t>(shape.future_floats())));
        dataset.X_future.dim0 = static_cast<std::int64_t>(n_windows);
        dataset.X_future.dim1 = shape.future_steps();
        dataset.X_future.dim2 = shape.n_future;
    }
    // Written once from end to end like X: huge pages spare most of the page faults, which a
    // serial resize would otherwise take one 4 KiB page at a time.
    dataset.meta.reserve(n_windows);
    advise_huge_pages(dataset.meta.data(), n_windows * sizeof(WindowMeta));
    dataset.meta.resize(n_windows);
    return dataset;
}

Result<Dataset> fill_dataset(LoadedWindows&& windows, unsigned thread_count, RunWatch& watch,
                             LoadProfile* profile) {
    using R = Result<Dataset>;
    using Clock = std::chrono::steady_clock;
    const auto phase_start = Clock::now();
    const WindowShape shape = windows.shape;
    // The window count is taken from start_row; the other index columns are read at the same
    // positions.
    const std::size_t n_windows = windows.index.start_row.size();
    Dataset dataset = allocate_dataset(shape, n_windows);
    // One pass over the index: each window's metadata and its rows, chunk by chunk.
    const std::size_t n_features = static_cast<std::size_t>(shape.n_features);
    const std::size_t window_floats = static_cast<std::size_t>(shape.seq_length) * n_features;
    const auto y_floats = static_cast<std::size_t>(shape.target_floats());
    const auto xf_floats = static_cast<std::size_t>(shape.future_floats());
    float* const x = dataset.X.data.data();
    // These pointers are only offset when their float counts are nonzero, since unused tensors
    // have no storage.
    float* const y = dataset.Y.data.data();
    float* const xf = dataset.X_future.data.data();
    const WindowIndex& index = windows.index;
    // Each chunk writes only windows [begin, end), so threads touch disjoint slices. A false
    // return means the run was stopped before every chunk finished.
    if (!for_each_chunk(
            n_windows, shape, thread_count, watch, [&](std::size_t begin, std::size_t end) {
                for (std::size_t a = begin; a < end; ++a) {
                    dataset.meta[a] = window_meta(shape, windows.tickers, index, a);
                    copy_window_rows(windows.tickers[index.ticker[a]], shape, window_floats,
                                     index.start_row[a], index.target_start[a],
                                     x + a * window_floats,
                                     y_floats != 0 ? y + a * y_floats : nullptr,
                                     xf_floats != 0 ? xf + a * xf_floats : nullptr);
                }
            })) {
        watch.rethrow_watch_error();
        return R::failure(ErrorCode::Interrupted, load_interrupted);
    }
    // The index is dropped once the copy is done, freeing it before the per-ticker moves.
    windows.index = WindowIndex{};
    dataset.times.resize(windows.tickers.size());
    dataset.scalers.resize(windows.tickers.size());
    for (std::size_t b = 0; b < windows.tickers.size(); ++b) {
        dataset.times[b].ticker = windows.tickers[b].ticker;
        dataset.scalers[b] = TickerScalers{windows.tickers[b].ticker,
                                           std::move(windows.tickers[b].feature_scalers),
                                           std::move(windows.tickers[b].target_scalers)};
        // Stored tickers expose their times only as a view, which must be copied. Otherwise the
        // owned vector is moved.
        if (windows.tickers[b].stored) {
            const std::span<const std::int64_t> times = windows.tickers[b].times();
            dataset.times[b].timestamps.assign(times.begin(), times.end());
        } else {
            dataset.times[b].timestamps = std::move(windows.tickers[b].timestamps);
        }
    }
    if (profile != nullptr) {
        profile->fill_seconds = std::chrono::duration<double>(Clock::now() - phase_start).count();
    }
    return R::success(std::move(dataset));
}

} // namespace vantrel::detail
