#pragma once

// The last step of a load, defined in src/loading/fill.cpp: windows copied out of their tickers'
// scaled rows into X and Y, in chunks on a pool.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <vector>

#include "vantrel/dataset.hpp"
#include "vantrel/run_control.hpp"
#include "vantrel/thread_pool.hpp"
#include "vantrel/window_dataset.hpp"
#include "vantrel_internal/load_layout.hpp"
#include "vantrel_internal/load_profile.hpp"
#include "vantrel_internal/stored_rows.hpp"

namespace vantrel::detail {

/// a * b, or std::bad_array_new_length when the product does not fit.
std::size_t checked_product(std::size_t a, std::size_t b);

/// Where window `a` comes from, as get_dataset's metadata says, with its ticker's name.
WindowMeta window_meta(const WindowShape& shape, const std::vector<TickerRows>& tickers,
                       const WindowIndex& index, std::size_t a);

/// The time of row `row` in `timestamps`, or no_time outside them.
inline std::int64_t row_time(std::span<const std::int64_t> timestamps, std::int64_t row) {
    return row >= 0 && static_cast<std::uint64_t>(row) < timestamps.size()
               ? timestamps[static_cast<std::size_t>(row)]
               : no_time;
}

/// Writes entry `a` of `out`: the times of the first and last input rows of `w` and of its first
/// and last target rows (no_time without a target range), from its ticker's `timestamps`.
inline void write_window_times(std::span<const std::int64_t> timestamps, const WindowMeta& w,
                               const WindowTimeColumns& out, std::size_t a) {
    out.start[a] = row_time(timestamps, w.start_row);
    out.end[a] = row_time(timestamps, w.end_row);
    const bool targets = w.target_start && w.target_end && *w.target_end > *w.target_start;
    out.target_start[a] = targets ? row_time(timestamps, *w.target_start) : no_time;
    out.target_end[a] = targets ? row_time(timestamps, *w.target_end - 1) : no_time;
}

/// copy_window_rows from a ticker's mapped row store: each scaled value scaled in double and
/// then converted to float, each target converted to float (scaled first when the targets are),
/// the calendar values computed from the rows' times, as prepare_ticker_buffers does once.
inline void copy_stored_window(const StoredRows& rows, const WindowShape& shape,
                               std::size_t window_floats, std::int64_t start_row,
                               std::int64_t target_start, float* x_out, float* y_out,
                               float* xf_out) {
    const std::size_t columns = rows.columns;
    const auto n_features = static_cast<std::size_t>(shape.n_features);
    if (window_floats != 0) {
        scale_stored_rows(rows, static_cast<std::size_t>(start_row), window_floats / n_features,
                          x_out);
    }
    const auto horizon = static_cast<std::size_t>(shape.horizon());
    if (horizon == 0) {
        return;
    }
    const auto n_targets = static_cast<std::size_t>(shape.n_targets);
    const auto future_floats = static_cast<std::size_t>(shape.future_floats());
    if (target_start == WindowIndex::no_target) {
        std::fill(y_out, y_out + horizon * n_targets, 0.0f);
        if (future_floats != 0) {
            std::fill(xf_out, xf_out + future_floats, 0.0f);
        }
        return;
    }
    const double* source = rows.values + static_cast<std::size_t>(target_start) * columns;
    for (std::size_t t = 0; t < n_targets; ++t) {
        const double* column = source + rows.target_positions[t];
        float* to = y_out + t;
        if (rows.target_scalers.empty()) {
            for (std::size_t k = 0; k < horizon; ++k) {
                to[k * n_targets] = static_cast<float>(column[k * columns]);
            }
        } else {
            const PreparedScaler& scaler = rows.target_scalers[t];
            for (std::size_t k = 0; k < horizon; ++k) {
                to[k * n_targets] = static_cast<float>(scaler.apply(column[k * columns]));
            }
        }
    }
    if (future_floats != 0) {
        // The known-ahead columns of X: the known columns, then the calendar values.
        scale_stored_columns(rows, static_cast<std::size_t>(target_start), horizon,
                             x_columns(shape, rows.calendar.width()).first_known(), xf_out,
                             static_cast<std::size_t>(shape.n_future));
    }
}

/// Copies one window: seq_length rows of `rows.scaled` from `start_row` into `x_out`, and with
/// targets `horizon` rows of the `n_targets` target values of `rows.targets` from row
/// `target_start` into `y_out` (zeros for WindowIndex::no_target), and with known-ahead target
/// rows the last n_future columns of those rows into `xf_out`. Rows held in a row store are
/// scaled as they are copied.
inline void copy_window_rows(const TickerRows& rows, const WindowShape& shape,
                             std::size_t window_floats, std::int64_t start_row,
                             std::int64_t target_start, float* x_out, float* y_out,
                             float* xf_out) {
    if (rows.stored) {
        copy_stored_window(*rows.stored, shape, window_floats, start_row, target_start, x_out,
                           y_out, xf_out);
        return;
    }
    const auto n_features = static_cast<std::size_t>(shape.n_features);
    if (window_floats != 0) {
        std::memcpy(x_out, rows.scaled.data() + static_cast<std::size_t>(start_row) * n_features,
                    window_floats * sizeof(float));
    }
    const auto horizon = static_cast<std::size_t>(shape.horizon());
    if (horizon == 0) {
        return;
    }
    const auto n_targets = static_cast<std::size_t>(shape.n_targets);
    const std::size_t y_floats = horizon * n_targets;
    const auto n_future = static_cast<std::size_t>(shape.n_future);
    if (target_start == WindowIndex::no_target) {
        std::fill(y_out, y_out + y_floats, 0.0f);
        if (n_future != 0) {
            std::fill(xf_out, xf_out + horizon * n_future, 0.0f);
        }
        return;
    }
    // The targets are row-major, so a window's are y_floats consecutive floats.
    std::memcpy(y_out, rows.targets.data() + static_cast<std::size_t>(target_start) * n_targets,
                y_floats * sizeof(float));
    if (n_future != 0) {
        // The known-ahead values are the last n_future columns of each target row.
        const float* source = rows.scaled.data() +
                              static_cast<std::size_t>(target_start) * n_features + n_features -
                              n_future;
        for (std::size_t k = 0; k < horizon; ++k) {
            std::memcpy(xf_out + k * n_future, source + k * n_features, n_future * sizeof(float));
        }
    }
}

/// Asks the memory system for the rows a window will be copied from (its input rows and its
/// target values) without waiting for them. A gather of windows in random order touches a new,
/// uncached block per window; asking a few windows ahead overlaps those misses instead of
/// taking them one after another.
inline void prefetch_window_rows(const TickerRows& rows, const WindowShape& shape,
                                 std::size_t window_floats, std::int64_t start_row,
                                 std::int64_t target_start) {
    constexpr std::size_t line = 64;
    const auto ask = [](const void* from, std::size_t bytes) {
        const char* p = static_cast<const char*>(from);
        for (std::size_t b = 0; b < bytes; b += line) {
            __builtin_prefetch(p + b);
        }
    };
    const auto first = static_cast<std::size_t>(start_row);
    if (rows.stored) {
        const StoredRows& stored = *rows.stored;
        const std::size_t n_rows = window_floats / static_cast<std::size_t>(shape.n_features);
        ask(stored.values + first * stored.columns, n_rows * stored.columns * sizeof(double));
        if (!stored.calendar.features.empty()) {
            ask(stored.times + first, n_rows * sizeof(std::int64_t));
        }
        return;
    }
    ask(rows.scaled.data() + first * static_cast<std::size_t>(shape.n_features),
        window_floats * sizeof(float));
    if (target_start != WindowIndex::no_target && !rows.targets.empty()) {
        __builtin_prefetch(rows.targets.data() +
                           static_cast<std::size_t>(target_start) *
                               static_cast<std::size_t>(shape.n_targets));
    }
}

/// A Dataset with its tensors allocated unzeroed (the copy writes every element once) and
/// `n_windows` default metadata entries.
Dataset allocate_dataset(const WindowShape& shape, std::size_t n_windows);

/// Bytes of X and Y written by one copy task: coarse enough that task overhead vanishes, fine
/// enough that the pool's workers stay balanced.
inline constexpr std::size_t fill_chunk_bytes = std::size_t{4} << 20;

/// Runs `body(begin, end)` over [0, n) in chunks of about fill_chunk_bytes of X and Y on a pool,
/// the calling thread polling `watch`; false when the watcher stopped it.
template <class Body>
bool for_each_chunk(std::size_t n, const WindowShape& shape, unsigned thread_count,
                    RunWatch& watch, Body&& body) {
    const std::size_t window_bytes = std::max<std::size_t>(
        1, (static_cast<std::size_t>(shape.seq_length) * static_cast<std::size_t>(shape.n_features) +
            static_cast<std::size_t>(shape.target_floats() + shape.future_floats())) *
               sizeof(float));
    const std::size_t chunk = std::max<std::size_t>(1, fill_chunk_bytes / window_bytes);
    const std::size_t chunk_count = (n + chunk - 1) / chunk;
    {
        ThreadPool pool(thread_count);
        pool.parallel_for(
            chunk_count,
            [&](std::uint64_t c) {
                if (watch.stop_requested()) {
                    return;
                }
                const std::size_t begin = static_cast<std::size_t>(c) * chunk;
                body(begin, std::min(n, begin + chunk));
            },
            [&watch] { watch.poll(); }, watch.interval());
    }
    return !watch.stop_requested();
}

/// get_dataset's copy of every window: one pass over the index writes each window's metadata
/// and its X and Y, then the index is released; the load's peak is X, Y, the metadata, the
/// index (20 bytes a window) and the rows. In chunks on a pool of `thread_count` workers that
/// stop when `watch` asks ("Load interrupted").
Result<Dataset> fill_dataset(LoadedWindows&& windows, unsigned thread_count, RunWatch& watch,
                             LoadProfile* profile);

} // namespace vantrel::detail
