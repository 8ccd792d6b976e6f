/*
 * Turns a BatchRequest into validated BatchOptions, and wraps a BatchStream in an iterator that
 * hands out one worker's batches of one epoch. The stream is built only on the first receive,
 * started past the batches already handed out, and released as soon as it reports Done. next
 * counts each Ready batch through count_received, and handed_out_ feeds both that restart point
 * and the saved BatchState. The iterator records the process id it was built in; after a fork the
 * child abandons the inherited stream without destroying it and builds its own on its next
 * receive.
 */
#include "vantrel/batch_iterator.hpp"

#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>

#include "vantrel/dataset.hpp"

namespace vantrel {

namespace {

Status refuse(std::string message) {
    return Status::failure(ErrorCode::InvalidArgument, std::move(message));
}

} // namespace

Result<BatchOptions> batch_options_for(const WindowDataset& dataset, const BatchRequest& request) {
    if (request.epoch < 0) {
        return refuse("epoch must be at least 0, got " + std::to_string(request.epoch));
    }
    BatchOptions options;
    options.batch_size = request.batch_size;
    options.shuffle = request.shuffle;
    options.epoch = static_cast<std::uint64_t>(request.epoch);
    options.drop_last = request.drop_last;
    if (request.shard) {
        options.rank = request.shard->first;
        options.world_size = request.shard->second;
    }
    if (request.worker) {
        options.worker = request.worker->first;
        options.workers = request.worker->second;
    }
    options.permutation = request.permutation.value_or(Permutation::Keyed);
    VANTREL_RETURN_NOT_OK(options.Validate());
    // With a saved state, the seed defaults to 0, and resume_options is told whether the seed and
    // the shard were given explicitly.
    if (request.state) {
        options.seed = request.seed.value_or(0);
        if (!request.permutation) {
            // A state carries its permutation: one saved with Fisher-Yates goes on with it.
            options.permutation = request.state->permutation;
        }
        return resume_options(dataset, dataset.fingerprint(), *request.state, options,
                              request.seed.has_value(), request.shard.has_value());
    }
    // Without a seed, each rank would draw its own seed and so its own order, which breaks
    // sharding when shuffling.
    if (request.shard && request.shuffle && !request.seed) {
        return refuse("shard needs a seed when shuffling: every rank must draw the same order");
    }
    options.seed = request.seed ? *request.seed : draw_seed();
    return Result<BatchOptions>::success(options);
}

// The batch counts are computed once, from the dataset size and the options; the pid recorded here
// is what forked() compares against.
BatchIterator::BatchIterator(std::shared_ptr<const WindowDataset> dataset,
                             const BatchOptions& options)
    : dataset_(std::move(dataset)), options_(options),
      counts_(batch_counts(dataset_->size(), options)), owner_pid_(::getpid()) {}

Result<BatchIterator> BatchIterator::open(std::shared_ptr<const WindowDataset> dataset,
                                          const BatchRequest& request) {
    VANTREL_ASSIGN_OR_RETURN(const BatchOptions options, batch_options_for(*dataset, request));
    return Result<BatchIterator>::success(BatchIterator(std::move(dataset), options));
}

// In a forked child the stream is abandoned first, so that its destructor never waits on a thread
// the child does not have.
BatchIterator::~BatchIterator() {
    if (forked()) {
        adopt_after_fork();
    }
}

Result<BatchStream::Next> BatchIterator::receive(WindowBatch& out,
                                                 std::chrono::milliseconds timeout) {
    if (forked()) {
        adopt_after_fork();
    }
    // Once done_ is set or every batch has been handed out, Done is returned without touching the
    // stream, however often receive is called.
    if (done_ || handed_out_ >= counts_.batch_count) {
        done_ = true;
        return Result<BatchStream::Next>::success(BatchStream::Next::Done);
    }
    if (!stream_) {
        // From this worker's next batch on: handed_out_ of its batches are behind it, and every
        // worker's before them, handed_out_ x workers of the rank's batches.
        BatchOptions from = options_;
        // For example, handed_out_ 3, workers 2, batch_size 32 and world_size 4 give 3 x 2 x 32 x
        // 4 = 768, so the new stream starts 768 windows later, never past the dataset size;
        // __int128 keeps the product from overflowing.
        const __int128 behind = static_cast<__int128>(handed_out_) * options_.workers *
                                options_.batch_size * options_.world_size;
        from.start = static_cast<std::int64_t>(
            std::min<__int128>(from.start + behind, static_cast<__int128>(dataset_->size())));
        stream_ = std::make_unique<BatchStream>(dataset_, from, dataset_->source().thread_count);
    }
    VANTREL_ASSIGN_OR_RETURN(const BatchStream::Next got, stream_->next(out, timeout));
    if (got == BatchStream::Next::Done) {
        // The order and the thread go as soon as the epoch is over.
        done_ = true;
        release();
    }
    return Result<BatchStream::Next>::success(got);
}

Result<BatchStream::Next> BatchIterator::next(WindowBatch& out, std::chrono::milliseconds timeout) {
    VANTREL_ASSIGN_OR_RETURN(const BatchStream::Next got, receive(out, timeout));
    if (got == BatchStream::Next::Ready) {
        count_received();
    }
    return Result<BatchStream::Next>::success(got);
}

// rank_batches must lie in [0, rank_batch_count]; with more than one worker it is required,
// because handed_out_ counts only this worker's batches.
Result<BatchState> BatchIterator::state(std::optional<std::int64_t> rank_batches) const {
    std::int64_t consumed = handed_out_;
    if (rank_batches) {
        if (*rank_batches < 0 || *rank_batches > counts_.rank_batch_count) {
            return refuse("batches must be in [0, " + std::to_string(counts_.rank_batch_count) +
                          "], the rank's batches from this iterator's start; got " +
                          std::to_string(*rank_batches));
        }
        consumed = *rank_batches;
    } else if (options_.workers > 1) {
        return refuse("a worker's iterator cannot tell how many of its rank's batches were "
                      "consumed: pass batches=, the number the consumer took");
    }
    return Result<BatchState>::success(
        batch_state(*dataset_, dataset_->fingerprint(), options_, consumed));
}

bool BatchIterator::forked() const {
    return ::getpid() != owner_pid_;
}

// Returns true only when it adopted the iterator, that is, when it ran in a child process.
bool BatchIterator::adopt_after_fork() {
    if (!forked()) {
        return false;
    }
    // Destroying the stream would wait for a thread this process does not have: it is left
    // as it is.
    static_cast<void>(stream_.release());
    owner_pid_ = ::getpid();
    return true;
}

void BatchIterator::release() {
    stream_.reset();
}

} // namespace vantrel
