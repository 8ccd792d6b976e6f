#include "vantrel/batch_plan.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace vantrel {

Status BatchOptions::Validate() const {
    const auto refuse = [](std::string message) {
        return Status::failure(ErrorCode::InvalidArgument, std::move(message));
    };
    if (batch_size < 1) {
        return refuse("batch_size must be at least 1, got " + std::to_string(batch_size));
    }
    if (world_size < 1 || rank < 0 || rank >= world_size) {
        return refuse("shard must be (rank, world_size) with 0 <= rank < world_size, got (" +
                      std::to_string(rank) + ", " + std::to_string(world_size) + ")");
    }
    if (workers < 1 || worker < 0 || worker >= workers) {
        return refuse("worker must be (id, n_workers) with 0 <= id < n_workers, got (" +
                      std::to_string(worker) + ", " + std::to_string(workers) + ")");
    }
    if (start < 0) {
        return refuse("the start position must be at least 0, got " + std::to_string(start));
    }
    return {};
}

BatchCounts batch_counts(std::int64_t n_windows, const BatchOptions& options) {
    BatchCounts counts;
    // Quotients rounded up as (a - 1) / b + 1 for a >= 1: a + b - 1 overflows for large b.
    const std::int64_t rest = std::max<std::int64_t>(n_windows - options.start, 0);
    const std::int64_t world = options.world_size;
    // The windows of this rank that are not repeats: positions rank, rank + world, ... of the
    // rest.
    const std::int64_t own = options.rank < rest ? (rest - options.rank - 1) / world + 1 : 0;
    if (options.drop_last) {
        // Whole global batches only: the rank's windows of them, batch_size at a time.
        counts.shard_size = rest / world;
        counts.rank_batch_count = counts.shard_size / options.batch_size;
    } else if (rest > 0) {
        counts.shard_size = (rest - 1) / world + 1;
        counts.rank_batch_count = (counts.shard_size - 1) / options.batch_size + 1;
        counts.padded = counts.shard_size - own;
    }
    const std::int64_t k = counts.rank_batch_count;
    counts.batch_count = k > options.worker ? (k - options.worker - 1) / options.workers + 1 : 0;
    return counts;
}

BatchPlan::BatchPlan(std::int64_t n_windows, const BatchOptions& options)
    : order_(n_windows, options.shuffle, options.seed, options.epoch, options.permutation),
      options_(options), counts_(batch_counts(order_.size(), options)) {}

Result<BatchPlan> BatchPlan::make(std::int64_t n_windows, const BatchOptions& options) {
    VANTREL_RETURN_NOT_OK(options.Validate());
    const std::int64_t size = std::max<std::int64_t>(n_windows, 0);
    if (options.start > size) {
        return Status::failure(ErrorCode::InvalidArgument,
                               "the start position " + std::to_string(options.start) +
                                   " is past the epoch's " + std::to_string(size) + " windows");
    }
    return Result<BatchPlan>::success(BatchPlan(n_windows, options));
}

void BatchPlan::batch_indices(std::int64_t k, std::vector<std::int64_t>& out,
                              std::vector<std::uint8_t>* padded) {
    out.clear();
    if (padded != nullptr) {
        padded->clear();
    }
    if (k < 0 || k >= counts_.batch_count) {
        return;
    }
    // Batch k of this worker is batch worker + k x workers of the rank; its windows are the
    // rank's shard positions [first, last), the rank's position j being position
    // start + rank + j x world_size of the epoch's order. The products fit in 128 bits.
    using Wide = __int128;
    const std::int64_t rank_batch = options_.worker + k * options_.workers;
    const std::int64_t first = rank_batch * options_.batch_size;
    const std::int64_t last = first + std::min(options_.batch_size, counts_.shard_size - first);
    const std::int64_t n = order_.size();
    out.reserve(static_cast<std::size_t>(last - first));
    if (padded != nullptr) {
        padded->reserve(static_cast<std::size_t>(last - first));
    }
    for (std::int64_t j = first; j < last; ++j) {
        const Wide position = Wide{options_.start} + options_.rank + Wide{j} * options_.world_size;
        const bool repeat = position >= n;
        // A repeat takes the epoch's first windows again, in order.
        const auto at = static_cast<std::int64_t>(repeat ? (position - n) % n : position);
        out.push_back(order_.at(at));
        if (padded != nullptr) {
            padded->push_back(repeat ? 1 : 0);
        }
    }
}

} // namespace vantrel
