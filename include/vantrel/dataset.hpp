#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/config.hpp"
#include "vantrel/manifest.hpp"
#include "vantrel/run_control.hpp"
#include "vantrel/scaling.hpp"
#include "vantrel/static_covariates.hpp"
#include "vantrel/static_table.hpp"
#include "vantrel/status.hpp"
#include "vantrel/tensor.hpp"
#include "vantrel/windows.hpp"

namespace vantrel {

/// Where one loaded window comes from: its ticker and its rows in the ticker's CSV file. The
/// same record as a window cut by the build, so the loader hands windows on without copying.
using WindowMeta = WindowRow;

/// The time of every row of one ticker, in the row order its windows count in (time order when
/// the build sorted the file).
struct TickerTimes {
    std::string ticker;
    /// Nanoseconds since the epoch, one per row.
    std::vector<std::int64_t> timestamps;
};

/// The scalers a load applied to one ticker's windows.
struct TickerScalers {
    std::string ticker;
    /// One per feature column, in X's feature order.
    std::vector<PreparedScaler> features;
    /// One per target column, in Y's target order, when Y holds scaled targets; empty when it
    /// holds them in raw units.
    std::vector<PreparedScaler> targets;
};

/// The result of a load: scaled inputs, targets (raw, or scaled when the dataset scales them)
/// and one metadata entry per window.
struct Dataset {
    Tensor3 X;
    Tensor3 Y;
    std::vector<WindowMeta> meta;
    /// The row times of every ticker with windows, in load order.
    std::vector<TickerTimes> times;
    /// The scalers of every ticker with windows, in load order: what inverse_scale undoes.
    std::vector<TickerScalers> scalers;
    /// The known-ahead columns (known columns, then calendar values) of each window's target
    /// rows: (windows, horizon, columns) when the targets lie after the window and the dataset
    /// has any, else empty (0, 0, 0) as Y is without a target.
    Tensor3 X_future;
    /// The static covariates of each window's ticker, one row per window in X order, when the
    /// dataset has them (vantrel/static_covariates.hpp).
    std::optional<StaticCovariates> static_covariates;
    /// The dataset's ticker code table (ticker_code_table of the manifest the load was made
    /// from, before any ticker restriction): a window's ticker code is its name's position here.
    std::vector<std::string> tickers;

