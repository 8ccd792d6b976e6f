#include "vantrel/window_dataset.hpp"

#include <algorithm>
#include <cstring>
#include <future>
#include <new>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>

#include "vantrel_internal/load_plan.hpp"
#include "vantrel/thread_pool.hpp"

namespace vantrel {

namespace detail {

WindowMeta window_meta(const WindowShape& shape, const std::vector<TickerRows>& tickers,
                       const WindowIndex& index, std::size_t a) {
    WindowMeta w;
    w.ticker = tickers[index.ticker[a]].ticker;
    w.start_row = index.start_row[a];
    w.end_row = w.start_row + shape.seq_length - 1;
    if (index.target_start[a] != WindowIndex::no_target) {
        w.target_start = index.target_start[a];
        w.target_end = *w.target_start + shape.future_horizon;
    }
    return w;
}

} // namespace detail

namespace {

namespace fs = std::filesystem;

// Below this many bytes a gather runs on the calling thread: starting a thread costs more than
// copying a few megabytes.
constexpr std::size_t parallel_gather_bytes = std::size_t{8} << 20;
// The least a gather thread copies.
constexpr std::size_t gather_part_bytes = std::size_t{2} << 20;
// Batches a stream prepares ahead of the caller.
constexpr std::size_t prefetch_depth = 2;
// The least a helper of a batch stream copies: its threads wait ready, so a part can be small.
constexpr std::size_t stream_part_bytes = std::size_t{256} << 10;

std::size_t checked_product(std::size_t a, std::size_t b) {
    std::size_t product = 0;
    if (__builtin_mul_overflow(a, b, &product)) {
        throw std::bad_array_new_length();
    }
    return product;
}

std::uint64_t splitmix64(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

// Directories of the manifest made absolute, so that a dataset opened again from another
// working directory (a data loader's worker, say) finds the same files.
ManifestContent with_absolute_dirs(ManifestContent manifest) {
    std::error_code ec;
    for (fs::path* dir : {&manifest.output_dir, &manifest.input_dir}) {
        if (!dir->empty() && dir->is_relative()) {
            fs::path absolute = fs::absolute(*dir, ec);
            if (!ec) {
                *dir = std::move(absolute);
            }
        }
    }
    return manifest;
}

Result<WindowDataset> open_found(const ManifestContent& manifest, double percentage,
                                 unsigned thread_count, std::optional<std::uint64_t> seed,
                                 std::optional<TimeRange> time_range, const RunControl& control,
                                 WindowOrder order) {
    using R = Result<WindowDataset>;
    if (!seed) {
        std::random_device device("default");
        seed = (static_cast<std::uint64_t>(device()) << 32) | device();
    }
    RunWatch watch(control, manifest.ticker_stats.size());
    Result<detail::LoadedWindows> loaded = detail::load_windows(
        manifest, percentage, thread_count, seed, time_range, watch, nullptr, order);
    if (!loaded.is_ok()) {
        return R::failure(std::move(loaded.status.message));
    }
    watch.poll();
    if (watch.stop_requested()) {
        watch.rethrow_watch_error();
        return R::failure("Load interrupted");
    }
    detail::LoadedWindows& parts = *loaded.value;
    return R::success(WindowDataset(
        parts.shape, std::move(parts.tickers), std::move(parts.index),
        WindowSource{with_absolute_dirs(manifest), percentage, *seed, time_range, thread_count,
                     order}));
}

} // namespace

WindowDataset::WindowDataset(WindowShape shape, std::vector<TickerRows> tickers, WindowIndex index,
                             WindowSource source)
    : shape_(shape), tickers_(std::move(tickers)), index_(std::move(index)),
      source_(std::move(source)) {
    if (shape_.seq_length < 0 || shape_.n_features < 0 || shape_.future_horizon < 0) {
        throw std::invalid_argument("Window extents must be non-negative");
    }
    window_floats_ = checked_product(static_cast<std::size_t>(shape_.seq_length),
                                     static_cast<std::size_t>(shape_.n_features));
    const std::size_t n = index_.start_row.size();
    if (index_.ticker.size() != n || index_.target_start.size() != n) {
        throw std::invalid_argument("Window index columns differ in length");
    }
    const auto features = static_cast<std::uint64_t>(shape_.n_features);
    const auto seq_length = static_cast<std::uint64_t>(shape_.seq_length);
    const auto horizon = static_cast<std::uint64_t>(shape_.horizon());
    for (std::size_t a = 0; a < n; ++a) {
        if (index_.ticker[a] >= tickers_.size()) {
            throw std::invalid_argument("Window " + std::to_string(a) + " names no ticker");
        }
        const TickerRows& rows = tickers_[index_.ticker[a]];
        const std::int64_t start = index_.start_row[a];
        // Rows of the ticker, as far as the features tell (none to read without features).
        if (features != 0) {
            const std::uint64_t row_count = rows.scaled.size() / features;
            if (start < 0 || seq_length > row_count ||
                static_cast<std::uint64_t>(start) > row_count - seq_length) {
                throw std::invalid_argument("Window " + std::to_string(a) +
                                            " reads outside the rows of its ticker");
            }
        }
        const std::int64_t target = index_.target_start[a];
        if (horizon != 0 && target != WindowIndex::no_target &&
            (target < 0 || horizon > rows.targets.size() ||
             static_cast<std::uint64_t>(target) > rows.targets.size() - horizon)) {
            throw std::invalid_argument("Window " + std::to_string(a) +
                                        " reads outside the targets of its ticker");
        }
    }
}

WindowMeta WindowDataset::meta(std::int64_t i) const {
    return detail::window_meta(shape_, tickers_, index_, static_cast<std::size_t>(i));
}

std::size_t WindowDataset::memory_bytes() const {
    std::size_t bytes = index_.ticker.capacity() * sizeof(std::uint32_t) +
                        (index_.start_row.capacity() + index_.target_start.capacity()) *
                            sizeof(std::int64_t);
    for (const TickerRows& rows : tickers_) {
        bytes += (rows.scaled.capacity() + rows.targets.capacity()) * sizeof(float) +
                 rows.timestamps.capacity() * sizeof(std::int64_t);
    }
    return bytes;
}

void WindowDataset::window_times(const WindowTimeColumns& out) const {
    const std::size_t n = index_.start_row.size();
    const std::int64_t last_input = shape_.seq_length - 1;
    const std::int64_t last_target = shape_.future_horizon - 1;
    for (std::size_t a = 0; a < n; ++a) {
        const std::vector<std::int64_t>& timestamps = tickers_[index_.ticker[a]].timestamps;
        const std::int64_t start = index_.start_row[a];
        out.start[a] = detail::row_time(timestamps, start);
        out.end[a] = detail::row_time(timestamps, start + last_input);
        const std::int64_t target = index_.target_start[a];
        const bool targets = target != WindowIndex::no_target && last_target >= 0;
        out.target_start[a] = targets ? detail::row_time(timestamps, target) : no_time;
        out.target_end[a] = targets ? detail::row_time(timestamps, target + last_target) : no_time;
    }
}

void WindowDataset::copy_window(std::size_t window, float* x_out, float* y_out) const {
    detail::copy_window_rows(tickers_[index_.ticker[window]],
                             static_cast<std::size_t>(shape_.n_features), window_floats_,
                             static_cast<std::size_t>(shape_.horizon()), index_.start_row[window],
                             index_.target_start[window], x_out, y_out);
}

void WindowDataset::copy_range(std::size_t first, std::size_t n, float* x_out,
                               float* y_out) const {
    const auto horizon = static_cast<std::size_t>(shape_.horizon());
    for (std::size_t k = 0; k < n; ++k) {
        copy_window(first + k, x_out + k * window_floats_,
                    horizon != 0 ? y_out + k * horizon : nullptr);
    }
}

Status WindowDataset::gather(const std::int64_t* idx, std::size_t n, float* x_out, float* y_out,
                             unsigned threads) const {
    const std::int64_t count = size();
    for (std::size_t k = 0; k < n; ++k) {
        if (idx[k] < 0 || idx[k] >= count) {
            return Status{false, "Window index " + std::to_string(idx[k]) +
                                     " is out of range for " + std::to_string(count) +
                                     " windows"};
        }
    }
    const auto horizon = static_cast<std::size_t>(shape_.horizon());
    const auto copy = [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) {
            copy_window(static_cast<std::size_t>(idx[k]), x_out + k * window_floats_,
                        horizon != 0 ? y_out + k * horizon : nullptr);
        }
    };
    const std::size_t bytes = n * (window_floats_ + horizon) * sizeof(float);
    std::size_t parts = 1;
    if (bytes >= parallel_gather_bytes) {
        const auto available = static_cast<std::size_t>(usable_thread_count(threads));
        parts = std::min<std::size_t>({available, bytes / gather_part_bytes, n});
    }
    if (parts <= 1) {
        copy(0, n);
        return {};
    }
    // Contiguous parts of the request: every thread writes its own rows of the output.
    std::vector<std::thread> helpers;
    helpers.reserve(parts - 1);
    const auto bound = [&](std::size_t p) { return n * p / parts; };
    for (std::size_t p = 1; p < parts; ++p) {
        helpers.emplace_back(copy, bound(p), bound(p + 1));
    }
    copy(0, bound(1));
    for (std::thread& helper : helpers) {
        helper.join();
    }
    return {};
}

Result<Dataset> WindowDataset::to_dataset(unsigned thread_count, const RunControl& control) const {
    RunWatch watch(control, tickers_.size());
    Result<Dataset> result = detail::fill_dataset(*this, thread_count, watch);
    if (!result.is_ok()) {
        return result;
    }
    watch.poll();
    if (watch.stop_requested()) {
        watch.rethrow_watch_error();
        return Result<Dataset>::failure("Load interrupted");
    }
    return result;
}

Result<WindowDataset> open_dataset(const ManifestContent& manifest, double percentage,
                                   unsigned thread_count, std::optional<std::uint64_t> seed,
                                   std::optional<TimeRange> time_range,
                                   const RunControl& control, WindowOrder order) {
    if (const auto found = detail::with_found_dirs(manifest, nullptr)) {
        return open_found(*found, percentage, thread_count, seed, time_range, control, order);
    }
    return open_found(manifest, percentage, thread_count, seed, time_range, control, order);
}

Result<WindowDataset> open_dataset(const fs::path& manifest_path, double percentage,
                                   unsigned thread_count, std::optional<std::uint64_t> seed,
                                   std::optional<TimeRange> time_range,
                                   const RunControl& control, WindowOrder order) {
    if (std::string unfinished = detail::finish_commit_before_load(manifest_path.parent_path());
        !unfinished.empty()) {
        return Result<WindowDataset>::failure(std::move(unfinished));
    }
    Result<Manifest> read = Manifest::read_from_file(manifest_path);
    if (!read.is_ok()) {
        return Result<WindowDataset>::failure(std::move(read.status.message));
    }
    ManifestContent& content = read.value->content;
    if (auto found = detail::with_found_dirs(content, &manifest_path)) {
        content = std::move(*found);
    }
    return open_found(content, percentage, thread_count, seed, time_range, control, order);
}

std::mt19937_64 epoch_generator(std::uint64_t seed, std::uint64_t epoch) {
    return std::mt19937_64(splitmix64(splitmix64(seed) ^ epoch));
}

std::uint64_t bounded_draw(std::mt19937_64& generator, std::uint64_t bound) {
    // The high half of a 64 x 64-bit product is uniform on [0, bound) once the low halves below
    // 2^64 mod bound are rejected.
    unsigned __int128 product = static_cast<unsigned __int128>(generator()) * bound;
    auto low = static_cast<std::uint64_t>(product);
    if (low < bound) {
        const std::uint64_t threshold = (0 - bound) % bound;
        while (low < threshold) {
            product = static_cast<unsigned __int128>(generator()) * bound;
            low = static_cast<std::uint64_t>(product);
        }
    }
    return static_cast<std::uint64_t>(product >> 64);
}

EpochOrder::EpochOrder(std::int64_t n, bool shuffle, std::uint64_t seed, std::uint64_t epoch)
    : order_(static_cast<std::size_t>(std::max<std::int64_t>(n, 0))),
      generator_(epoch_generator(seed, epoch)), shuffle_(shuffle) {
    std::iota(order_.begin(), order_.end(), std::int64_t{0});
    if (!shuffle_) {
        settled_ = order_.size();
    }
}

const std::int64_t* EpochOrder::settle(std::int64_t end) {
    const std::size_t n = order_.size();
    const std::size_t want = std::min(n, static_cast<std::size_t>(std::max<std::int64_t>(end, 0)));
    // The last position settles with the one before it.
    const std::size_t stop = std::min(want, n == 0 ? 0 : n - 1);
    for (; settled_ < stop; ++settled_) {
        const std::size_t j = settled_ + static_cast<std::size_t>(bounded_draw(
                                              generator_, static_cast<std::uint64_t>(n - settled_)));
        std::swap(order_[settled_], order_[j]);
    }
    return order_.data();
}

std::vector<std::int64_t> epoch_order(std::int64_t n, bool shuffle, std::uint64_t seed,
                                      std::uint64_t epoch) {
    EpochOrder order(n, shuffle, seed, epoch);
    const std::int64_t* settled = order.settle(n);
    return std::vector<std::int64_t>(settled, settled + order.size());
}

std::string batch_options_error(const BatchOptions& options) {
    if (options.batch_size < 1) {
        return "batch_size must be at least 1, got " + std::to_string(options.batch_size);
    }
    if (options.world_size < 1 || options.rank < 0 || options.rank >= options.world_size) {
        return "shard must be (rank, world_size) with 0 <= rank < world_size, got (" +
               std::to_string(options.rank) + ", " + std::to_string(options.world_size) + ")";
    }
    return {};
}

BatchCounts batch_counts(std::int64_t n_windows, const BatchOptions& options) {
    BatchCounts counts;
    // Quotients rounded up as (a - 1) / b + 1 for a >= 1: a + b - 1 overflows for large b.
    if (options.rank < n_windows) {
        counts.shard_size = (n_windows - options.rank - 1) / options.world_size + 1;
    }
    if (options.drop_last) {
        counts.batch_count = counts.shard_size / options.batch_size;
    } else if (counts.shard_size > 0) {
        counts.batch_count = (counts.shard_size - 1) / options.batch_size + 1;
    }
    return counts;
}

BatchPlan::BatchPlan(std::int64_t n_windows, const BatchOptions& options)
    : order_(n_windows, options.shuffle, options.seed, options.epoch),
      batch_size_(options.batch_size), rank_(options.rank), world_size_(options.world_size) {
    if (!batch_options_error(options).empty()) {
        throw std::invalid_argument(batch_options_error(options));
    }
    const BatchCounts counts = batch_counts(order_.size(), options);
    shard_size_ = counts.shard_size;
    batch_count_ = counts.batch_count;
}

void BatchPlan::batch_indices(std::int64_t k, std::vector<std::int64_t>& out) {
    // Batch k < batch_count starts inside the shard, so k * batch_size does not overflow; its
    // end is clamped before adding batch_size, which may be near the largest std::int64_t.
    out.clear();
    if (k < 0 || k >= batch_count_) {
        return;
    }
    const std::int64_t first = k * batch_size_;
    const std::int64_t last = first + std::min(batch_size_, shard_size_ - first);
    const std::int64_t* order = order_.settle(rank_ + (last - 1) * world_size_ + 1);
    out.reserve(static_cast<std::size_t>(last - first));
    for (std::int64_t j = first; j < last; ++j) {
        out.push_back(order[rank_ + j * world_size_]);
    }
}

BatchStream::BatchStream(std::shared_ptr<const WindowDataset> dataset,
                         const BatchOptions& options, unsigned gather_threads)
    : dataset_(std::move(dataset)), plan_(dataset_->size(), options),
      batch_count_(plan_.batch_count()) {
    const auto threads = usable_thread_count(gather_threads);
    // The largest batch holds at most the whole shard (batch_size may be far larger).
    const std::size_t batch_bytes =
        static_cast<std::size_t>(std::min(options.batch_size, plan_.shard_size())) *
        (dataset_->window_floats() + static_cast<std::size_t>(dataset_->shape().horizon())) *
        sizeof(float);
    if (threads > 1 && batch_bytes >= 2 * stream_part_bytes) {
        helpers_ = std::make_unique<ThreadPool>(threads - 1);
    }
    worker_ = std::thread([this] { run(); });
}

void BatchStream::gather(WindowBatch& batch) {
    const std::size_t n = batch.index.size();
    const auto horizon = static_cast<std::size_t>(dataset_->shape().horizon());
    const std::size_t window_floats = dataset_->window_floats();
    const std::size_t bytes = n * (window_floats + horizon) * sizeof(float);
    std::size_t parts = 1;
    if (helpers_) {
        parts = std::min({helpers_->size() + 1, bytes / stream_part_bytes, n});
    }
    // Part p of the batch: windows [n p / parts, n (p + 1) / parts).
    const auto copy_part = [&](std::size_t p) {
        const std::size_t begin = n * p / parts;
        const std::size_t end = n * (p + 1) / parts;
        const Status gathered = dataset_->gather(
            batch.index.data() + begin, end - begin, batch.x.data() + begin * window_floats,
            horizon != 0 ? batch.y.data() + begin * horizon : nullptr, 1);
        if (!gathered.ok) {
            throw std::logic_error(gathered.message);
        }
    };
    if (parts <= 1) {
        copy_part(0);
        return;
    }
    // The preparing thread copies the first part itself while the helpers copy the others.
    std::vector<std::future<void>> others;
    others.reserve(parts - 1);
    for (std::size_t p = 1; p < parts; ++p) {
        others.push_back(helpers_->submit(copy_part, p));
    }
    std::exception_ptr error;
    try {
        copy_part(0);
    } catch (...) {
        error = std::current_exception();
    }
    for (std::future<void>& other : others) {
        try {
            other.get();
        } catch (...) {
            if (!error) {
                error = std::current_exception();
            }
        }
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

BatchStream::~BatchStream() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    worker_.join();
}

void BatchStream::run() {
    try {
        const WindowShape& shape = dataset_->shape();
        const auto horizon = static_cast<std::size_t>(shape.horizon());
        for (std::int64_t k = 0; k < batch_count_; ++k) {
            WindowBatch batch;
            plan_.batch_indices(k, batch.index);
            const std::size_t n = batch.index.size();
            batch.x.resize(checked_product(n, dataset_->window_floats()));
            batch.y.resize(checked_product(n, horizon));
            gather(batch);
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return stop_ || ready_.size() < prefetch_depth; });
            if (stop_) {
                return;
            }
            ready_.push_back(std::move(batch));
            changed_.notify_all();
        }
    } catch (...) {
        std::lock_guard lock(mutex_);
        error_ = std::current_exception();
        changed_.notify_all();
    }
}

BatchStream::Next BatchStream::next(WindowBatch& out, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    const bool settled = changed_.wait_for(lock, timeout, [this] {
        return !ready_.empty() || error_ || handed_out_ == batch_count_;
    });
    if (!ready_.empty()) {
        out = std::move(ready_.front());
        ready_.pop_front();
        ++handed_out_;
        changed_.notify_all();
        return Next::Ready;
    }
    if (error_) {
        std::rethrow_exception(error_);
    }
    return settled ? Next::Done : Next::Pending;
}

} // namespace vantrel
