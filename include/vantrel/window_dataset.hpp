#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "vantrel/calendar.hpp"
#include "vantrel/dataset.hpp"
#include "vantrel/manifest.hpp"
#include "vantrel/row_store.hpp"
#include "vantrel/run_control.hpp"
#include "vantrel/scaling.hpp"
#include "vantrel/status.hpp"
#include "vantrel/tensor.hpp"

namespace vantrel {

class ThreadPool;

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

/// One ticker's rows as its mapped row store holds them: raw values, scaled on the fly as each
/// window is copied, with the same formulas and the same float conversion as scaling them once.
struct StoredRows {
    MappedFile rows_file;
    MappedFile times_file;
    /// The ticker and the paths of its two files, for messages.
    std::string ticker;
    std::filesystem::path rows_path;
    std::filesystem::path times_path;
    /// The block checksums the manifest recorded for each file, checked as reads touch the
    /// blocks (none recorded: the files were checked by size and time alone).
    BlockChecks rows_blocks;
    BlockChecks times_blocks;
    /// The rows inside rows_file: row_count x columns doubles, row-major.
    const double* values = nullptr;
    /// The row times inside times_file: row_count nanoseconds since the epoch.
    const std::int64_t* times = nullptr;
    std::size_t row_count = 0;
    std::size_t columns = 0;
    /// Per scaled column of X (the features, then the known columns): its column in the rows
    /// and its scaler.
    std::vector<std::size_t> feature_positions;
    std::vector<PreparedScaler> scalers;
    /// The calendar features that follow them on X's last axis, computed from `times`.
    CalendarSettings calendar;
    /// Per target column: its column in the rows; and its scaler when the targets are scaled
    /// (empty when they are not).
    std::vector<std::size_t> target_positions;
    std::vector<PreparedScaler> target_scalers;
};

/// Writes rows `first` .. `first` + `count` - 1 of `rows` into `out`, one row every `stride`
/// floats: the scaled columns from `first_column` on (each value scaled in double by its
/// column's scaler, then converted to float, as a ticker's rows are scaled once when they come
/// from its CSV file), then the calendar values of the row's time.
inline void scale_stored_columns(const StoredRows& rows, std::size_t first, std::size_t count,
                                 std::size_t first_column, float* out, std::size_t stride) {
    const std::size_t scaled = rows.scalers.size() - first_column;
    const std::size_t columns = rows.columns;
    const std::size_t* positions = rows.feature_positions.data() + first_column;
    const PreparedScaler* scalers = rows.scalers.data() + first_column;
    const double* source = rows.values + first * columns;
    bool uniform = true;
    for (std::size_t j = 1; j < scaled; ++j) {
        uniform = uniform && scalers[j].kind == scalers[0].kind;
    }
    const auto scale_all = [&](auto scale) {
        for (std::size_t r = 0; r < count; ++r) {
            const double* row = source + r * columns;
            float* to = out + r * stride;
            for (std::size_t j = 0; j < scaled; ++j) {
                to[j] = static_cast<float>(scale(scalers[j], row[positions[j]]));
            }
        }
    };
    // The kind once per call rather than once per value, when the columns share it.
    const bool dispatched =
        scaled != 0 && uniform &&
        visit_scaler_kind(scalers[0].kind, false, [&](auto k) {
            scale_all([](const PreparedScaler& s, double v) {
                return s.apply_as<decltype(k)::value>(v);
            });
            return true;
        });
    if (!dispatched) {
        scale_all([](const PreparedScaler& s, double v) { return s.apply(v); });
    }
    if (!rows.calendar.features.empty()) {
        write_calendar_values(rows.calendar, std::span<const std::int64_t>(rows.times + first, count),
                              out + scaled, stride);
    }
}

/// Writes rows `first` .. `first` + `count` - 1 of `rows` as X holds them into `out` (count x
/// X's columns floats, row-major): scale_stored_columns of every column.
inline void scale_stored_rows(const StoredRows& rows, std::size_t first, std::size_t count,
                              float* out) {
    scale_stored_columns(rows, first, count, 0, out,
                         rows.scalers.size() + rows.calendar.width());
}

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
    std::span<const std::int64_t> times() const {
        return stored ? std::span<const std::int64_t>(stored->times, stored->row_count)
                      : std::span<const std::int64_t>(timestamps);
    }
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

// The window dataset and open_dataset, defined in src/loading/window_dataset.cpp.

/// The windows of a built dataset without materialising them: each ticker's scaled rows and raw
/// targets once, and the window index. A window is cut from its ticker's rows on demand, with
/// the same values get_dataset writes into X and Y. Immutable once made: any number of threads
/// may gather at once.
class WindowDataset {
public:
    /// An empty dataset (no windows, no tickers).
    WindowDataset() = default;
    /// Takes the parts of a loaded dataset after checking that every window lies inside its
    /// ticker's rows; throws std::invalid_argument when one does not.
    WindowDataset(WindowShape shape, std::vector<TickerRows> tickers, WindowIndex index,
                  WindowSource source = {});
    /// Marks parts whose every window the load that made them has already checked against its
    /// ticker's rows and targets (the load's own window checks).
    struct LoadChecked {
        explicit LoadChecked() = default;
    };
    /// Takes such parts as they are: a second pass over the index would check nothing new.
    WindowDataset(LoadChecked, WindowShape shape, std::vector<TickerRows> tickers,
                  WindowIndex index, WindowSource source);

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
    // Checks the extents and that the index columns agree in length; sets window_floats_.
    void check_extents();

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

// The epochs of a window dataset, defined in src/loading/batch_stream.cpp.

/// The generator of an epoch's order: std::mt19937_64 seeded with
/// splitmix64(splitmix64(seed) ^ epoch), where splitmix64 is the finaliser of Steele, Lea and
/// Flood's SplitMix64 applied to x + 0x9E3779B97F4A7C15.
std::mt19937_64 epoch_generator(std::uint64_t seed, std::uint64_t epoch);

/// A number drawn uniformly from [0, bound) (bound >= 1): Lemire's multiply-and-reject method on
/// 64-bit outputs of `generator`, identical on every platform and standard library.
std::uint64_t bounded_draw(std::mt19937_64& generator, std::uint64_t bound);

/// How a shuffled epoch's order is drawn.
enum class Permutation {
    /// The forward Fisher-Yates shuffle EpochOrder describes: resuming an epoch at position p
    /// settles its first p positions again (O(p), no windows gathered), and the order is held
    /// as an array of n positions. Kept for states saved with it.
    FisherYates,
    /// The default. A keyed bijection of [0, n): a four-round Feistel network over the smallest even number
    /// of bits 2h with 2^(2h) >= n (h >= 1), whose round r maps (L, R) to
    /// (R, L ^ (splitmix64(R ^ key_r) & (2^h - 1))), applied again while the value is n or more
    /// (cycle walking). key_r is splitmix64(base + r) with base = splitmix64(splitmix64(seed) ^
    /// epoch). Every position is found on its own in O(1) expected time, so an epoch resumes
    /// anywhere at once, and no order array is held.
    Keyed,
};

/// The order in which one epoch visits n windows: 0, 1, ..., n - 1, or with shuffling a
/// permutation. The default permutation, Permutation::Keyed, computes each position on its own.
/// Permutation::FisherYates is made by the forward Fisher-Yates shuffle (for i = 0 .. n - 2: swap
/// positions i and i + bounded_draw(generator, n - i)) with epoch_generator(seed, epoch); its
/// positions are settled from the front only as far as they are asked for, so the first batch
/// does not wait for the whole shuffle, and the result is the same as shuffling everything at
/// once.
class EpochOrder {
public:
    EpochOrder(std::int64_t n, bool shuffle, std::uint64_t seed, std::uint64_t epoch,
               Permutation permutation = Permutation::Keyed);

