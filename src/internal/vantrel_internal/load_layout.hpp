#pragma once

// What every step of a load agrees on, defined in src/loading/load_session.cpp: the columns of X,
// the extents of the windows, and the parts of a window dataset as a load leaves them.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vantrel/manifest.hpp"
#include "vantrel/window_dataset.hpp"

namespace vantrel::detail {

/// The message of a load or copy that its watcher stopped.
inline constexpr const char* load_interrupted = "Load interrupted";

/// The columns of X, in order: the feature columns, the known columns (each scaled by its own
/// scaler), then two floats (sine and cosine) per calendar feature. The known columns and the
/// calendar values are known ahead: X_future holds them for the target rows.
struct XColumns {
    std::size_t features = 0;
    std::size_t known = 0;
    /// Floats of the calendar values: two per calendar feature.
    std::size_t calendar = 0;

    /// Columns that have a scaler: the features, then the known columns.
    std::size_t scaled() const { return features + known; }
    /// The first known-ahead column: the first known column.
    std::size_t first_known() const { return features; }
    /// Columns known ahead: the known columns and the calendar values.
    std::size_t known_ahead() const { return known + calendar; }
    /// Every column of X.
    std::size_t width() const { return scaled() + calendar; }
};

/// The columns of X of a load of `manifest`.
XColumns x_columns(const ManifestContent& manifest);

/// The columns of X of windows of `shape` whose calendar values take `calendar_floats` floats.
inline XColumns x_columns(const WindowShape& shape, std::size_t calendar_floats) {
    XColumns columns;
    columns.calendar = calendar_floats;
    columns.known = static_cast<std::size_t>(shape.n_known) - calendar_floats;
    columns.features = static_cast<std::size_t>(shape.n_features - shape.n_known);
    return columns;
}

/// The extents of the windows of `manifest`, X's columns as x_columns lays them out.
WindowShape window_shape(const ManifestContent& manifest);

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

} // namespace vantrel::detail
