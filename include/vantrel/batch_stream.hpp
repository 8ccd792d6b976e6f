#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "vantrel/batch_plan.hpp"
#include "vantrel/status.hpp"
#include "vantrel/tensor.hpp"
#include "vantrel/window_dataset.hpp"

namespace vantrel {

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
    /// time ran out first, Done that every batch was handed out. Fails as the dataset's gather
    /// failed on the preparing thread (InconsistentDataset, naming the file, when mapped rows
    /// changed since the build), once every batch before the failed one was handed out; rethrows
    /// an exception of the preparing thread (out of memory).
    Result<Next> next(WindowBatch& out, std::chrono::milliseconds timeout);

private:
    // The preparing thread, its batches and what guards them, defined with the stream.
    struct Worker;

    std::int64_t batch_count_ = 0;
    std::unique_ptr<Worker> worker_;
};

} // namespace vantrel
