#include "vantrel/batch_stream.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "vantrel/thread_pool.hpp"
#include "vantrel_internal/load_fill.hpp"

namespace vantrel {

namespace {

using detail::checked_product;

// Batches a stream prepares ahead of the caller.
constexpr std::size_t prefetch_depth = 2;
// The least a helper of a batch stream copies: its threads wait ready, so a part can be small.
constexpr std::size_t stream_part_bytes = std::size_t{128} << 10;

} // namespace

// The stream's thread and the batches it has prepared: the thread runs run() until every batch
// is prepared or the stream is destroyed.
struct BatchStream::Worker {
    Worker(std::shared_ptr<const WindowDataset> dataset, const BatchOptions& options,
           unsigned gather_threads);

    void run();
    Status gather(WindowBatch& batch);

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
    // A failed gather, handed to the reader after the batches before it.
    Status failed_;
    std::exception_ptr error_;
    std::thread thread_;
};

BatchStream::Worker::Worker(std::shared_ptr<const WindowDataset> dataset,
                            const BatchOptions& options, unsigned gather_threads)
    : dataset_(std::move(dataset)), plan_(dataset_->size(), options),
      batch_count_(plan_.batch_count()) {
    const auto threads = usable_thread_count(gather_threads);
    // The largest batch holds at most the whole shard (batch_size may be far larger).
    const std::size_t batch_bytes =
        static_cast<std::size_t>(
            std::min(options.batch_size, std::max<std::int64_t>(plan_.shard_size(), 0))) *
        (dataset_->window_floats() + static_cast<std::size_t>(dataset_->shape().target_floats())) *
        sizeof(float);
    if (threads > 1 && batch_bytes >= 2 * stream_part_bytes) {
        helpers_ = std::make_unique<ThreadPool>(threads - 1);
    }
}

BatchStream::BatchStream(std::shared_ptr<const WindowDataset> dataset, const BatchOptions& options,
                         unsigned gather_threads)
    : worker_(std::make_unique<Worker>(std::move(dataset), options, gather_threads)) {
    batch_count_ = worker_->batch_count_;
    Worker* worker = worker_.get();
    worker->thread_ = std::thread([worker] { worker->run(); });
}

Status BatchStream::Worker::gather(WindowBatch& batch) {
    const std::size_t n = batch.index.size();
    const auto y_floats = static_cast<std::size_t>(dataset_->shape().target_floats());
    const auto xf_floats = static_cast<std::size_t>(dataset_->shape().future_floats());
    const std::size_t window_floats = dataset_->window_floats();
    const std::size_t bytes = n * (window_floats + y_floats + xf_floats) * sizeof(float);
    // A batch smaller than two parts (the last of an epoch, often) is copied by this thread
    // alone; never fewer than one part, which would leave nothing to divide the batch by.
    std::size_t parts = 1;
    if (helpers_) {
        parts = std::max<std::size_t>(
            1, std::min({helpers_->size() + 1, bytes / stream_part_bytes, n}));
    }
    // Part p of the batch: windows [n p / parts, n (p + 1) / parts).
    const auto copy_part = [&](std::size_t p) {
        const std::size_t begin = n * p / parts;
        const std::size_t end = n * (p + 1) / parts;
        return dataset_->gather(
            batch.index.data() + begin, end - begin, batch.x.data() + begin * window_floats,
            y_floats != 0 ? batch.y.data() + begin * y_floats : nullptr, 1,
            xf_floats != 0 ? batch.x_future.data() + begin * xf_floats : nullptr);
    };
    if (parts <= 1) {
        return copy_part(0);
    }
    // The preparing thread copies the first part itself while the helpers copy the others;
    // the first part that failed, in batch order, is the failure.
    std::vector<std::future<Status>> others;
    others.reserve(parts - 1);
    for (std::size_t p = 1; p < parts; ++p) {
        others.push_back(helpers_->submit(copy_part, p));
    }
    Status failed = copy_part(0);
    for (std::future<Status>& other : others) {
        Status part = other.get();
        if (failed.ok()) {
            failed = std::move(part);
        }
    }
    return failed;
}

BatchStream::~BatchStream() {
    {
        std::lock_guard lock(worker_->mutex_);
        worker_->stop_ = true;
    }
    worker_->changed_.notify_all();
    worker_->thread_.join();
}

void BatchStream::Worker::run() {
    try {
        const WindowShape& shape = dataset_->shape();
        const auto y_floats = static_cast<std::size_t>(shape.target_floats());
        for (std::int64_t k = 0; k < batch_count_; ++k) {
            WindowBatch batch;
            plan_.batch_indices(k, batch.index, &batch.padded);
            const std::size_t n = batch.index.size();
            batch.x.resize(checked_product(n, dataset_->window_floats()));
            batch.y.resize(checked_product(n, y_floats));
            batch.x_future.resize(
                checked_product(n, static_cast<std::size_t>(shape.future_floats())));
            Status gathered = gather(batch);
            std::unique_lock lock(mutex_);
            if (!gathered.ok()) {
                failed_ = std::move(gathered);
                changed_.notify_all();
                return;
            }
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

Result<BatchStream::Next> BatchStream::next(WindowBatch& out, std::chrono::milliseconds timeout) {
    Worker& w = *worker_;
    std::unique_lock lock(w.mutex_);
    const bool settled = w.changed_.wait_for(lock, timeout, [&w] {
        return !w.ready_.empty() || !w.failed_.ok() || w.error_ || w.handed_out_ == w.batch_count_;
    });
    if (!w.ready_.empty()) {
        out = std::move(w.ready_.front());
        w.ready_.pop_front();
        ++w.handed_out_;
        w.changed_.notify_all();
        return Result<Next>::success(Next::Ready);
    }
    if (!w.failed_.ok()) {
        return w.failed_;
    }
    if (w.error_) {
        std::rethrow_exception(w.error_);
    }
    return Result<Next>::success(settled ? Next::Done : Next::Pending);
}

} // namespace vantrel