    /// Number of positions.
    std::int64_t size() const { return size_; }
    /// Settles positions [0, end) (end at most size()) and returns the order; positions at end
    /// and beyond may still move. Not for a keyed permutation (it holds no order array).
    const std::int64_t* settle(std::int64_t end);
    /// The window at `position` (in [0, size())), settling the positions before it first when
    /// the order is a Fisher-Yates shuffle.
    std::int64_t at(std::int64_t position);

private:
    // The next draw of the shuffle, for step settled_ + pending_.size() (the draws do not depend
    // on the order, so they are made ahead and the positions they swap fetched from memory
    // early).
    std::size_t draw_ahead();

    std::int64_t size_ = 0;
    std::vector<std::int64_t> order_;
    std::mt19937_64 generator_;
    bool shuffle_ = false;
    Permutation permutation_ = Permutation::Keyed;
    std::size_t settled_ = 0;
    // Draws made ahead of the settled positions, oldest first, as a ring.
    std::vector<std::size_t> pending_;
    std::size_t pending_head_ = 0;
    std::size_t pending_count_ = 0;
    // The keyed permutation: half the bits of its domain and the round keys.
    unsigned half_bits_ = 1;
    std::uint64_t round_keys_[4] = {};
};

/// The whole order of an epoch at once (EpochOrder settled to the end).
std::vector<std::int64_t> epoch_order(std::int64_t n, bool shuffle, std::uint64_t seed,
                                      std::uint64_t epoch,
                                      Permutation permutation = Permutation::Keyed);

/// How an epoch is cut into batches and which part of it a process takes.
///
/// The epoch's order is cut into global batches of batch_size x world_size consecutive
/// positions, starting at `start`; rank r takes positions r, r + world_size, ... of each global
/// batch (batch_size of them). The global batches, and so the order in which all ranks together
/// visit the windows, are the same for every world size. Every rank gets the same number of
/// batches: without drop_last the positions after the last window are taken as repeats of the
/// epoch's first windows (order positions 0, 1, ...), fewer than world_size of them, just enough
/// for every rank to have as many windows as the others (padding never fills a short last batch
/// of a single process); with drop_last every global batch is whole and the rest is left out.
struct BatchOptions {
    std::int64_t batch_size = 1;
    bool shuffle = true;
    std::uint64_t seed = 0;
    std::uint64_t epoch = 0;
    /// Leaves out the windows after the last whole global batch.
    bool drop_last = false;
    /// This process's shard: `rank` of `world_size`.
    std::int64_t rank = 0;
    std::int64_t world_size = 1;
    /// Positions of the epoch's order consumed before the first batch, by all ranks together
    /// (a multiple of batch_size x world_size, or the whole epoch, when it comes from a plan of
    /// the same batch size; any position in [0, n_windows] is allowed).
    std::int64_t start = 0;
    /// Worker `worker` of `workers` inside this shard takes the shard's batches worker,
    /// worker + workers, ...: handed out in turn, workers' batches give the shard's sequence.
    std::int64_t worker = 0;
    std::int64_t workers = 1;
    /// How a shuffled order is drawn.
    Permutation permutation = Permutation::Keyed;
};

/// Why `options` cannot cut batches (a batch size below 1, a world size below 1 or a rank
/// outside [0, world_size), a worker outside [0, workers), a negative start), or "".
std::string batch_options_error(const BatchOptions& options);

/// How many windows and batches one shard of an epoch gets.
struct BatchCounts {
    /// Windows this rank takes from `start` on, repeats included (with drop_last, before the
    /// windows after the last whole global batch are left out).
    std::int64_t shard_size = 0;
    /// Batches of this worker of the rank (of the rank with one worker).
    std::int64_t batch_count = 0;
    /// Batches of the rank, every worker's together.
    std::int64_t rank_batch_count = 0;
    /// Windows of shard_size that repeat the start of the epoch's order.
    std::int64_t padded = 0;
};

/// The counts of BatchPlan(n_windows, options) without drawing the order: exact for every
/// n_windows, batch_size and world_size up to the largest std::int64_t. `options` must be valid
/// and options.start at most n_windows.
BatchCounts batch_counts(std::int64_t n_windows, const BatchOptions& options);

/// The batches of one epoch for one shard (and one worker of it): which windows each holds, in
/// order.
class BatchPlan {
public:
    /// `options` must be valid (batch_options_error is "") and options.start at most n_windows.
    BatchPlan(std::int64_t n_windows, const BatchOptions& options);

