#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vantrel/calendar.hpp"
#include "vantrel/dataset.hpp"
#include "vantrel/manifest.hpp"
#include "vantrel/run_control.hpp"
#include "vantrel/scaling.hpp"
#include "vantrel/status.hpp"
#include "vantrel/tensor.hpp"

namespace vantrel {

/// A ticker's rows as its mapped row store holds them (a private record of the load).
struct StoredRows;

/// The extents every window of a window dataset shares.
struct WindowShape {
    std::int64_t seq_length = 0;
    std::int64_t n_features = 0;
    /// The manifest's future_horizon: the length of every window's target range.
    std::int64_t future_horizon = 0;
    /// The target columns whose values each window's Y holds, per target step; 0 without one.
    std::int64_t n_targets = 0;

    /// The last n_known of X's n_features columns are known ahead: the known columns, then two
    /// per calendar feature.
    std::int64_t n_known = 0;
    /// Columns of X_future, the known-ahead values of each window's target rows: n_known when
    /// the targets lie after the window, else 0 (the window's own rows already hold them).
    std::int64_t n_future = 0;

    /// Target steps per window in Y: future_horizon with a target column, else 0.
    std::int64_t horizon() const { return n_targets != 0 ? future_horizon : 0; }
    /// Floats of Y per window: horizon() x n_targets, step-major.
    std::int64_t target_floats() const { return horizon() * n_targets; }
    /// Target steps per window in X_future: horizon() when it has columns, else 0.
    std::int64_t future_steps() const { return n_future != 0 ? horizon() : 0; }
    /// Floats of X_future per window: future_steps() x n_future, step-major.
    std::int64_t future_floats() const { return future_steps() * n_future; }
};

/// The rows of one distinct ticker: every window of the ticker is a contiguous block of them.
struct TickerRows {
    std::string ticker;
    /// The rows as X holds them, row-major: rows x n_features, the scaled features and known
    /// columns then the calendar values (empty when `stored` holds the rows).
    TensorData scaled;
    /// The target columns as floats, rows x targets row-major, raw or scaled as the dataset
    /// says; empty without a target column (or with `stored`).
    TensorData targets;
    /// The scaler of each feature column, and of each target column when the targets are
    /// scaled (else empty): what inverse_scale undoes.
    std::vector<PreparedScaler> feature_scalers;
    std::vector<PreparedScaler> target_scalers;
    /// The time of each row in nanoseconds since the epoch; may be empty (no times known, or
    /// the times are in `stored`).
    std::vector<std::int64_t> timestamps;
    /// With a row store: the mapped rows every window is cut and scaled from.
    std::shared_ptr<const StoredRows> stored;

    /// The time of each row, from `stored` or `timestamps`.
    std::span<const std::int64_t> times() const;
};

/// The windows of a load as columns, one entry per window in load order.
struct WindowIndex {
    /// Marks a window without a target range in `target_start`.
    static constexpr std::int64_t no_target = std::numeric_limits<std::int64_t>::min();

    /// Position of the window's ticker in WindowDataset::tickers() (not its ticker code: see
    /// WindowDataset::ticker_code).
    std::vector<std::uint32_t> ticker;
    /// First input row; the window's rows are start_row .. start_row + seq_length - 1.
    std::vector<std::int64_t> start_row;
    /// First target row, or no_target; the targets are future_horizon rows from there.
    std::vector<std::int64_t> target_start;
};

/// Where window `a` of `index` comes from, as get_dataset's metadata says, without its ticker's
/// name: input rows start_row .. end_row (inclusive, seq_length of them) and, when it has one,
/// the target range [target_start, target_end) of future_horizon rows.
inline WindowMeta window_rows(const WindowShape& shape, const WindowIndex& index, std::size_t a) {
    WindowMeta w;
    w.start_row = index.start_row[a];
    w.end_row = w.start_row + shape.seq_length - 1;
    if (index.target_start[a] != WindowIndex::no_target) {
        w.target_start = index.target_start[a];
        w.target_end = *w.target_start + shape.future_horizon;
    }
    return w;
}

/// How a window dataset was opened, enough to open the same windows again.
struct WindowSource {
    ManifestContent manifest;
    double percentage = 1.0;
    /// The seed the windows were drawn with (drawn from the system when none was given).
    std::uint64_t seed = 0;
    std::optional<TimeRange> time_range;
    unsigned thread_count = 0;
    WindowOrder order = WindowOrder::Drawn;
    /// True when the load drew `seed` itself because none was given.
    bool seed_drawn = false;
};

/// The windows of a built dataset without materialising them: each ticker's scaled rows and raw
/// targets once, and the window index. A window is cut from its ticker's rows on demand, with
/// the same values get_dataset writes into X and Y. Immutable once made: any number of threads
/// may gather at once.
class WindowDataset {
public:
    /// An empty dataset (no windows, no tickers).
    WindowDataset() = default;
    /// Takes the parts of a loaded dataset as they are. Nothing is checked here: the load that
    /// made them has checked every window against its ticker's rows and targets (the load's own
    /// window checks), and the parts must fit together as make() checks (a caller that built
    /// them by other means calls make()).
    WindowDataset(WindowShape shape, std::vector<TickerRows> tickers, WindowIndex index,
                  WindowSource source = {});
    /// Marks parts whose every window the load that made them has already checked.
    struct LoadChecked {
        explicit LoadChecked() = default;
    };
    /// The constructor above, for callers that say their parts come from a load.
    WindowDataset(LoadChecked, WindowShape shape, std::vector<TickerRows> tickers,
                  WindowIndex index, WindowSource source);
    /// A dataset of the parts, or InvalidArgument when they do not fit together: an extent below
    /// 0 or too large, index columns of different lengths, a window naming no ticker. Whether each
    /// window lies inside its ticker's rows is the load's check, not repeated here.
    static Result<WindowDataset> make(WindowShape shape, std::vector<TickerRows> tickers,
                                      WindowIndex index, WindowSource source = {});

