#include "vantrel_internal/load_fill.hpp"

#include <chrono>
#include <utility>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace vantrel::detail {

namespace {

// Returns the free pages of the allocator's heaps to the system (glibc); elsewhere nothing.
void release_free_memory() {
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

} // namespace

std::size_t checked_product(std::size_t a, std::size_t b) {
    std::size_t product = 0;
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
    dataset.meta.resize(n_windows);
    return dataset;
}

Result<Dataset> fill_dataset(LoadedWindows&& windows, unsigned thread_count, RunWatch& watch,
                             LoadProfile* profile) {
    using R = Result<Dataset>;
    using Clock = std::chrono::steady_clock;
    const auto phase_start = Clock::now();
    const WindowShape shape = windows.shape;
    const std::size_t n_windows = windows.index.start_row.size();
    Dataset dataset = allocate_dataset(shape, n_windows);
    // Where each ticker's windows begin: codes ascend through the load order.
    std::vector<std::size_t> ticker_offsets(windows.tickers.size() + 1, n_windows);
    for (std::size_t a = n_windows; a-- > 0;) {
        ticker_offsets[windows.index.ticker[a]] = a;
    }
    for (std::size_t b = windows.tickers.size(); b-- > 0;) {
        ticker_offsets[b] = std::min(ticker_offsets[b], ticker_offsets[b + 1]);
    }
    if (!for_each_chunk(n_windows, shape, thread_count, watch,
                        [&](std::size_t begin, std::size_t end) {
                            for (std::size_t a = begin; a < end; ++a) {
                                dataset.meta[a] = window_meta(shape, windows.tickers,
                                                              windows.index, a);
                            }
                        })) {
        watch.rethrow_watch_error();
        return R::failure(ErrorCode::Interrupted, load_interrupted);
    }
    windows.index = WindowIndex{};
    // The index may sit in the heap below later blocks, where freeing alone keeps its pages;
    // handing them back now keeps them out of the load's peak, which X is about to raise.
    release_free_memory();

    const std::size_t n_features = static_cast<std::size_t>(shape.n_features);
    const std::size_t window_floats = static_cast<std::size_t>(shape.seq_length) * n_features;
    const auto horizon = static_cast<std::size_t>(shape.horizon());
    const auto n_targets = static_cast<std::size_t>(shape.n_targets);
    const std::size_t y_floats = horizon * n_targets;
    float* const x = dataset.X.data.data();
    float* const y = dataset.Y.data.data();
    if (!for_each_chunk(
            n_windows, shape, thread_count, watch, [&](std::size_t begin, std::size_t end) {
                // The ticker holding window `begin`; later windows of the chunk walk forward.
                std::size_t ticker = static_cast<std::size_t>(
                    std::upper_bound(ticker_offsets.begin(), ticker_offsets.end(), begin) -
                    ticker_offsets.begin() - 1);
                for (std::size_t a = begin; a < end; ++a) {
                    while (a >= ticker_offsets[ticker + 1]) {
                        ++ticker;
                    }
                    const WindowMeta& w = dataset.meta[a];
                    copy_window_rows(windows.tickers[ticker], n_features, window_floats, horizon,
                                     n_targets, w.start_row,
                                     w.target_start.value_or(WindowIndex::no_target),
                                     x + a * window_floats,
                                     y_floats != 0 ? y + a * y_floats : nullptr);
                }
            })) {
        watch.rethrow_watch_error();
        return R::failure(ErrorCode::Interrupted, load_interrupted);
    }
    dataset.times.resize(windows.tickers.size());
    dataset.scalers.resize(windows.tickers.size());
    for (std::size_t b = 0; b < windows.tickers.size(); ++b) {
        dataset.times[b].ticker = windows.tickers[b].ticker;
        dataset.scalers[b] = TickerScalers{windows.tickers[b].ticker,
                                           std::move(windows.tickers[b].feature_scalers),
                                           std::move(windows.tickers[b].target_scalers)};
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
