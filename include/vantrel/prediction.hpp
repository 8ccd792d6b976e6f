#pragma once

// The prediction set of a built dataset: for every ticker the newest window of input rows, scaled
// as a load scales them, to forecast from. The training windows of a ticker end future_horizon
// rows before its data does (their targets must exist); a prediction window needs no target, so
// it may end on the ticker's last row, or on the last row at or before a given time.
//
// A prediction window is simply the seq_length rows that end on that row: the manifest's
// max_gap, window_stride and target settings play no part, and no window file is read. Its
// values are those get_dataset writes into X for a window of the same rows, bit for bit: each
// value scaled in double by its ticker's fitted scaler, then converted to float.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/manifest.hpp"
#include "vantrel/run_control.hpp"
#include "vantrel/static_covariates.hpp"
#include "vantrel/static_table.hpp"
#include "vantrel/status.hpp"
#include "vantrel/tensor.hpp"

namespace vantrel {

/// A ticker without a prediction window: fewer than seq_length rows at or before the time asked
/// for.
struct ShortTicker {
    std::string ticker;
    /// Its rows at or before that time.
    std::int64_t rows = 0;
};

/// The newest window of every ticker that has one, in manifest order.
struct PredictionWindows {
    /// Scaled inputs: (windows, seq_length, n_features).
    Tensor3 X;
    /// The ticker of each window, in X order.
    std::vector<std::string> tickers;
    /// The dataset's ticker code table (vantrel::ticker_code_table of the manifest before any
    /// ticker restriction), and the code of each window's ticker in it, in X order.
    std::vector<std::string> ticker_table;
    std::vector<std::int32_t> ticker_codes;
    /// The time of each window's last input row (nanoseconds since the epoch, as the ticker's
    /// row times hold them).
    std::vector<std::int64_t> last_time;
    /// Each window's last input row (inclusive; the window is rows end_row - seq_length + 1 ..
    /// end_row), counted in the order the ticker's windows count in.
    std::vector<std::int64_t> end_row;
    /// The tickers left without a window, in manifest order, with the rows they have.
    std::vector<ShortTicker> short_tickers;
    /// With known-ahead columns and targets after the window: their values in the
    /// future_horizon rows after each window's last row, (windows, future_horizon, columns),
    /// scaled as X_future is; NaN for rows the ticker's data does not have yet. Else empty.
    Tensor3 X_future;
    /// The static covariates of each window's ticker, in X order, when the dataset has them.
    std::optional<StaticCovariates> static_covariates;

    /// Number of windows (X.dim0).
    std::int64_t n_windows() const { return X.dim0; }
};

/// What get_prediction_windows covers and how it runs.
struct PredictionOptions {
    /// Each window ends on its ticker's last row at or before this time (nanoseconds since the
    /// epoch); absent, on the ticker's last row.
    std::optional<std::int64_t> as_of;
    /// Only these tickers (normalised names, each in the manifest).
    std::optional<std::vector<std::string>> tickers;
    /// Workers; 0 lets the pool choose.
    unsigned thread_count = 0;
    /// Can watch the tickers being read and stop the call ("Load interrupted").
    RunControl control;
    /// Attributes that replace the recorded static values of the tickers it has a row for (see
    /// LoadOptions::static_table); must outlive the call.
    const StaticTable* static_table = nullptr;
    /// The ticker code table when the manifest given was restricted to some tickers already (a
    /// window dataset's own manifest); null: ticker_code_table of the manifest before `tickers`
    /// restricts it. Must list every ticker of the manifest; must outlive the call.
    const std::vector<std::string>* ticker_table = nullptr;
};

// Defined in src/loading/prediction.cpp.

/// The prediction set of `manifest`'s dataset. Each ticker's rows come from its CSV file, or
/// from its row store when the dataset has one, with the checks a load applies to them (a file
/// missing or changed since the build, a scaler or column missing): a failure is the one
/// get_dataset reports. No ticker with enough rows is no failure: X is then (0, seq_length,
/// n_features) and every ticker is in short_tickers.
Result<PredictionWindows> get_prediction_windows(const ManifestContent& manifest,
                                                 const PredictionOptions& options);

/// Reads manifest.json at `manifest_path` as get_dataset does (finishing a commit a killed build
/// left behind, finding moved directories), then the prediction set as above.
Result<PredictionWindows> get_prediction_windows(const std::filesystem::path& manifest_path,
                                                 const PredictionOptions& options);

/// get_prediction_windows with the options one by one.
Result<PredictionWindows> get_prediction_windows(const ManifestContent& manifest,
                                                 std::optional<std::int64_t> as_of = std::nullopt,
                                                 unsigned thread_count = 0);
Result<PredictionWindows> get_prediction_windows(const std::filesystem::path& manifest_path,
                                                 std::optional<std::int64_t> as_of = std::nullopt,
                                                 unsigned thread_count = 0);

} // namespace vantrel