    /// Number of windows.
    std::int64_t size() const { return static_cast<std::int64_t>(index_.start_row.size()); }
    /// Dataset's questions about its tensors, answered for the Dataset that to_dataset() makes:
    /// windows, time steps and features per window, target values per target step, target
    /// steps per window, and whether Y has as many windows and time steps as X.
    std::int64_t n_windows() const { return size(); }
    std::int64_t seq_length() const { return shape_.seq_length; }
    std::int64_t n_features() const { return shape_.n_features; }
    std::int64_t n_target_features() const { return shape_.n_targets; }
    std::int64_t horizon() const { return shape_.horizon(); }
    bool aligned_by_window_and_time() const {
        // Y is (windows, horizon, targets) with a target column and (0, 0, 0) without one.
        return (shape_.n_targets != 0 ? size() : 0) == size() && horizon() == seq_length();
    }
    /// Extents shared by every window.
    const WindowShape& shape() const { return shape_; }
    /// The distinct tickers loaded, in the order their positions in the index count.
    const std::vector<TickerRows>& tickers() const { return tickers_; }
    /// The ticker code table (vantrel::ticker_code_table): by default the loaded tickers' names
    /// in byte order; a load sets that of the whole dataset it was restricted from.
    const std::vector<std::string>& ticker_table() const { return ticker_table_; }
    /// The ticker code of window `a` (in range): its ticker's position in ticker_table().
    std::int32_t ticker_code(std::size_t a) const { return ticker_codes_[index_.ticker[a]]; }
    /// Makes `table` the ticker code table; fails InvalidArgument, changing nothing, when its
    /// names are not distinct and in byte order or a loaded ticker is missing. Not for a dataset
    /// other threads already read.
    Status set_ticker_table(std::vector<std::string> table);
    /// The window index.
    const WindowIndex& index() const { return index_; }
    /// How the dataset was opened.
    const WindowSource& source() const { return source_; }
    /// Floats of X per window (seq_length x n_features).
    std::size_t window_floats() const { return window_floats_; }
    /// Where window `i` comes from, as get_dataset's metadata says; `i` must be in range.
    WindowMeta meta(std::int64_t i) const;
    /// Bytes held by the rows, their times and the index.
    std::size_t memory_bytes() const;
    /// dataset_fingerprint(*this), worked out on first use and kept: the dataset never changes,
    /// and the fingerprint serialises its whole manifest.
    std::string fingerprint() const;
    /// data_fingerprint of the dataset's manifest, worked out and kept with fingerprint().
    std::string data_fingerprint() const;
    /// Writes the row times of every window into `out`, as vantrel::window_times does for a
    /// Dataset; fails InconsistentDataset when a mapped times file changed since the build.
    Status window_times(const WindowTimeColumns& out) const;

    /// Copies the windows `idx[0..n)` into `x_out` (n x seq_length x n_features floats) and, with
    /// a target column, `y_out` (n x horizon x n_targets floats; a window without a target range
    /// gets zeros), and with known-ahead columns of the target rows `xf_out` (n x
    /// future_steps x n_future floats; zeros without a target range). Fails before writing
    /// anything when an index is outside [0, size()), and InconsistentDataset, naming the file,
    /// when a window's mapped rows changed since the build (each block of a row store is
    /// checked against its checksum the first time a window touches it). Large requests are
    /// split over up to `threads` threads (0: one per hardware thread).
    Status gather(const std::int64_t* idx, std::size_t n, float* x_out, float* y_out,
                  unsigned threads = 1, float* xf_out = nullptr) const;
    /// Copies the windows `first .. first + n - 1` on the calling thread; the range must be
    /// inside [0, size()). Fails as gather does when mapped rows changed.
    Status copy_range(std::size_t first, std::size_t n, float* x_out, float* y_out,
                      float* xf_out = nullptr) const;