    /// Number of windows (X.dim0).
    std::int64_t n_windows() const { return X.dim0; }
    /// Time steps per window (X.dim1).
    std::int64_t seq_length() const { return X.dim1; }
    /// Feature columns per time step (X.dim2).
    std::int64_t n_features() const { return X.dim2; }
    /// Target values per target step (Y.dim2): 1 with a target column, else 0.
    std::int64_t n_target_features() const { return Y.dim2; }
    /// Target steps per window (Y.dim1): future_horizon with a target column, else 0.
    std::int64_t horizon() const { return Y.dim1; }
    /// True when Y has as many windows and time steps as X.
    bool aligned_by_window_and_time() const { return Y.dim0 == X.dim0 && Y.dim1 == X.dim1; }
};

/// A half-open interval of time [start, end) in nanoseconds since the epoch; an absent side is
/// open.
struct TimeRange {
    std::optional<std::int64_t> start;
    std::optional<std::int64_t> end;
};

/// The order of a load's windows. Tickers come in manifest order either way; within a ticker
/// Drawn keeps the order the percentage draw picked the windows in (random), Time sorts them by
/// start row, which is time order. Both keep the same windows.
enum class WindowOrder { Drawn, Time };

/// The window order of the `shuffle` flag that Python, the command line and saved states use:
/// Drawn when true, Time when false.
inline WindowOrder window_order_of_shuffle(bool shuffle) {
    return shuffle ? WindowOrder::Drawn : WindowOrder::Time;
}
/// The `shuffle` flag of a window order: the inverse of window_order_of_shuffle.
inline bool shuffle_of_window_order(WindowOrder order) { return order == WindowOrder::Drawn; }

/// A time column's mark for a row that does not exist (the same bits as NumPy's NaT).
inline constexpr std::int64_t no_time = std::numeric_limits<std::int64_t>::min();

/// Where window_times writes: four arrays of one entry per window.
struct WindowTimeColumns {
    /// The time of the first input row (start_row).
    std::int64_t* start = nullptr;
    /// The time of the last input row (end_row, which is inclusive).
    std::int64_t* end = nullptr;
    /// The time of the first target row (target_start).
    std::int64_t* target_start = nullptr;
    /// The time of the last target row (target_end - 1: target_end is exclusive).
    std::int64_t* target_end = nullptr;
};

/// Writes the row times of every window of `dataset.meta` into `out`, from `dataset.times`
/// (defined in src/loading/dataset.cpp);
/// no_time where the window has no target range, and where a row or its ticker's times are
/// missing (a dataset assembled by hand).
void window_times(const Dataset& dataset, const WindowTimeColumns& out);

/// How a load picks its windows, arranges them and runs. The defaults load every window of every
/// ticker in drawn order.
struct LoadOptions {
    /// The fraction of each ticker's windows kept, in (0, 1]; a ticker with windows keeps at
    /// least one.
    double percentage = 1.0;
    /// Makes the draw of the kept windows and their order reproducible; without one a seed is
    /// drawn from the system's random device.
    std::optional<std::uint64_t> seed;
    /// Only windows whose input and target rows all lie in the range, before the percentage is
    /// drawn.
    std::optional<TimeRange> time_range;
    /// Only the windows of these tickers (normalised names, each in the manifest).
    std::optional<std::vector<std::string>> tickers;
    /// Within a ticker the drawn (random) order, or Time: by start row, which is time order.
    /// The same windows either way.
    WindowOrder order = WindowOrder::Drawn;
    /// Workers of each phase; 0 lets the pool choose.
    unsigned thread_count = 0;
    /// Can watch the tickers being read and stop the load ("Load interrupted").
    RunControl control;
    /// Attributes that replace the recorded static values of the tickers it has a row for,
    /// encoded with the dataset's recorded encoding; must outlive the call.
    const StaticTable* static_table = nullptr;
    /// The ticker code table when the manifest given was restricted to some tickers already (a
    /// dataset opened again from its saved state); null: ticker_code_table of the manifest
    /// before `tickers` restricts it. Must list every ticker loaded; must outlive the call.
    const std::vector<std::string>* ticker_table = nullptr;