    /// Windows of this shard from the start on, repeats included.
    std::int64_t shard_size() const { return counts_.shard_size; }
    /// Batches this plan yields.
    std::int64_t batch_count() const { return counts_.batch_count; }
    /// All the counts.
    const BatchCounts& counts() const { return counts_; }
    /// Replaces `out` with the window positions of batch `k` (k < batch_count()), and `padded`,
    /// when given, with 1 for each window that repeats the start of the order, else 0.
    void batch_indices(std::int64_t k, std::vector<std::int64_t>& out,
                       std::vector<std::uint8_t>* padded = nullptr);

private:
    EpochOrder order_;
    BatchOptions options_;
    BatchCounts counts_;
};

/// The parts of a dataset's fingerprint that a saved batch state records beside it.
struct SavedLoad {
    /// data_fingerprint of the dataset's manifest.
    std::string data;
    /// The load's seed, and whether the load drew it because none was given.
    std::uint64_t seed = 0;
    bool seed_drawn = false;
    double percentage = 1.0;
    std::optional<TimeRange> time_range;
    WindowOrder order = WindowOrder::Drawn;
};

/// Where an epoch's batches stand, enough to continue them in another process, possibly with
/// another number of ranks: the dataset's fingerprint, the settings that shape the epoch's
/// batches and `position`, the number of windows of the epoch's order consumed so far by all
/// ranks together (so it does not depend on the world size; repeats are not counted, and an
/// epoch handed out to the end stands at n_windows).
struct BatchState {
    /// dataset_fingerprint of the dataset the batches came from, and its number of windows.
    std::string fingerprint;
    std::int64_t n_windows = 0;
    /// What the fingerprint was made of, to say what differs when it does not match: the
    /// data's fingerprint and the load's settings. Absent in states that did not record them.
    std::optional<SavedLoad> load;
    std::uint64_t seed = 0;
    std::uint64_t epoch = 0;
    std::int64_t position = 0;
    std::int64_t batch_size = 1;
    bool shuffle = true;
    bool drop_last = false;
    std::int64_t rank = 0;
    std::int64_t world_size = 1;
    /// How a short epoch end is evened out between the ranks: always padding_ranks, recorded so
    /// that a state is refused by a reader that pads otherwise.
    std::string padding;
    Permutation permutation = Permutation::Keyed;
};

/// The one padding policy: repeats only to give every rank as many windows as the others.
inline constexpr const char* padding_ranks = "ranks";

/// The text form of a permutation ("fisher-yates", "keyed") and back; nullopt for other text.
const char* permutation_name(Permutation permutation);
std::optional<Permutation> permutation_from_name(const std::string& name);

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

/// The state of the batches `options` cuts from `dataset` once `rank_batches` of the rank's
/// batches (all workers' together, counted from options.start) have been consumed.
/// `fingerprint` is dataset_fingerprint(dataset).
BatchState batch_state(const WindowDataset& dataset, const std::string& fingerprint,
                       const BatchOptions& options, std::int64_t rank_batches);

/// The options that continue `saved` for a caller who asks for `asked`: `saved` must come from
/// the same dataset (`fingerprint`) with the same batch size, shuffle, drop_last, padding,
/// permutation and epoch, and the seed when `seed_given`; the rank and world size are `asked`'s
/// when `shard_given`, else the saved ones; the worker is `asked`'s. Fails with
/// ErrorCode::InvalidArgument naming the first difference (for another fingerprint: the load's
/// seed, percentage, time range or order when the state recorded them and the data are the same).
Result<BatchOptions> resume_options(const WindowDataset& dataset, const std::string& fingerprint,
                                    const BatchState& saved, const BatchOptions& asked,
                                    bool seed_given, bool shard_given);

/// One batch cut from a window dataset: the window positions and their X and Y values.
struct WindowBatch {
    std::vector<std::int64_t> index;
    /// index.size() x seq_length x n_features floats.
    TensorData x;
    /// index.size() x horizon floats (none without a target column).
    TensorData y;
    /// index.size() x future_steps x n_future floats (none without known-ahead target rows).
    TensorData x_future;
    /// Per window: 1 when it repeats a window of the epoch's start to even out the ranks.
    std::vector<std::uint8_t> padded;
};

/// The batches of one epoch, prepared on a thread of the stream's own while the caller works on
/// the ones before (up to two batches ahead, so that the thread never idles while the caller
/// wakes up); with `gather_threads` above 1 (0: one per
/// hardware thread) that thread splits each batch over helpers of its own. Destroying the stream
/// stops its threads and frees every buffer it holds.
class BatchStream {
public:
    /// Starts preparing the first batch. `options` must be valid.
    BatchStream(std::shared_ptr<const WindowDataset> dataset, const BatchOptions& options,
                unsigned gather_threads = 1);
    ~BatchStream();

    BatchStream(const BatchStream&) = delete;
    BatchStream& operator=(const BatchStream&) = delete;

    /// Batches of the epoch, handed out or not.
    std::int64_t batch_count() const { return batch_count_; }

    /// What a wait for the next batch found.
    enum class Next { Ready, Pending, Done };
    /// Waits at most `timeout` for the next batch: Ready moves it into `out`, Pending means the
    /// time ran out first, Done that every batch was handed out. Rethrows an exception of the
    /// preparing thread.
    Next next(WindowBatch& out, std::chrono::milliseconds timeout);

private:
    void run();
    void gather(WindowBatch& batch);

    std::shared_ptr<const WindowDataset> dataset_;
    BatchPlan plan_;
    // Helpers of the preparing thread; none when it gathers alone.
    std::unique_ptr<ThreadPool> helpers_;
    std::int64_t batch_count_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Prepared batches not handed out yet, oldest first.
    std::deque<WindowBatch> ready_;
    std::int64_t handed_out_ = 0;
    bool stop_ = false;
    std::exception_ptr error_;
    std::thread worker_;
};

} // namespace vantrel