    /// vantrel::inverse_scale for windows of this dataset: `values` holds `n` windows of
    /// `steps` x columns doubles, window k those of window `index[k]` (of window k when `index`
    /// is null), unscaled in place by its ticker's scalers.
    Status inverse_scale(ScaledValues part, const std::int64_t* index, std::size_t n,
                         std::size_t steps, double* values) const;

    /// Every window materialised: the Dataset get_dataset returns for the same arguments.
    /// `control` can watch the copy and stop it ("Load interrupted").
    Result<Dataset> to_dataset(unsigned thread_count, const RunControl& control = {}) const;

    /// The static covariates of the tickers, one row per entry of tickers() in order, when the
    /// dataset has them.
    const std::optional<StaticCovariates>& static_covariates() const { return static_covariates_; }
    /// Sets them (open_dataset, and a dataset restored from its state); `table` must have one
    /// row per ticker. Not for a dataset other threads already read.
    void set_static_covariates(std::optional<StaticCovariates> table) {
        static_covariates_ = std::move(table);
    }

private:
    Status copy_window(std::size_t window, float* x_out, float* y_out, float* xf_out) const;
    // Sets window_floats_ and the tickers' own code table.
    void prepare();

    WindowShape shape_;
    std::vector<TickerRows> tickers_;
    WindowIndex index_;
    WindowSource source_;
    std::vector<std::string> ticker_table_;
    // The code of each entry of tickers_ in ticker_table_.
    std::vector<std::int32_t> ticker_codes_;
    std::size_t window_floats_ = 0;
    std::optional<StaticCovariates> static_covariates_;
    struct FingerprintCache {
        std::once_flag once;
        std::string value;
        std::string data;
    };
    // Fills the cache's two fingerprints (once).
    const FingerprintCache& fingerprints() const;
    // Shared by copies, which hold the same dataset.
    std::shared_ptr<FingerprintCache> fingerprint_ = std::make_shared<FingerprintCache>();
};

/// Runs the checks and the window selection of get_dataset (the same messages, the same windows
/// in the same order for the same options), reads each CSV file once and scales each ticker's
/// feature columns once, and keeps the rows instead of materialising every window. Without a
/// seed one is drawn from the system's random device and recorded in source().seed.
Result<WindowDataset> open_dataset(const ManifestContent& manifest, const LoadOptions& options);

/// Reads manifest.json at `manifest_path`, then opens its dataset as the overload above does,
/// as get_dataset reads it.
Result<WindowDataset> open_dataset(const std::filesystem::path& manifest_path,
                                   const LoadOptions& options);

/// open_dataset with the options one by one, as get_dataset takes them.
Result<WindowDataset> open_dataset(const ManifestContent& manifest, double percentage,
                                   unsigned thread_count,
                                   std::optional<std::uint64_t> seed = std::nullopt,
                                   std::optional<TimeRange> time_range = std::nullopt,
                                   const RunControl& control = {},
                                   WindowOrder order = WindowOrder::Drawn);

/// open_dataset of manifest.json at `manifest_path` with the options one by one.
Result<WindowDataset> open_dataset(const std::filesystem::path& manifest_path, double percentage,
                                   unsigned thread_count,
                                   std::optional<std::uint64_t> seed = std::nullopt,
                                   std::optional<TimeRange> time_range = std::nullopt,
                                   const RunControl& control = {},
                                   WindowOrder order = WindowOrder::Drawn);

/// A hash of a manifest's text without its directories: the same for a dataset moved or copied
/// elsewhere, different for other data or another build; 16 hex digits.
std::string data_fingerprint(const ManifestContent& manifest);

/// A hash of what decides a window dataset's windows: data_fingerprint of its manifest, the
/// percentage, the seed, the time range and the window order of its load, and its window count;
/// 16 hex digits. Where the dataset lies does not enter it.
std::string dataset_fingerprint(const WindowDataset& dataset);

namespace detail {
/// dataset_fingerprint of a dataset whose manifest's data_fingerprint is `data`.
std::string dataset_fingerprint(const std::string& data, const WindowSource& source,
                                std::int64_t n_windows);
} // namespace detail

} // namespace vantrel