    /// InvalidArgument for a percentage outside (0, 1] or not a number (defined in
    /// src/loading/checks.cpp).
    Status Validate() const;
};

/// A random 64-bit seed from the system's random device, for a load or an epoch asked for
/// without one (defined in src/loading/select.cpp).
std::uint64_t draw_seed();

// Defined in src/loading/dataset.cpp.

/// Loads the tensors of a built dataset as `options` say. Fails with the first problem the load
/// meets, in the words verify_dataset reports it in.
Result<Dataset> get_dataset(const ManifestContent& manifest, const LoadOptions& options);

/// Reads manifest.json at `manifest_path` (finishing first a commit that a killed build left
/// behind), then loads its dataset as the overload above does. Relative directories that do not
/// exist from the current directory are found from the manifest: the output directory is the
/// manifest's own, the input directory its recorded absolute path.
Result<Dataset> get_dataset(const std::filesystem::path& manifest_path,
                            const LoadOptions& options);

/// get_dataset with the options one by one: keeps a random `percentage` of each ticker's windows
/// (`seed` makes the selection and its order reproducible), only those inside `time_range`;
/// `control` can stop the load; `order` arranges the kept windows.
Result<Dataset> get_dataset(const ManifestContent& manifest, double percentage,
                            unsigned thread_count,
                            std::optional<std::uint64_t> seed = std::nullopt,
                            std::optional<TimeRange> time_range = std::nullopt,
                            const RunControl& control = {},
                            WindowOrder order = WindowOrder::Drawn);

/// get_dataset of manifest.json at `manifest_path` with the options one by one.
Result<Dataset> get_dataset(const std::filesystem::path& manifest_path, double percentage,
                            unsigned thread_count,
                            std::optional<std::uint64_t> seed = std::nullopt,
                            std::optional<TimeRange> time_range = std::nullopt,
                            const RunControl& control = {},
                            WindowOrder order = WindowOrder::Drawn);

/// The options of the overloads that take them one by one.
LoadOptions load_options(double percentage, unsigned thread_count,
                         std::optional<std::uint64_t> seed, std::optional<TimeRange> time_range,
                         const RunControl& control, WindowOrder order);

/// A dataset's ticker code table: the distinct names of `manifest`'s tickers in byte order. A
/// ticker's code is its position in the table, the same in every load of the dataset (some
/// tickers, a time range, a percentage), so that codes learnt from one load serve another.
std::vector<std::string> ticker_code_table(const ManifestContent& manifest);
/// The ticker code table of `names`: each distinct name once, in byte order.
std::vector<std::string> ticker_code_table(std::vector<std::string> names);
/// Whether `table` lists distinct names in byte order, as a ticker code table does.
bool is_ticker_code_table(const std::vector<std::string>& table);

/// The code of `name` in `table` (a ticker code table), or -1 when the table lacks it.
std::int32_t ticker_code(const std::vector<std::string>& table, std::string_view name);

/// Why `table` cannot be the ticker code table of a load of `manifest` (its names are not
/// distinct and in byte order, or a ticker of the manifest is missing), or "".
std::string ticker_table_problem(const std::vector<std::string>& table,
                                 const ManifestContent& manifest);

/// Writes the code of each window's ticker in dataset.tickers into `codes` (one per window) and
/// returns the table they index; a dataset without a table (one made by hand) is coded by the
/// distinct names of its windows in byte order.
std::vector<std::string> window_ticker_codes(const Dataset& dataset, std::int32_t* codes);

/// Which of a window's values inverse_scale maps back to raw units: X's features or Y's
/// targets.
enum class ScaledValues { Features, Targets };

/// Maps values shaped like some windows' X or Y back to raw units, in place: `n` windows of
/// `steps` x columns doubles each, row-major, columns being the dataset's features or targets.
/// Window k holds values of dataset window `index[k]` (or of window k when `index` is null) and
/// is unscaled by that window's ticker's scalers, each value as PreparedScaler::inverse does;
/// targets that Y holds in raw units stay as they are. Fails, writing nothing, for an index out
/// of range, a dataset without target columns, or a window whose ticker has no scalers (defined
/// in src/loading/inverse.cpp).
Status inverse_scale(const Dataset& dataset, ScaledValues part, const std::int64_t* index,
                     std::size_t n, std::size_t steps, double* values);

/// The static covariates of the windows of `dataset` (one row per window, by the ticker of its
/// metadata), encoded from `manifest` and `replacement` as encode_static_covariates does;
/// absent when the manifest has none (defined in src/loading/dataset.cpp).
Result<std::optional<StaticCovariates>>
dataset_static_covariates(const ManifestContent& manifest, const Dataset& dataset,
                          const StaticTable* replacement);

// Defined in src/loading/scaler_lookup.cpp.

/// The scaler fitted for `feature` of `ticker`, found by exact names in the manifest.
Result<FittedScaler> get_feature_scaler(const ManifestContent& manifest, const std::string& ticker,
                                        const std::string& feature);

/// Reads manifest.json at `manifest_path`, then looks the scaler up as the overload above does.
Result<FittedScaler> get_feature_scaler(const std::filesystem::path& manifest_path,
                                        const std::string& ticker, const std::string& feature);

} // namespace vantrel
