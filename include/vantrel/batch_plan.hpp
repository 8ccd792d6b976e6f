#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vantrel/epoch_order.hpp"
#include "vantrel/status.hpp"

namespace vantrel {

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

    /// Ok when these options can cut batches; else InvalidArgument naming the first problem: a
    /// batch size below 1, a world size below 1 or a rank outside [0, world_size), a worker
    /// outside [0, workers), a negative start.
    Status Validate() const;
};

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
    /// The plan of `options`, which must be valid (BatchOptions::Validate) with options.start at
    /// most n_windows; make() checks both.
    BatchPlan(std::int64_t n_windows, const BatchOptions& options);
    /// The plan of `options`, or InvalidArgument when they are not valid or start past the
    /// epoch's end.
    static Result<BatchPlan> make(std::int64_t n_windows, const BatchOptions& options);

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

} // namespace vantrel
