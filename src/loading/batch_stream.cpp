#include "vantrel/window_dataset.hpp"

#include <algorithm>
#include <future>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>

#include "vantrel/thread_pool.hpp"
#include "vantrel_internal/load_fill.hpp"

namespace vantrel {

namespace {

using detail::checked_product;

// Batches a stream prepares ahead of the caller.
constexpr std::size_t prefetch_depth = 2;
// The least a helper of a batch stream copies: its threads wait ready, so a part can be small.
constexpr std::size_t stream_part_bytes = std::size_t{256} << 10;

std::uint64_t splitmix64(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}


} // namespace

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
    : generator_(epoch_generator(seed, epoch)), shuffle_(shuffle) {
    // A position per window, written once before the first batch: huge pages spare most of
    // its page faults.
    const auto size = static_cast<std::size_t>(std::max<std::int64_t>(n, 0));
    order_.reserve(size);
    advise_huge_pages(order_.data(), size * sizeof(std::int64_t));
    order_.resize(size);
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
        (dataset_->window_floats() + static_cast<std::size_t>(dataset_->shape().target_floats())) *
        sizeof(float);
    if (threads > 1 && batch_bytes >= 2 * stream_part_bytes) {
        helpers_ = std::make_unique<ThreadPool>(threads - 1);
    }
    worker_ = std::thread([this] { run(); });
}

void BatchStream::gather(WindowBatch& batch) {
    const std::size_t n = batch.index.size();
    const auto y_floats = static_cast<std::size_t>(dataset_->shape().target_floats());
    const auto xf_floats = static_cast<std::size_t>(dataset_->shape().future_floats());
    const std::size_t window_floats = dataset_->window_floats();
    const std::size_t bytes = n * (window_floats + y_floats + xf_floats) * sizeof(float);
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
            y_floats != 0 ? batch.y.data() + begin * y_floats : nullptr, 1,
            xf_floats != 0 ? batch.x_future.data() + begin * xf_floats : nullptr);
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
        const auto y_floats = static_cast<std::size_t>(shape.target_floats());
        for (std::int64_t k = 0; k < batch_count_; ++k) {
            WindowBatch batch;
            plan_.batch_indices(k, batch.index);
            const std::size_t n = batch.index.size();
            batch.x.resize(checked_product(n, dataset_->window_floats()));
            batch.y.resize(checked_product(n, y_floats));
            batch.x_future.resize(checked_product(n, static_cast<std::size_t>(
                                                         shape.future_floats())));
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
