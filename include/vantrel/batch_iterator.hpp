#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "vantrel/batch_plan.hpp"
#include "vantrel/batch_state.hpp"
#include "vantrel/batch_stream.hpp"
#include "vantrel/epoch_order.hpp"
#include "vantrel/status.hpp"
#include "vantrel/window_dataset.hpp"

namespace vantrel {

/// What a caller asks of one epoch's batches, with the parts it may leave out.
struct BatchRequest {
    std::int64_t batch_size = 1;
    bool shuffle = true;
    /// The seed of the epoch's order; without one a fresh seed is drawn (or, resuming, the
    /// state's is taken).
    std::optional<std::uint64_t> seed;
    /// The epoch; below 0 is refused.
    std::int64_t epoch = 0;
    bool drop_last = false;
    /// (rank, world_size); without it one process takes every batch (or, resuming, the state's
    /// shard is kept).
    std::optional<std::pair<std::int64_t, std::int64_t>> shard;
    /// (worker, workers) inside the shard; without it one worker.
    std::optional<std::pair<std::int64_t, std::int64_t>> worker;
    /// How a shuffled order is drawn; without it Permutation::Keyed (or, resuming, the state's).
    std::optional<Permutation> permutation;
    /// A saved state to continue from (see resume_options).
    std::optional<BatchState> state;
};

/// The options that cut `request`'s batches from `dataset`. Fails InvalidArgument for a negative
/// epoch, options that cannot cut batches (BatchOptions::Validate), a state that does not
/// continue on this dataset with these settings (resume_options), and a shard of a shuffled
/// epoch without a seed (every rank must draw the same order).
Result<BatchOptions> batch_options_for(const WindowDataset& dataset, const BatchRequest& request);

/// The batches of one epoch of one shard (and worker), prepared ahead on a BatchStream that
/// starts with the first call of next(). It counts the batches it hands out, so it can say where
/// the epoch stands (state()) and go on after a fork in the child process from where it stood.
/// Not for several threads at once: callers serialise their calls.
class BatchIterator {
public:
    /// `options` must be valid (BatchOptions::Validate) with start at most the dataset's size.
    BatchIterator(std::shared_ptr<const WindowDataset> dataset, const BatchOptions& options);
    /// An iterator of batch_options_for(*dataset, request).
    static Result<BatchIterator> open(std::shared_ptr<const WindowDataset> dataset,
                                      const BatchRequest& request);

    BatchIterator(BatchIterator&&) noexcept = default;
    BatchIterator& operator=(BatchIterator&&) noexcept = default;
    /// Stops the stream's thread and frees its buffers; after a fork, leaves the parent's
    /// stream alone (its thread does not exist in this process).
    ~BatchIterator();

    const BatchOptions& options() const { return options_; }
    const std::shared_ptr<const WindowDataset>& dataset() const { return dataset_; }
    /// Batches this iterator yields in all, handed out or not.
    std::int64_t batch_count() const { return counts_.batch_count; }
    /// Batches handed out so far.
    std::int64_t handed_out() const { return handed_out_; }

    /// Waits at most `timeout` for the next batch: Ready moves it into `out`, Pending means the
    /// time ran out first, Done that every batch was handed out (the stream is then released).
    /// A Ready batch is handed out once `count_received()` is called; next() does both.
    /// Fails, and rethrows, as BatchStream::next does.
    Result<BatchStream::Next> receive(WindowBatch& out, std::chrono::milliseconds timeout);
    /// Counts the batch receive() gave as handed out.
    void count_received() { ++handed_out_; }
    /// receive() and, when a batch came, count_received().
    Result<BatchStream::Next> next(WindowBatch& out, std::chrono::milliseconds timeout);

    /// Where the epoch stands once `rank_batches` of the rank's batches (all workers' together,
    /// counted from the iterator's start) are consumed; without it, the batches this iterator
    /// handed out. Fails InvalidArgument when `rank_batches` is outside [0, the rank's batches]
    /// and, without it, for a worker's iterator (it cannot tell what the other workers handed
    /// out).
    Result<BatchState> state(std::optional<std::int64_t> rank_batches = std::nullopt) const;

    /// True in a process forked from the one that started the stream.
    bool forked() const;
    /// In a forked child: forgets the parent's stream without touching it (its thread does not
    /// exist here), so the next batch starts a stream of this process from the batches handed
    /// out so far. Returns whether it did (false in the process that started the stream).
    bool adopt_after_fork();
    /// Stops the stream's thread and frees its buffers; the next batch starts a new stream.
    void release();

private:
    std::shared_ptr<const WindowDataset> dataset_;
    BatchOptions options_;
    BatchCounts counts_;
    std::unique_ptr<BatchStream> stream_;
    std::int64_t handed_out_ = 0;
    bool done_ = false;
    // The process the stream belongs to.
    std::int64_t owner_pid_ = 0;
};

} // namespace vantrel
